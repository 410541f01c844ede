// The eight names the library exports in place of the C library's. Everything
// else in the library is hidden.
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>

#include "calls/calls.h"
#include "frame/descriptor_room.h"
#include "frame/library_lock.h"
#include "frame/own_stack.h"
#include "frame/start.h"

#define VARNOSTIL_EXPORT extern "C" __attribute__((visibility("default")))

namespace varnostil {
// Defined by the full library only: its own start, and the streams it sees.
__attribute__((weak, visibility("hidden"))) void start_doors();
__attribute__((weak, visibility("hidden"))) void flush_streams_before_unload();
} // namespace varnostil

namespace {

// fs_init is the library's load-time constructor. At unload the records still
// open are stored before fs_fini lets the C library go.
void load() {
    varnostil::prepare_own_stacks();
    varnostil::fs_init();
    if (varnostil::start_doors)
        varnostil::start_doors();
    else
        varnostil::hold_reserve_from_start();
}

void unload() {
    // exit called from a signal handler that interrupted this thread's own
    // work in the library: the lock is this thread's and the records may be
    // half changed, so nothing is flushed or stored (what the work named in
    // the intent logs stands at the next open), and the process ends.
    if (varnostil::inside_library()) {
        varnostil::fs_fini();
        return;
    }
    varnostil::on_own_stack([] {
        if (varnostil::flush_streams_before_unload) varnostil::flush_streams_before_unload();
        varnostil::interposed_unload();
    });
    varnostil::fs_fini();
}

__attribute__((section(".init_array"), used)) void (*const run_at_load)() = load;
__attribute__((section(".fini_array"), used)) void (*const run_at_unload)() = unload;

} // namespace

VARNOSTIL_EXPORT int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return varnostil::on_own_stack([&] { return varnostil::interposed_open(path, flags, mode); });
}

VARNOSTIL_EXPORT int close(int fd) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_close(fd); });
}

VARNOSTIL_EXPORT ssize_t read(int fd, void *buffer, size_t count) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_read(fd, buffer, count); });
}

VARNOSTIL_EXPORT ssize_t write(int fd, const void *data, size_t length) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_write(fd, data, length); });
}

VARNOSTIL_EXPORT off_t lseek(int fd, off_t offset, int whence) {
    return varnostil::interposed_lseek(fd, offset, whence);
}

VARNOSTIL_EXPORT int truncate(const char *path, off_t length) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_truncate(path, length); });
}

VARNOSTIL_EXPORT int ftruncate(int fd, off_t length) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_ftruncate(fd, length); });
}

VARNOSTIL_EXPORT int unlink(const char *path) {
    return varnostil::on_own_stack([&] { return varnostil::interposed_unlink(path); });
}
