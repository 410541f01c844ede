// The library's work runs on a stack of its own, one per thread, so that an
// interposed call takes only a few words of the caller's stack however deep
// the work goes (a check that hashes, rebuilds and stores, a fatal report's
// formatting). A host may call a door from a signal handler on a small
// alternate stack, or from a thread with a small stack: what the library
// needs is never taken from it.
//
// A thread's stack is mapped on its first call (raw mmap: safe in a signal
// handler), with a guard page below it, and unmapped when the thread ends.
// A call that arrives while the thread is already on it (a handler that
// interrupted the library) runs where it is: the handler's own frames lie
// below the interrupted work's, and the work above them is live.
#pragma once

#include <type_traits>
#include <utility>

namespace varnostil {

// Where the next call of this thread starts on the library's stack, taking
// the stack for it (*busy is then set until done_with_own_stack); nullptr
// when the call must run where it is (already on it, not prepared yet, or no
// memory for it).
void *take_own_stack();
void done_with_own_stack();

// Runs fn(arg) with the stack pointer at top.
extern "C" void varnostil_run_on_stack(void *arg, void (*fn)(void *), void *top);

// Part of start-up, before any thread but the first can call: the key whose
// destructor unmaps a thread's stack when the thread ends.
void prepare_own_stacks();

// Whether address lies on this thread's library stack (for tests).
bool on_own_stack_now(const void *address);

// Runs work() on the thread's library stack and returns its result.
template <typename Work> auto on_own_stack(Work &&work) -> decltype(work()) {
    using result_type = decltype(work());
    void *top = take_own_stack();
    if (top == nullptr) return work();
    if constexpr (std::is_void_v<result_type>) {
        varnostil_run_on_stack(
            &work, [](void *w) { (*static_cast<std::remove_reference_t<Work> *>(w))(); }, top);
        done_with_own_stack();
    } else {
        struct call {
            std::remove_reference_t<Work> *work;
            result_type result;
        } c{&work, result_type{}};
        varnostil_run_on_stack(
            &c,
            [](void *p) {
                auto *c = static_cast<call *>(p);
                c->result = (*c->work)();
            },
            top);
        done_with_own_stack();
        return c.result;
    }
}

} // namespace varnostil
