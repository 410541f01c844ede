/*
 * Expands one list, door_calls.def, into both the pointers and their dlsym lookups, so a name
 * added there gets both.
 */
#include "calls/door_calls.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>

#include "frame/fatal.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace varnostil {

#define DOOR_CALL(name, result, parameters) name##_door d_##name = nullptr;
#include "calls/door_calls.def"
#undef DOOR_CALL

namespace {

pthread_once_t doors_once = PTHREAD_ONCE_INIT;
std::atomic<bool> resolved{false};

template <typename Fn> void resolve(Fn &slot, const char *name) {
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        char message[96];
        snprintf(message, sizeof message, "fs_init: could not resolve %s", name);
        error(message);
    }
    slot = reinterpret_cast<Fn>(p);
}

void resolve_all() {
#define DOOR_CALL(name, result, parameters) resolve(d_##name, #name);
#include "calls/door_calls.def"
#undef DOOR_CALL
    // Set last: the release pairs with the acquire in ensure_doors, so a thread that reads true
    // also sees the filled pointers.
    resolved.store(true, std::memory_order_release);
}

} // namespace

void ensure_doors() {
    if (resolved.load(std::memory_order_acquire)) return;
    ensure_started();
    // Threads that arrive together wait here until the first finishes resolve_all.
    pthread_once(&doors_once, resolve_all);
}

} // namespace varnostil
