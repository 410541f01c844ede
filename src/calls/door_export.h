// The further doors of the full library are exported C names; everything
// else stays hidden.
//
// A door is written
//
//     DOOR(ssize_t, pwrite, (int fd, const void *data, size_t n, off_t at), (fd, data, n, at)) {
//         ...its work...
//     }
//
// which exports pwrite and runs its work on the thread's library stack
// (frame/own_stack.h), so the door takes a few words of the caller's stack
// whatever the work needs. A variadic door takes its arguments first and then
// calls on_own_stack itself.
#pragma once

#include "frame/own_stack.h"

#define DOOR_EXPORT extern "C" __attribute__((visibility("default")))

#define DOOR(type, name, parameters, arguments)                                                    \
    static type door_work_##name parameters;                                                       \
    DOOR_EXPORT type name parameters {                                                             \
        return ::varnostil::on_own_stack([&] { return door_work_##name arguments; });              \
    }                                                                                              \
    static type door_work_##name parameters
