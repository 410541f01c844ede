#include "frame/library_lock.h"

#include <atomic>
#include <pthread.h>

#include "frame/library_memory.h"

namespace varnostil {

namespace {

pthread_mutex_t library_mutex = PTHREAD_MUTEX_INITIALIZER;

unsigned generation = 0;

// How deep this thread is in the library's locked work. Initial-exec TLS: the
// access is a plain load, with no allocation, so a signal handler may make it.
__thread int depth __attribute__((tls_model("initial-exec"))) = 0;

void (*deferred_fn)() = nullptr;
void (*child_fork_fn)() = nullptr;
std::atomic<bool> deferred_pending{false};

// Whether the fork handlers took the lock: a fork from a signal handler that
// interrupted this thread's own locked work (fork is async-signal-safe) finds
// the lock held by its own thread, and must neither wait for it nor let it go.
__thread bool fork_took_lock __attribute__((tls_model("initial-exec"))) = false;

void before_fork() {
    fork_took_lock = depth == 0;
    if (fork_took_lock) lock_library();
}

void parent_after_fork() {
    if (fork_took_lock) unlock_library();
    fork_took_lock = false;
}

void child_after_fork() {
    pthread_mutex_init(&library_mutex, nullptr);
    memory_after_fork_child();
    depth = 0;
    fork_took_lock = false;
    ++generation;
    if (child_fork_fn != nullptr) child_fork_fn();
}

} // namespace

void lock_library() {
    // Counted before the wait: a handler that interrupts the wait passes
    // through as well.
    ++depth;
    pthread_mutex_lock(&library_mutex);
}
void unlock_library() {
    pthread_mutex_unlock(&library_mutex);
    --depth;
}

bool inside_library() {
    return depth > 0;
}

void set_deferred_work(void (*fn)()) {
    deferred_fn = fn;
}

void note_deferred_work() {
    deferred_pending.store(true, std::memory_order_release);
}

bool deferred_work_pending() {
    return deferred_pending.load(std::memory_order_acquire);
}

void run_deferred_work() {
    if (deferred_fn != nullptr && deferred_pending.exchange(false, std::memory_order_acq_rel))
        deferred_fn();
}

void set_child_fork_work(void (*fn)()) {
    child_fork_fn = fn;
}

unsigned fork_generation() {
    return generation;
}

void install_fork_handlers() {
    pthread_atfork(before_fork, parent_after_fork, child_after_fork);
}

} // namespace varnostil
