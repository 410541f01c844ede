// The library's own opens when the host has taken every descriptor: each one
// gives up a descriptor of the reserve and does its work, as the kernel would
// have let the host's call do it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/descriptor_room.h"
#include "frame/event_log.h"
#include "home/home.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class descriptor_room : public unit::scratch_test {
  protected:
    void SetUp() override {
        unit::scratch_test::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
        struct rlimit low = saved_;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        hold_reserve_from_start();
        refill_reserve();
        ASSERT_EQ(reserve_held(), 4);
    }
    void TearDown() override {
        give_back();
        setrlimit(RLIMIT_NOFILE, &saved_);
        unit::scratch_test::TearDown();
    }
    // Takes every descriptor left, as a host that dup()s until EMFILE.
    void take_every_descriptor() {
        for (int d; (d = ::dup(0)) >= 0;)
            taken_.push_back(d);
        ASSERT_EQ(errno, EMFILE);
    }
    void give_back() {
        for (int d : taken_)
            ::close(d);
        taken_.clear();
    }
    struct rlimit saved_ {};
    std::vector<int> taken_;
};

// Rows: the event line of a repair (the event log), and the question whether
// a volume is mounted on a device (the mount table and the mount's root),
// which decides whether a meta file stamped on another device is the file's.
TEST_F(descriptor_room, the_library_s_own_opens_take_the_reserve_at_the_limit) {
    open_file *record = generated("f", unit::random_bytes(2 * unit::page, 7));
    ASSERT_NE(record, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
    lasting_identity l = lasting_identity_of(-1, AT_FDCWD, path("f").c_str(), true, st, true);

    // The answer with descriptors to spare (in a chroot, where the mount's
    // root lies outside, it is no): the limit must not change it.
    bool mounted_with_room = l.volume[0] == '\0' || volume_mounted_on(st.st_dev, l.volume);
    take_every_descriptor();
    note_event(record, 1, event_kind::repaired);
    bool mounted = l.volume[0] == '\0' || volume_mounted_on(st.st_dev, l.volume);
    give_back();

    std::string log = meta_dir_ + "/.events." + std::to_string(geteuid());
    unit::bytes line = read_path(log);
    EXPECT_NE(std::string(line.begin(), line.end()).find(" repaired "), std::string::npos)
        << "the event line was lost";
    EXPECT_EQ(mounted, mounted_with_room)
        << "the file system " << l.volume << " was answered otherwise at the descriptor limit";
}

} // namespace
