// The status the calls take of a descriptor without its times: every field
// the library looks at is the one fstat gives, for each kind of file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/quick_status.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class quick_status : public unit::scratch_test {};

TEST_F(quick_status, matches_fstat_but_for_the_times) {
    write_file("f", unit::random_bytes(3 * unit::page + 5, 1));
    ASSERT_EQ(::link(path("f").c_str(), path("g").c_str()), 0);
    for (const std::string &name : {path("f"), dir_, std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        int fd = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat want, got;
        ASSERT_EQ(::fstat(fd, &want), 0);
        memset(&got, 0xff, sizeof got);
        ASSERT_EQ(status_without_times(fd, &got), 0);
        EXPECT_EQ(got.st_dev, want.st_dev);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_nlink, want.st_nlink);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_EQ(got.st_rdev, want.st_rdev);
        EXPECT_EQ(got.st_size, want.st_size);
        EXPECT_EQ(got.st_blksize, want.st_blksize);
        EXPECT_EQ(got.st_blocks, want.st_blocks);
        EXPECT_EQ(got.st_mtim.tv_sec, 0);
        ::close(fd);
    }
    EXPECT_EQ(status_without_times(-1, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
