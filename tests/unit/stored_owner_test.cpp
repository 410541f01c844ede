// The owner recorded on a meta file reads back as it was stamped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "home/meta_identity.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class stored_owner_test : public unit::scratch_test {};

TEST_F(stored_owner_test, reads_back_what_was_stamped_and_nothing_where_nothing_was) {
    int fd = ::open(path("probe").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    file_identity out{};
    EXPECT_FALSE(stored_owner(fd, &out)) << "an owner where none was stamped";
    // The rows cover an unknown birth time, seconds before the epoch, an inode with every bit set
    // and a device with all but its top bit set.
    const file_identity stamped[] = {
        {0x803, 0x1234abcd, {1700000000, 123456789, true}},
        {0xfe01, 7, {0, 0, false}},
        {~dev_t{0} >> 1, ~ino_t{0}, {-5, 0, true}},
    };
    for (const file_identity &id : stamped) {
        // Each pass stamps the same file, so a later owner must replace the earlier one.
        stamp_owner(fd, id, 0);
        // A null buffer of size 0 asks only whether the attribute exists; without it the test
        // skips, closing fd first because the skip returns.
        if (fgetxattr(fd, "user.varnostil.owner", nullptr, 0) < 0) {
            ::close(fd);
            GTEST_SKIP() << "no user extended attributes here";
        }
        ASSERT_TRUE(stored_owner(fd, &out));
        EXPECT_EQ(out.device, id.device);
        EXPECT_EQ(out.inode, id.inode);
        EXPECT_EQ(out.birth.known, id.birth.known);
        if (id.birth.known) {
            EXPECT_EQ(out.birth.sec, id.birth.sec);
            EXPECT_EQ(out.birth.nsec, id.birth.nsec);
        }
    }
    const char garbage[] = "not an owner";
    // Flags of 0 replace the last stamp with 12 bytes, the terminating null left out.
    ASSERT_EQ(fsetxattr(fd, "user.varnostil.owner", garbage, sizeof garbage - 1, 0), 0);
    EXPECT_FALSE(stored_owner(fd, &out));
    ::close(fd);
}

} // namespace
