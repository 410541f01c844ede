// Built only into the test library libvarnostil_kill_at.so: with
// VARNOSTIL_KILL_AT=n in the environment, the host is killed with SIGKILL just
// before the n-th call through the real-call table (the library's own reads,
// writes, opens, closes and unlinks, and the host's calls it passes on). A
// test walks n over every such point of a run to see that no moment of the
// library's work leaves a completed write undone.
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

open_2_fn next_open_2;
open_3_fn next_open_3;
read_fn next_read;
write_fn next_write;
close_fn next_close;
lseek_fn next_lseek;
truncate_fn next_truncate;
ftruncate_fn next_ftruncate;
unlink_fn next_unlink;
pread_fn next_pread;
pwrite_fn next_pwrite;

void tick() {
    if (countdown > 0 && --countdown == 0) syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
}

int open_2(const char *path, int flags, ...) {
    tick();
    return next_open_2(path, flags);
}
int open_3(const char *path, int flags, ...) {
    tick();
    va_list args;
    va_start(args, flags);
    int mode = va_arg(args, int);
    va_end(args);
    return next_open_3(path, flags, mode);
}
ssize_t read_(int fd, void *buffer, size_t n) {
    tick();
    return next_read(fd, buffer, n);
}
ssize_t write_(int fd, const void *data, size_t n) {
    tick();
    return next_write(fd, data, n);
}
int close_(int fd) {
    tick();
    return next_close(fd);
}
off_t lseek_(int fd, off_t offset, int whence) {
    tick();
    return next_lseek(fd, offset, whence);
}
int truncate_(const char *path, off_t length) {
    tick();
    return next_truncate(path, length);
}
int ftruncate_(int fd, off_t length) {
    tick();
    return next_ftruncate(fd, length);
}
int unlink_(const char *path) {
    tick();
    return next_unlink(path);
}
ssize_t pread_(int fd, void *buffer, size_t n, off_t offset) {
    tick();
    return next_pread(fd, buffer, n, offset);
}
ssize_t pwrite_(int fd, const void *data, size_t n, off_t offset) {
    tick();
    return next_pwrite(fd, data, n, offset);
}

void install() {
    ensure_started();
    const char *at = getenv("VARNOSTIL_KILL_AT");
    if (at == nullptr || (countdown = atol(at)) <= 0) return;
    next_open_2 = o_open_2, o_open_2 = open_2;
    next_open_3 = o_open_3, o_open_3 = open_3;
    next_read = o_read, o_read = read_;
    next_write = o_write, o_write = write_;
    next_close = o_close, o_close = close_;
    next_lseek = o_lseek, o_lseek = lseek_;
    next_truncate = o_truncate, o_truncate = truncate_;
    next_ftruncate = o_ftruncate, o_ftruncate = ftruncate_;
    next_unlink = o_unlink, o_unlink = unlink_;
    next_pread = o_pread, o_pread = pread_;
    next_pwrite = o_pwrite, o_pwrite = pwrite_;
}

__attribute__((section(".init_array"), used)) void (*const install_at_load)() = install;

} // namespace

} // namespace varnostil
