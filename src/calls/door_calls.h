// The C library's own versions of the full library's further doors, resolved
// once, on the first call through any of them.
#pragma once

#include <cstdio>
#include <sys/types.h>
#include <sys/uio.h>

namespace varnostil {

static_assert(sizeof(off_t) == 8, "the large-file names are the plain ones");

#define DOOR_CALL(name, result, parameters)                                                       \
    using name##_door = result(*) parameters;                                                      \
    extern name##_door d_##name;
#include "calls/door_calls.def"
#undef DOOR_CALL

// Starts the library if it has not started yet and resolves the table; every
// door calls it first.
void ensure_doors();

} // namespace varnostil
