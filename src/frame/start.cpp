#include "frame/start.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>

#include "frame/fatal.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

pthread_once_t start_once = PTHREAD_ONCE_INIT;
std::atomic<bool> started{false};

// Where the C library is looked for: the traditional path first, then the
// library the loader has already mapped, by its soname (multiarch layouts keep
// it under /lib/<triplet>/).
void *open_c_library() {
    void *h = dlopen("/lib/libc.so.6", RTLD_LAZY);
    if (h == nullptr) h = dlopen("libc.so.6", RTLD_LAZY);
    return h;
}

template <typename Fn> void resolve(Fn &slot, const char *name) {
    void *p = dlsym(handle, name);
    if (p == nullptr) {
        char message[96];
        snprintf(message, sizeof message, "fs_init: could not resolve %s", name);
        error(message);
    }
    slot = reinterpret_cast<Fn>(p);
}

void start() {
    handle = open_c_library();
    if (handle == nullptr) {
        const char *text = dlerror();
        fputs(text != nullptr ? text : "dlopen failed", stderr);
        exit(1);
    }
    home_dir = getenv("VARNOSTIL_HOME");
    if (home_dir == nullptr) error("Environment variable VARNOSTIL_HOME is not set.");
    if (strlen(home_dir) > home_dir_max)
        error("fs_init: VARNOSTIL_HOME is too long to hold a meta path");
#define REAL_CALL(name, symbol, ...) resolve(o_##name, #symbol);
#define REAL_CALL_VARIADIC(name, symbol, ...) resolve(o_##name, #symbol);
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC
    install_fork_handlers();
    started.store(true, std::memory_order_release);
}

} // namespace

void fs_init() {
    pthread_once(&start_once, start);
}

void fs_fini() {
    if (handle != nullptr) dlclose(handle);
}

void ensure_started() {
    if (!started.load(std::memory_order_acquire)) fs_init();
}

} // namespace varnostil
