// The C library's own versions of the calls the library makes, and the
// metadata directory taken from the environment. Filled once at start-up from
// the list in real_calls.def; the library's own I/O goes only through these
// pointers, so it never re-enters the interposed calls.
#pragma once

#include <cstddef>
#include <aio.h>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "frame/limits.h"

// (a, b) becomes (a, b, ...): the parameter list of a variadic call's pointer.
#define VARNOSTIL_WITH_ELLIPSIS(...) (__VA_ARGS__, ...)

namespace varnostil {

#define REAL_CALL(name, symbol, result, parameters, arguments)                                     \
    using name##_fn = result(*) parameters;                                                        \
    extern name##_fn o_##name;
#define REAL_CALL_VARIADIC(name, symbol, result, parameters, last, extra, arguments)               \
    using name##_fn = result(*) VARNOSTIL_WITH_ELLIPSIS parameters;                                \
    extern name##_fn o_##name;
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC

// The handle of the C library, and the metadata directory exactly as getenv
// returned it.
extern void *handle;
extern const char *home_dir;

} // namespace varnostil
