// Built only into the test library libvarnostil_kill_at.so: with
// VARNOSTIL_KILL_AT=n in the environment, the host is killed with SIGKILL just
// before the n-th call through the real-call table (every call the library
// makes for its own work, the renames and attribute writes of a store
// included, and the host's calls it passes on). A test walks n over every
// such point of a run to see that no moment of the library's work leaves a
// completed write undone.
//
// With VARNOSTIL_FAIL_AT=n and VARNOSTIL_FAIL_WITH=ERRNO instead, the n-th
// call fails with that errno without being made (a close is made, and then
// reported failed, as the kernel releases the descriptor either way), and
// the file VARNOSTIL_FAIL_NOTE is made to say that a call was failed (with
// VARNOSTIL_FAIL_RUN=k, the next k-1 calls of the same kind fail too, as an
// error of the moment meets every try): a test
// walks n over a run to see that no failing call, of the library's own work
// or of the host's, undoes a completed write or serves damage.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

#include "frame/real_calls.h"
#include "frame/start.h"

namespace varnostil {

namespace {

long countdown = 0;
bool failing = false; // fail the call, instead of killing the host
int fail_errno = 0;
const char *fail_note = nullptr;
long run = 1;                     // calls of the failed call's kind failed in a row
const char *run_name = nullptr;   // that kind, once the first has failed
long run_left = 0;

// Whether this call is the one to fail.
bool tick(const char *name) {
    if (run_left > 0 && strcmp(name, run_name) == 0) {
        --run_left;
        return true;
    }
    if (countdown <= 0 || --countdown != 0) return false;
    if (!failing) syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    // A close meets only EIO or EINTR (the descriptor goes either way): for
    // another errno, the next call fails instead.
    if (strcmp(name, "close") == 0 && fail_errno != EIO && fail_errno != EINTR) {
        countdown = 1;
        return false;
    }
    if (fail_note != nullptr) {
        // The note names the call that failed.
        long fd = syscall(SYS_openat, AT_FDCWD, fail_note, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            syscall(SYS_write, fd, name, strlen(name));
            syscall(SYS_close, fd);
        }
    }
    run_name = name;
    run_left = run - 1;
    return true;
}

// What a failed call of name returns, with errno set.
template <typename R> R failed(const char *name) {
    errno = fail_errno;
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return strcmp(name, "mmap") == 0 ? reinterpret_cast<R>(MAP_FAILED) : nullptr;
    } else {
        // posix_fallocate returns its error.
        return strcmp(name, "posix_fallocate") == 0 ? static_cast<R>(fail_errno)
                                                    : static_cast<R>(-1);
    }
}

// Calls whose descriptor is gone even when they fail.
bool releases(const char *name) {
    return strcmp(name, "close") == 0 || strcmp(name, "closefrom") == 0 ||
           strcmp(name, "close_range") == 0 || strcmp(name, "fclose") == 0;
}

// One hook per real call: it counts, then calls on. A variadic call's one
// further argument is taken whether or not the caller passed it, as the C
// library's own fcntl does; calls without it never use it.
#define REAL_CALL(name, symbol, result, parameters, arguments)                                     \
    name##_fn next_##name;                                                                         \
    result hook_##name parameters {                                                                \
        if (tick(#name)) {                                                                         \
            if (releases(#name)) next_##name arguments;                                            \
            return failed<result>(#name);                                                          \
        }                                                                                          \
        return next_##name arguments;                                                              \
    }
#define REAL_CALL_VARIADIC(name, symbol, result, parameters, last, extra_type, arguments)          \
    name##_fn next_##name;                                                                         \
    result hook_##name VARNOSTIL_WITH_ELLIPSIS parameters {                                        \
        bool fail = tick(#name);                                                                   \
        va_list list;                                                                              \
        va_start(list, last);                                                                      \
        extra_type extra = va_arg(list, extra_type);                                               \
        va_end(list);                                                                              \
        (void)extra;                                                                               \
        if (fail) return failed<result>(#name);                                                    \
        return next_##name arguments;                                                              \
    }
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC

void install() {
    ensure_started();
    const char *at = getenv("VARNOSTIL_KILL_AT");
    if (const char *fail_at = getenv("VARNOSTIL_FAIL_AT")) {
        at = fail_at;
        failing = true;
        const char *with = getenv("VARNOSTIL_FAIL_WITH");
        fail_errno = with != nullptr ? atoi(with) : EIO;
        fail_note = getenv("VARNOSTIL_FAIL_NOTE");
        if (const char *in_a_row = getenv("VARNOSTIL_FAIL_RUN")) run = atol(in_a_row);
    }
    if (at == nullptr || (countdown = atol(at)) <= 0) return;
#define REAL_CALL(name, ...) next_##name = o_##name, o_##name = hook_##name;
#define REAL_CALL_VARIADIC(name, ...) next_##name = o_##name, o_##name = hook_##name;
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC
}

__attribute__((section(".init_array"), used)) void (*const install_at_load)() = install;

} // namespace

} // namespace varnostil
