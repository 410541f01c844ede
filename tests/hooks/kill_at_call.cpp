// Built only into the test library libvarnostil_kill_at.so: with
// VARNOSTIL_KILL_AT=n in the environment, the host is killed with SIGKILL just
// before the n-th call through the real-call table (every call the library
// makes for its own work, the renames and attribute writes of a store
// included, and the host's calls it passes on). A test walks n over every
// such point of a run to see that no moment of the library's work leaves a
// completed write undone.
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

#include "frame/real_calls.h"
#include "frame/start.h"

namespace varnostil {

namespace {

long countdown = 0;

void tick() {
    if (countdown > 0 && --countdown == 0) syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
}

// One hook per real call: it counts, then calls on. A variadic call's one
// further argument is taken whether or not the caller passed it, as the C
// library's own fcntl does; calls without it never use it.
#define REAL_CALL(name, symbol, result, parameters, arguments)                                     \
    name##_fn next_##name;                                                                         \
    result hook_##name parameters {                                                                \
        tick();                                                                                    \
        return next_##name arguments;                                                              \
    }
#define REAL_CALL_VARIADIC(name, symbol, result, parameters, last, extra_type, arguments)          \
    name##_fn next_##name;                                                                         \
    result hook_##name VARNOSTIL_WITH_ELLIPSIS parameters {                                        \
        tick();                                                                                    \
        va_list list;                                                                              \
        va_start(list, last);                                                                      \
        extra_type extra = va_arg(list, extra_type);                                               \
        va_end(list);                                                                              \
        (void)extra;                                                                               \
        return next_##name arguments;                                                              \
    }
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC

void install() {
    ensure_started();
    const char *at = getenv("VARNOSTIL_KILL_AT");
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
