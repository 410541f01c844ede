// What an open leaves when the host's own open fails after the file was
// checked (O_CREAT | O_EXCL of an existing file, O_NOFOLLOW on a link,
// O_DIRECTORY on a file): a damaged block stays rebuilt, generated metadata
// stays stored. And what an emptying open (O_TRUNC) says of a file that had
// no meta file to remove.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;

class opening : public process_test {
  protected:
    void SetUp() override {
        process_test::SetUp();
        src = random_bytes(8 * bs + 300, 51);
        write_file(path("src"), src);
        result r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(meta_in_step("F"));
        ASSERT_EQ(symlink("F", path("S").c_str()), 0);
    }
    std::string src;
};

struct failing_open {
    const char *name;
    const char *path;
    const char *flags;
    const char *expect;
};

class open_that_fails : public opening, public ::testing::WithParamInterface<failing_open> {};

TEST_P(open_that_fails, keeps_what_the_check_did) {
    const auto &c = GetParam();
    damage("F", 3 * bs + 11);
    result r = under({host("fileops"), "open", c.path, c.flags});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expect);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "the damaged block is rebuilt";
    EXPECT_TRUE(meta_in_step("F"));

    // Without a meta file, the check generates and stores one.
    ASSERT_EQ(unlink(meta_of("F").c_str()), 0);
    r = under({host("fileops"), "open", c.path, c.flags});
    EXPECT_EQ(r.out, c.expect);
    EXPECT_TRUE(meta_in_step("F"));
}

INSTANTIATE_TEST_SUITE_P(
    open, open_that_fails,
    ::testing::Values(failing_open{"create_exclusive", "F", "wcx", "open EEXIST\n"},
                      failing_open{"no_follow_on_a_link", "S", "rf", "open ELOOP\n"},
                      failing_open{"directory_on_a_file", "F", "d", "open ENOTDIR\n"},
                      // Read-only opens are checked through the host's own
                      // descriptor: where the host's open fails, the file
                      // is checked on its own.
                      failing_open{"read_only_create_exclusive", "F", "cx", "open EEXIST\n"},
                      failing_open{"read_only_no_follow_on_a_link", "S", "f", "open ELOOP\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// An open that empties an existing file removes its meta file; where there was
// none, it says so. Afterwards the empty file's metadata is stored.
struct emptying_open {
    const char *name;
    std::vector<std::string> argv;
    bool had_meta;
    bool warns;
    const char *file = "F"; // the file the open empties or creates
};

class open_that_empties : public opening, public ::testing::WithParamInterface<emptying_open> {};

TEST_P(open_that_empties, warns_only_when_there_was_no_meta_file) {
    const auto &c = GetParam();
    if (!c.had_meta) {
        ASSERT_EQ(unlink(meta_of("F").c_str()), 0);
    }
    result r = under(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warns ? "the unlink to delete meta didn't work\n" : "");
    EXPECT_TRUE(meta_in_step(c.file));
}

INSTANTIATE_TEST_SUITE_P(
    open, open_that_empties,
    ::testing::Values(
        emptying_open{"with_meta_file", {host("fileops"), "open", "F", "wt"}, true, false},
        emptying_open{"without_meta_file", {host("fileops"), "open", "F", "wt"}, false, true},
        emptying_open{"shell_redirection", {"bash", "-c", ": > F"}, false, true},
        emptying_open{"dd_over_the_file",
                      {"dd", "if=src", "of=F", "bs=4096", "count=1", "status=none"},
                      false,
                      true},
        emptying_open{"new_file", {host("fileops"), "open", "N", "wct"}, false, false, "N"}),
    [](const auto &info) { return std::string(info.param.name); });

// An emptying open that fails changes nothing: the file keeps its content
// and its meta file.
TEST_F(opening, emptying_open_that_fails_keeps_the_meta_file) {
    std::string meta = read_file(meta_of("F"));
    result r = under({host("fileops"), "open", "F", "wctx"});
    EXPECT_EQ(r.out, "open EEXIST\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(path("F")), src));
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
}

// A read-only open is checked through the host's own descriptor: the file is
// opened once. A file in step with its meta file needs one open of the meta
// file and none of the lock; a damaged block is still rebuilt before the host
// reads.
TEST_F(opening, read_only_open_reaches_the_file_once) {
    if (plain({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
    std::string meta = meta_of("F");
    std::string lock = home + "/.lock.";
    for (bool damaged : {false, true}) {
        if (damaged) damage("F", 5 * bs + 1);
        result r = under({"strace", "-o", path("trace"), "-e", "trace=open,openat", "cat", "F"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, src));
        EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "the damaged block is rebuilt";
        EXPECT_TRUE(meta_in_step("F"));
        int file_opens = 0, meta_opens = 0, lock_opens = 0;
        std::istringstream trace(read_file(path("trace")));
        for (std::string line; std::getline(trace, line);) {
            if (line.find("\"F\"") != std::string::npos) ++file_opens;
            if (line.find("\"" + meta + "\"") != std::string::npos) ++meta_opens;
            if (line.find("\"" + lock) != std::string::npos) ++lock_opens;
        }
        EXPECT_EQ(file_opens, 1) << read_file(path("trace"));
        if (!damaged) {
            EXPECT_EQ(meta_opens, 1) << read_file(path("trace"));
            EXPECT_EQ(lock_opens, 0) << read_file(path("trace"));
        }
    }
}

// A file in step with its meta file is checked without the meta lock: a
// reader is not held up by another process that holds the lock (a store, a
// long check of the same file), and a damaged block is still rebuilt once
// the lock is free.
TEST_F(opening, file_in_step_is_checked_without_the_lock) {
    int held = hold_meta_lock(home, path("F"), F_WRLCK);
    ASSERT_GE(held, 0);
    // Waiting for the lock would take the whole bound (60 s) and say so.
    options quick;
    quick.timeout_seconds = 30;
    result r = under({"cat", "F"}, quick);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, src));
    close(held);

    damage("F", 2 * bs + 9);
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "the damaged block is rebuilt";
    EXPECT_TRUE(meta_in_step("F"));
}

} // namespace
