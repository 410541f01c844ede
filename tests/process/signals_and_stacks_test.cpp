// Interposed calls made from signal handlers and on small stacks: a handler
// that writes while its thread is inside the library never deadlocks and its
// writes are never taken for damage; the whole path (open with a repair, read,
// write, length changes, unlink) works on a 16 KiB thread stack and in a
// handler on an alternate stack of SIGSTKSZ.
#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;

class signals_and_stacks : public process_test {};

class handler_during_calls : public signals_and_stacks,
                             public ::testing::WithParamInterface<const char *> {};

TEST_P(handler_during_calls, never_deadlocks_and_its_writes_stand) {
    options opt;
    opt.timeout_seconds = 120;
    result r = under({host("signals_and_stacks"), GetParam(), "D", "L", "400"}, opt);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal << " (a deadlock ends in SIGKILL)";
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.find_first_not_of('.'));
    long lines = std::stol(r.out);
    EXPECT_GT(lines, 0);
    // Every line the handler wrote is there, and neither file is taken for
    // damaged: the handler's writes were taken in, not undone.
    EXPECT_EQ(file_size(path("L")), lines * 16);
    EXPECT_TRUE(meta_in_step("L"));
    EXPECT_TRUE(meta_in_step("D"));
    std::string log = read_file(path("L"));
    result cat = under({"cat", "L", "D"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(same_bytes(cat.out.substr(0, log.size()), log));
}

// A handler that writes (and one that also forks) while its thread is inside
// the library; and one that opens, writes and closes while its thread is
// inside the C library's allocator (the library's own memory is its own).
INSTANTIATE_TEST_SUITE_P(, handler_during_calls,
                         ::testing::Values("handler-writes", "handler-forks", "handler-opens"),
                         [](const auto &info) {
                             std::string name = info.param + 8;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// exit from a handler that interrupted the library (its lock held by the
// same thread, its records half changed) ends the process at once, as
// without the library: nothing waits for the lock at unload. Several runs,
// since the handler may also land between calls.
TEST_F(signals_and_stacks, exit_in_a_handler_ends_the_process) {
    options opt;
    opt.env["LD_PRELOAD"] = full_library();
    opt.timeout_seconds = 20;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        result r = under({host("signals_and_stacks"), "handler-exits", "D"}, opt);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal;
        EXPECT_EQ(r.status, 0) << r.err;
        // What the process wrote stands: the next open serves it checked.
        result cat = under({"cat", "D"});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out.size(), 65536u);
    }
}

// The work of small-stack and alt-stack on a file of 12 whole blocks and a
// partial one, with one block damaged behind the library's back: the open
// repairs it, and what is left afterwards is exact. Under the full library
// the work goes through its further doors as well. The library's work runs
// on a stack of its own: a handler on the legacy 8 KiB alternate stack, with
// a signal frame of several KiB (AVX-512) and 2 KiB of its own, still has
// room for the call.
struct stack_case {
    const char *mode;
    const char *kib;
    bool full;
};

class small_stacks : public signals_and_stacks, public ::testing::WithParamInterface<stack_case> {};

TEST_P(small_stacks, every_call_works) {
    auto [mode, kib, full] = GetParam();
    std::string content = random_bytes(12 * bs + 700, 7);
    write_file(path("src"), content);
    ASSERT_EQ(under({"cp", "src", "F"}).status, 0);
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    ASSERT_TRUE(meta_in_step("F"));
    damage("F", 5 * bs + 17);
    options opt;
    std::vector<std::string> argv{host("signals_and_stacks"), mode, kib, "F"};
    if (full) {
        opt.env["LD_PRELOAD"] = full_library();
        argv.push_back("full");
    }
    result r = under(argv, opt);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::to_string(content.size()) + "\n");
    // First block rewritten, then cut back to the old length by path.
    std::string expected = std::string(bs, 'w') + content.substr(bs);
    EXPECT_TRUE(same_bytes(read_file(path("F")), expected));
    EXPECT_TRUE(meta_in_step("F"));
    EXPECT_FALSE(exists(path("F.copy")));
}

INSTANTIATE_TEST_SUITE_P(, small_stacks,
                         ::testing::Values(stack_case{"small-stack", "16", false},
                                           stack_case{"alt-stack", "8", false},
                                           stack_case{"alt-stack", "0", false},
                                           stack_case{"small-stack", "16", true},
                                           stack_case{"alt-stack", "8", true}),
                         [](const auto &info) {
                             const stack_case &c = info.param;
                             return std::string(c.full ? "full_" : "") +
                                    (c.mode[0] == 's' ? "thread_" : "handler_") +
                                    (c.kib[0] == '0' ? "SIGSTKSZ" : std::string(c.kib) + "KiB");
                         });

} // namespace
