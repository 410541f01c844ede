// The other ways to open a file (open64, openat, creat, the fortified opens),
// to copy a descriptor (dup, dup2, dup3, fcntl F_DUPFD) and to close many at
// once (close_range, closefrom): a new descriptor of a protected file shares
// its file's record from the start, and a closed one lets it go.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/calls.h"
#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/open_check.h"
#include "calls/standard_streams.h"
#include "frame/call_scope.h"
#include "frame/descriptor_room.h"
#include "frame/descriptor_table.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace {

using namespace varnostil;

bool takes_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_argument(int flags, va_list args) {
    return takes_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_at(int dirfd, const char *path, int flags, mode_t mode) {
    if (dirfd == AT_FDCWD || (path != nullptr && path[0] == '/'))
        return interposed_open(path, flags, mode);
    if (door_bypass() || (flags & O_PATH) || path == nullptr)
        return o_openat(dirfd, path, flags, mode);
    // The name is relative to a directory descriptor: the check and the record
    // reach the file through that descriptor's link.
    char name[1024];
    int length = snprintf(name, sizeof name, "/proc/self/fd/%d/%s", dirfd, path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
        int fd = o_openat(dirfd, path, flags, mode);
        if (fd < 0) return fd;
        snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
        call_scope scope;
        adopt_descriptor(fd, name, flags);
        return fd;
    }
    return open_checked(name, flags, [&] {
        return open_with_room([&] { return o_openat(dirfd, path, flags, mode); });
    });
}

// The descriptor newfd was just made a copy of oldfd: it maps to oldfd's record.
void share_record(int oldfd, int newfd) {
    if (newfd < 0) return;
    note_host_descriptor(newfd);
    // A number closed behind the library still mapped to its old record.
    if (get_open_file(newfd) != nullptr) release_descriptor(newfd, false);
    struct stat st;
    open_file *record = get_open_file(oldfd) != nullptr ? record_for_call(oldfd, &st) : nullptr;
    if (record != nullptr) {
        attach_descriptor(record, newfd);
        descriptor_mapped(record, newfd);
    }
}

template <typename Real> int copy_descriptor(int oldfd, Real real) {
    call_scope scope;
    int newfd = scope.pass(real);
    share_record(oldfd, newfd);
    return newfd;
}

// dup2 and dup3 close newfd first: its record lets the descriptor go while it
// still refers to the file.
template <typename Real> int copy_onto(int oldfd, int newfd, Real real) {
    call_scope scope;
    if (get_open_file(newfd) != nullptr && o_fcntl(oldfd, F_GETFD) >= 0)
        release_descriptor(newfd, true);
    int result = scope.pass(real);
    if (result >= 0) share_record(oldfd, result);
    return result;
}

// The fortified opens end a host that passes a flag needing a mode: the C
// library's own versions make that report.
using open_2_check = int (*)(const char *, int);
using openat_2_check = int (*)(int, const char *, int);
template <typename Fn> Fn fortified_refusal(const char *name) {
    ensure_started();
    return reinterpret_cast<Fn>(c_library_function(name));
}

int control(fcntl_fn real, int fd, int command, void *argument) {
    // Linux grants a write lease only to the file's one open descriptor: a
    // reader the library keeps of it is given up first (it is opened again
    // when next needed, which breaks the lease as any open of the file would).
    if (command == F_SETLEASE && !door_bypass()) on_own_stack([&] { give_up_kept_reader(fd); });
    if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return real(fd, command, argument);
    if (door_bypass()) return real(fd, command, argument);
    return on_own_stack(
        [&] { return copy_descriptor(fd, [&] { return real(fd, command, argument); }); });
}

} // namespace

DOOR_EXPORT int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return on_own_stack([&] { return varnostil::interposed_open(path, flags, mode); });
}

DOOR_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return on_own_stack([&] { return open_at(dirfd, path, flags, mode); });
}

DOOR_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return on_own_stack([&] { return open_at(dirfd, path, flags, mode); });
}

DOOR(int, creat, (const char *path, mode_t mode), (path, mode)) {
    return varnostil::interposed_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

DOOR(int, creat64, (const char *path, mode_t mode), (path, mode)) {
    return varnostil::interposed_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

DOOR(int, __open_2, (const char *path, int flags), (path, flags)) {
    if (takes_mode(flags)) return fortified_refusal<open_2_check>("__open_2")(path, flags);
    return varnostil::interposed_open(path, flags, 0);
}

DOOR(int, __open64_2, (const char *path, int flags), (path, flags)) {
    if (takes_mode(flags)) return fortified_refusal<open_2_check>("__open64_2")(path, flags);
    return varnostil::interposed_open(path, flags, 0);
}

DOOR(int, __openat_2, (int dirfd, const char *path, int flags), (dirfd, path, flags)) {
    if (takes_mode(flags))
        return fortified_refusal<openat_2_check>("__openat_2")(dirfd, path, flags);
    return open_at(dirfd, path, flags, 0);
}

DOOR(int, __openat64_2, (int dirfd, const char *path, int flags), (dirfd, path, flags)) {
    if (takes_mode(flags))
        return fortified_refusal<openat_2_check>("__openat64_2")(dirfd, path, flags);
    return open_at(dirfd, path, flags, 0);
}

DOOR(int, dup, (int fd), (fd)) {
    if (door_bypass()) return o_dup(fd);
    return copy_descriptor(fd, [&] { return o_dup(fd); });
}

DOOR(int, dup2, (int oldfd, int newfd), (oldfd, newfd)) {
    if (door_bypass() || oldfd == newfd) return o_dup2(oldfd, newfd);
    return copy_onto(oldfd, newfd, [&] { return o_dup2(oldfd, newfd); });
}

DOOR(int, dup3, (int oldfd, int newfd, int flags), (oldfd, newfd, flags)) {
    if (door_bypass() || oldfd == newfd) return o_dup3(oldfd, newfd, flags);
    return copy_onto(oldfd, newfd, [&] { return o_dup3(oldfd, newfd, flags); });
}

// Descriptors closed in a range: each one the library maps is let go first,
// while it still refers to its file (a record left without descriptors is
// stored then, as at close).
void release_range(unsigned first, unsigned last) {
    call_scope scope;
    unsigned limit = static_cast<unsigned>(descriptor_limit());
    for (unsigned fd = first; fd < limit && fd <= last; ++fd)
        if (get_open_file(static_cast<int>(fd)) != nullptr)
            release_before_close(static_cast<int>(fd));
}

DOOR(int, close_range, (unsigned first, unsigned last, int flags), (first, last, flags)) {
    // Only marked close-on-exec, or refused: nothing is closed.
    if (door_bypass() || (flags & CLOSE_RANGE_CLOEXEC) || first > last)
        return o_close_range(first, last, flags);
    release_range(first, last);
    return o_close_range(first, last, flags);
}

DOOR(void, closefrom, (int first), (first)) {
    if (!door_bypass() && first >= 0) release_range(static_cast<unsigned>(first), ~0u);
    o_closefrom(first);
}

DOOR_EXPORT int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    ensure_started();
    return control(o_fcntl, fd, command, argument);
}

DOOR_EXPORT int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    ensure_started();
    return control(o_fcntl64, fd, command, argument);
}
