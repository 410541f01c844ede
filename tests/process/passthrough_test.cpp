// What is not a regular file the library opened passes straight through:
// devices, FIFOs, terminals, directories, standard streams, pipes, sockets;
// and every call leaves the errno the C library's call left.
#include "harness.h"

#include <sys/stat.h>

using namespace harness;

namespace {

class passthrough : public process_test {};

struct tool_case {
    const char *name;
    std::vector<std::string> argv;
};

class tools_on_special_files : public process_test,
                               public ::testing::WithParamInterface<tool_case> {};

// Same output, errors and status as without the library, nothing recorded.
TEST_P(tools_on_special_files, behave_as_without_the_library) {
    const tool_case &c = GetParam();
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    options opt;
    opt.timeout_seconds = 20;
    result r = under(c.argv, opt);
    result p = plain(c.argv, opt);
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, p.status);
    EXPECT_TRUE(same_bytes(r.out, p.out));
    EXPECT_EQ(r.err, p.err);
    EXPECT_TRUE(list_dir(home).empty());
}

INSTANTIATE_TEST_SUITE_P(
    passthrough, tools_on_special_files,
    ::testing::Values(
        tool_case{"cat_dev_null", {"cat", "/dev/null"}},
        tool_case{"head_dev_zero", {"head", "-c", "5", "/dev/zero"}},
        tool_case{"dd_dev_zero", {"dd", "if=/dev/zero", "bs=4096", "count=3", "status=none"}},
        tool_case{"dd_to_dev_null",
                  {"dd", "if=/dev/zero", "of=/dev/null", "bs=1M", "count=4", "status=none"}},
        tool_case{"cat_directory", {"cat", "dir"}},
        tool_case{"truncate_directory", {"truncate", "-s", "0", "dir"}},
        tool_case{"fifo",
                  {"bash", "-c",
                   "mkfifo p; cat p & echo through a fifo > p; wait; "
                   "head -c 3 /dev/urandom > p & wc -c < p; wait; rm p"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(passthrough, standard_input_to_standard_output) {
    std::string data = random_bytes(200000, 7);
    options opt;
    opt.input = data;
    result r = under({"cat"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, data));
    r = under({"dd", "bs=1000", "status=none"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, data));
    EXPECT_TRUE(list_dir(home).empty());
}

// Our host's calls on streams, a pipe, a socket and a pseudo-terminal print
// exactly what they print without the library.
TEST_F(passthrough, streams_pipes_sockets_and_terminals) {
    for (const char *command : {"streams", "tty"}) {
        options opt;
        opt.input = "from standard input\n";
        opt.timeout_seconds = 20;
        result r = under({host("fileops"), command}, opt);
        result p = plain({host("fileops"), command}, opt);
        ASSERT_TRUE(r.exited()) << command << ": ended by signal " << r.signal;
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_EQ(r.out, p.out) << command;
        EXPECT_EQ(r.err, p.err) << command;
    }
    EXPECT_TRUE(list_dir(home).empty());
}

// Failing calls pass their errno through; calls that succeed leave errno as
// it was; the host prints both for every call.
TEST_F(passthrough, errno_as_the_c_library_leaves_it) {
    ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    result r = under({host("fileops"), "errnos", "a"});
    result p = plain({host("fileops"), "errnos", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, p.out);
    EXPECT_NE(r.out.find("open missing                 -1   ENOENT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read bad fd                  -1   EBADF"), std::string::npos) << r.out;
    // The host damages its file twice behind the library: the two repairs are
    // told in the event log, the only file left.
    std::vector<std::string> left = list_dir(home);
    EXPECT_EQ(left, std::vector<std::string>{".events." + std::to_string(geteuid())})
        << "the file was removed";
}

} // namespace
