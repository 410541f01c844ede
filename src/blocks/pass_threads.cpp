#include "blocks/pass_threads.h"

#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

// Each thread's part must be at least this large: making and joining a thread
// costs some tens of microseconds, hashing 16 MiB some milliseconds.
constexpr off_t least_part_bytes = off_t{16} << 20;

// The threads' stacks: a pass's frames are small, its buffers are not on
// the stack.
constexpr size_t thread_stack_bytes = size_t{128} << 10;

struct worker {
    pthread_t thread;
    bool started;
    void *space;
    size_t space_bytes;
    size_t index;
    void (*part)(void *, size_t, void *);
    void *context;
};

void *run_worker(void *argument) {
    auto *w = static_cast<worker *>(argument);
    w->part(w->context, w->index, w->space);
    return nullptr;
}

size_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

} // namespace

size_t pass_parts(off_t size) {
    if (size < 2 * least_part_bytes) return 1;
    size_t by_size = static_cast<size_t>(size / least_part_bytes);
    size_t parts = max_pass_parts;
    if (by_size < parts) parts = by_size;
    size_t processors = usable_processors();
    if (processors < parts) parts = processors;
    return parts < 1 ? 1 : parts;
}

void run_parts(size_t parts, size_t space_bytes, void (*part)(void *, size_t, void *),
               void *context) {
    if (parts > max_pass_parts) parts = max_pass_parts;
    worker workers[max_pass_parts] = {};
    pthread_attr_t attributes;
    bool have_attributes = parts > 1 && pthread_attr_init(&attributes) == 0;
    if (have_attributes) pthread_attr_setstacksize(&attributes, thread_stack_bytes);
    // The threads start with every signal blocked: the host's handlers run
    // on its own threads only.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    for (size_t i = 1; i < parts && have_attributes; ++i) {
        worker &w = workers[i];
        w = {{}, false, nullptr, space_bytes, i, part, context};
        void *space = o_mmap(nullptr, space_bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (space == MAP_FAILED) continue;
        w.space = space;
        w.started = pthread_create(&w.thread, &attributes, run_worker, &w) == 0;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (have_attributes) pthread_attr_destroy(&attributes);

    part(context, 0, nullptr);
    for (size_t i = 1; i < parts; ++i) {
        worker &w = workers[i];
        if (w.started) {
            pthread_join(w.thread, nullptr);
        } else if (w.space != nullptr) {
            part(context, i, w.space);
        } else {
            // No memory of its own to be had: the calling thread's serves.
            part(context, i, nullptr);
        }
        if (w.space != nullptr) o_munmap(w.space, w.space_bytes);
    }
}

} // namespace varnostil
