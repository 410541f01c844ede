// For programs that link the library's core without its entry points (the
// unit tests, the benchmarks): the real-call table pointed straight at the C
// library's functions. Never for the preloaded library itself, where these
// names are its own interposed calls.
#pragma once

#include <aio.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "frame/real_calls.h"

namespace varnostil {

inline void use_libc_calls_directly() {
#define REAL_CALL(name, symbol, ...) o_##name = ::symbol;
#define REAL_CALL_VARIADIC(name, symbol, ...) o_##name = ::symbol;
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC
}

} // namespace varnostil
