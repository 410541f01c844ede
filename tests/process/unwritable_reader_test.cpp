// A reader who may read a damaged file but not write it (another user's 0644
// file, a read-only mount) is served the rebuilt, proven block and is never
// ended; the file is left for a process that can write it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;

class unwritable_reader : public process_test {
  protected:
    // A file of 8 whole blocks and a partial one under the library, then
    // block 3 damaged behind its back.
    void make_damaged() {
        content = random_bytes(8 * bs + 300, 11);
        write_file(path("F"), content);
        ASSERT_EQ(under({"cat", "F"}).status, 0);
        ASSERT_TRUE(meta_in_step("F"));
        meta = read_file(meta_of("F"));
        damage("F", 3 * bs + 100, 8);
        damaged = read_file(path("F"));
    }
    std::string content, meta, damaged;
};

TEST_F(unwritable_reader, another_user_is_served_the_rebuilt_block) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
    for (const std::string &dir : {root, home, work})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    make_damaged();
    ASSERT_EQ(chmod(path("F").c_str(), 0644), 0);
    std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const auto &reader :
         {std::vector<std::string>{"cat", "F"},
          std::vector<std::string>{"dd", "if=F", "bs=4096", "skip=3", "count=1", "status=none"}}) {
        std::vector<std::string> argv = nobody;
        argv.insert(argv.end(), reader.begin(), reader.end());
        result r = under(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(r.out, reader[0] == "cat" ? content : content.substr(3 * bs, bs)));
    }
    // Left for a process that can write it: the owner's next read repairs it.
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
    result owner = under({"cat", "F"});
    EXPECT_EQ(owner.status, 0) << owner.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
}

TEST_F(unwritable_reader, a_read_only_mount_is_served_the_rebuilt_block) {
    make_damaged();
    std::string ro = root + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    if (mount(work.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here";
    if (mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        umount(ro.c_str());
        GTEST_SKIP() << "cannot make a mount read-only here";
    }
    result r = under({"cat", ro + "/F"});
    result again = under({"dd", "if=" + ro + "/F", "bs=1000", "status=none"});
    umount(ro.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(same_bytes(again.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
}

} // namespace
