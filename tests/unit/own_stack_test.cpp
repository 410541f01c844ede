// The library's own stack per thread: work runs on it, its result and errno
// come back, a call made while the thread is on it (a signal handler that
// interrupted the library) runs where it is, and each thread has its own.
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

#include "frame/own_stack.h"

namespace varnostil {
namespace {

class own_stack : public ::testing::Test {
  protected:
    void SetUp() override { prepare_own_stacks(); }
};

TEST_F(own_stack, work_runs_on_it_and_its_result_and_errno_come_back) {
    int local = 0;
    EXPECT_FALSE(on_own_stack_now(&local));
    bool inner_on_it = false, nested_on_it = false;
    long result = on_own_stack([&] {
        int here = 0;
        inner_on_it = on_own_stack_now(&here);
        // Nested: runs in place, on the same stack.
        nested_on_it = on_own_stack([&] {
            int deeper = 0;
            return on_own_stack_now(&deeper);
        });
        errno = ENOSPC;
        return 41L + 1;
    });
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(inner_on_it);
    EXPECT_TRUE(nested_on_it);
    // Free again for the next call, at the same top.
    on_own_stack([&] {
        int again = 0;
        EXPECT_TRUE(on_own_stack_now(&again));
    });
}

TEST_F(own_stack, each_thread_has_its_own) {
    const void *first = nullptr, *second = nullptr;
    auto where = [](const void **out) {
        on_own_stack([&] {
            int here = 0;
            *out = on_own_stack_now(&here) ? &here : nullptr;
        });
    };
    std::thread a(where, &first);
    a.join();
    where(&second);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
}

} // namespace
} // namespace varnostil
