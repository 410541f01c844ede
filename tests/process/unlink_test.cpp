// Removing names: the meta file goes with a file's last name and only then;
// a symbolic link's removal leaves its target alone; and a meta file left by
// a removal the library did not see is never used for a new file that got
// the same inode number.
#include "harness.h"

#include <sys/stat.h>

using namespace harness;

namespace {

constexpr size_t bs = 4096;

class unlinking : public process_test {
  protected:
    void SetUp() override {
        process_test::SetUp();
        src = random_bytes(6 * bs + 500, 41);
        write_file(path("src"), src);
        result r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(meta_in_step("F"));
        meta_file = meta_of("F");
        meta = read_file(meta_file);
    }
    std::string src, meta_file, meta;
};

TEST_F(unlinking, last_name_takes_the_meta_file) {
    result r = under({"unlink", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(path("F")));
    EXPECT_FALSE(exists(meta_file));
}

// shred -u overwrites, renames the file a few times, then unlinks it.
TEST_F(unlinking, shred_remove) {
    result r = under({"shred", "-n1", "-u", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("F")));
    EXPECT_FALSE(exists(meta_file));
}

TEST_F(unlinking, damaged_file_loses_its_meta_file_too) {
    damage("F", bs + 1);
    damage("F", 3 * bs + 1);
    result r = under({"unlink", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(path("F")));
    EXPECT_FALSE(exists(meta_file));
}

TEST_F(unlinking, another_hard_link_keeps_it) {
    ASSERT_EQ(plain({"ln", "F", "G"}).status, 0);
    long long stored = mtime_ns(meta_file);
    result r = under({"unlink", "G"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("G")));
    EXPECT_TRUE(same_bytes(read_file(meta_file), meta));
    EXPECT_EQ(mtime_ns(meta_file), stored);

    // Still protecting the file under its remaining name.
    damage("F", 2 * bs + 10);
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src));

    r = under({"unlink", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(meta_file));
}

TEST_F(unlinking, symbolic_link_leaves_its_target_alone) {
    ASSERT_EQ(plain({"ln", "-s", "F", "S"}).status, 0);
    // Damage the target: removing the link must neither repair nor judge it.
    damage("F", 4 * bs + 10);
    std::string damaged = read_file(path("F"));
    long long stored = mtime_ns(meta_file);
    result r = under({"unlink", "S"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("S")));
    EXPECT_TRUE(same_bytes(read_file(meta_file), meta));
    EXPECT_EQ(mtime_ns(meta_file), stored);
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));

    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src)) << "the target is still protected";
}

// A descriptor still open when the last name goes: its close must not store
// a meta file for a file that no longer exists.
TEST_F(unlinking, close_after_the_last_name_went_leaves_nothing) {
    std::vector<std::string> before = list_dir(home);
    result r = under({host("fileops"), "unlink_open", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(path("F")));
    EXPECT_FALSE(exists(meta_file));
    std::vector<std::string> after = list_dir(home);
    for (const auto &name : after)
        EXPECT_NE(std::find(before.begin(), before.end(), name), before.end())
            << "new meta file " << name;
}

// The same across processes: a shell holds the file open and writes to it
// while another program removes its last name; the shell's exit stores
// nothing for it.
TEST_F(unlinking, removed_by_another_process_while_open) {
    std::vector<std::string> before = list_dir(home);
    result r = under({"bash", "-c",
                      "exec 3<>F; printf 'written before' >&3; unlink F; "
                      "printf 'written after' >&3; test ! -e F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(meta_file));
    for (const auto &name : list_dir(home))
        EXPECT_NE(std::find(before.begin(), before.end(), name), before.end())
            << "new meta file " << name;
}

TEST_F(unlinking, file_without_a_meta_file) {
    write_file(path("plain"), "made without the library");
    result r = under({"unlink", "plain"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(path("plain")));
}

// The file goes by a call the library does not see (rm without the library);
// a new file made without the library gets the same inode number and differs
// from the old one in a single block. The old meta file must not "repair" it.
TEST_F(unlinking, stale_meta_file_of_a_reused_inode_is_not_used) {
    std::string successor = src;
    successor.replace(2 * bs, bs, random_bytes(bs, 42));
    // Other processes may take the freed inode first: try a few times.
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        if (attempt > 0) {
            ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
            meta_file = meta_of("F");
        }
        struct stat st;
        ASSERT_EQ(stat(path("F").c_str(), &st), 0);
        ino_t old_inode = st.st_ino;
        ASSERT_EQ(plain({"rm", "F"}).status, 0);
        ASSERT_TRUE(exists(meta_file)) << "rm is not one of the calls the library sees";
        write_file(path("G"), successor);
        ASSERT_EQ(stat(path("G").c_str(), &st), 0);
        reused = st.st_ino == old_inode;
        if (!reused) {
            ASSERT_EQ(plain({"rm", "G"}).status, 0);
        }
    }
    if (!reused) GTEST_SKIP() << "the file system never gave the new file the old inode";
    ASSERT_EQ(meta_of("G"), meta_file);

    result r = under({"cat", "G"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, successor));
    EXPECT_TRUE(same_bytes(read_file(path("G")), successor)) << "not \"repaired\" to the old file";
    EXPECT_TRUE(meta_in_step("G"));

    // From now on G is protected by its own metadata.
    damage("G", 2 * bs + 3);
    r = under({"cat", "G"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, successor));
    EXPECT_TRUE(same_bytes(read_file(path("G")), successor));
}

} // namespace
