#include "frame/start.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include "frame/c_library_symbols.h"
#include "frame/event_log.h"
#include "frame/fatal.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

pthread_once_t start_once = PTHREAD_ONCE_INIT;
std::atomic<bool> started{false};
__thread bool starting_here __attribute__((tls_model("initial-exec"))) = false;

// The metadata directory, copied: a host that sets its process title moves
// its environment and writes over the strings getenv returned.
char home_copy[home_dir_max + 1];

// Where the C library is looked for when its own tables cannot be read: the
// traditional path first, then the library the loader has already mapped, by
// its soname (multiarch layouts keep it under /lib/<triplet>/). dlopen
// allocates, so it is the last resort.
void *open_c_library() {
    void *h = dlopen("/lib/libc.so.6", RTLD_LAZY);
    if (h == nullptr) h = dlopen("libc.so.6", RTLD_LAZY);
    if (h == nullptr) {
        const char *text = dlerror();
        fputs(text != nullptr ? text : "dlopen failed", stderr);
        exit(1);
    }
    return h;
}


template <typename Fn> void resolve(Fn &slot, const char *name) {
    void *p = c_library_function(name);
    if (p == nullptr) {
        char message[96];
        snprintf(message, sizeof message, "fs_init: could not resolve %s", name);
        error(message);
    }
    slot = reinterpret_cast<Fn>(p);
}

// Whether a directory is safe to hold home files or lead to them: writable by
// no other user, or sticky. The metadata directory itself may not be
// group-writable either; its ancestors may.
bool safe_directory(const char *path, bool itself) {
    struct stat st;
    if (o_lstat(path, &st) != 0) return true;
    mode_t others = itself ? 022 : 002;
    return (st.st_mode & others) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A metadata directory that other users may write, without the sticky bit,
// lets them remove or rename any of its files, the intent logs that keep
// a killed host's writes from being undone among them; an ancestor that
// others may write lets them move the whole directory away. Either is
// refused at start-up, with one report naming the directory. A directory not
// made yet is not checked (the first store reports it). Buffers are static:
// the start-up runs once.
// The directory's path with every link resolved, as the kernel names the open
// directory (realpath may allocate); realpath where /proc is not mounted.
bool resolve_home(const char *path, char (&resolved)[PATH_MAX]) {
    int fd = o_open_2(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = o_readlink(link, resolved, sizeof resolved - 1);
    o_close(fd);
    if (n > 0 && resolved[0] == '/') {
        resolved[n] = '\0';
        return true;
    }
    return realpath(path, resolved) != nullptr;
}

void check_home_dir() {
    static char resolved[PATH_MAX];
    static char message[PATH_MAX + 128];
    if (!resolve_home(home_dir[0] != '\0' ? home_dir : "/", resolved)) return;
    size_t length = strlen(resolved);
    const char *bad = nullptr;
    if (!safe_directory("/", length == 1)) bad = "/";
    // Each ancestor below the root, then the directory itself.
    for (size_t end = 2; bad == nullptr && end <= length; ++end) {
        if (end != length && resolved[end] != '/') continue;
        char saved = resolved[end];
        resolved[end] = '\0';
        if (!safe_directory(resolved, end == length))
            bad = resolved;
        else
            resolved[end] = saved;
    }
    if (bad == nullptr) return;
    snprintf(message, sizeof message,
             "fs_init: VARNOSTIL_HOME %s: %s is writable by other users and not sticky", home_dir,
             bad);
    error(message);
}

// Nothing here allocates, waits on a lock an allocator may hold or makes an
// interposed call: an allocator's first mmap may be what starts the library.
void start() {
    starting_here = true;
    const char *home = getenv("VARNOSTIL_HOME");
    if (home == nullptr) error("Environment variable VARNOSTIL_HOME is not set.");
    if (strlen(home) > home_dir_max)
        error("fs_init: VARNOSTIL_HOME is too long to hold a meta path");
    memcpy(home_copy, home, strlen(home) + 1);
    home_dir = home_copy;
    take_event_settings();
#define REAL_CALL(name, symbol, ...) resolve(o_##name, #symbol);
#define REAL_CALL_VARIADIC(name, symbol, ...) resolve(o_##name, #symbol);
#include "frame/real_calls.def"
#undef REAL_CALL
#undef REAL_CALL_VARIADIC
    check_home_dir();
    install_fork_handlers();
    started.store(true, std::memory_order_release);
    starting_here = false;
}

} // namespace

void *c_library_function(const char *name) {
    void *p = c_library_symbol(name);
    if (p != nullptr) return p;
    if (handle == nullptr) handle = open_c_library();
    return dlsym(handle, name);
}

void fs_init() {
    pthread_once(&start_once, start);
}

void fs_fini() {
    if (handle != nullptr) dlclose(handle);
}

void ensure_started() {
    if (!started.load(std::memory_order_acquire)) fs_init();
}

bool starting_on_this_thread() {
    return starting_here;
}

} // namespace varnostil
