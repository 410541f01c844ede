// Streams of the C library on regular files: fopen, fopen64, freopen,
// freopen64, fdopen and fclose. A stream's descriptor is taken under
// protection when the stream is made (the file is checked); a stream that can
// write flushes its buffer inside the C library, where the library never sees
// it, so the blocks it can reach are expected to change unseen (see
// unseen_writes.h) and are taken in from the file when the record is stored:
// at fclose, at the close of the file's last descriptor, and at exit, after
// every stream has been flushed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/open_check.h"
#include "calls/reach_check.h"
#include "calls/standard_streams.h"
#include "calls/unseen_writes.h"
#include "calls/writing_streams.h"
#include "frame/call_scope.h"
#include "frame/descriptor_table.h"
#include "frame/fatal.h"
#include "frame/real_calls.h"

namespace {

using namespace varnostil;

// The open flags a stream's mode stands for (the letters after the first two
// are the C library's own: b, e, x, m, c, ",ccs=").
int flags_of(const char *mode) {
    bool plus = mode[0] != '\0' && (mode[1] == '+' || (mode[1] != '\0' && mode[2] == '+'));
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return O_RDONLY;
    }
}

// Whether a stream of mode can read what the file held before it was made
// (an emptying stream, "w" or "w+", reads only its own writes).
bool reads_old_bytes(const char *mode) {
    int flags = flags_of(mode);
    return (flags & O_ACCMODE) != O_WRONLY && (flags & O_TRUNC) == 0;
}

// A stream reads into its buffer inside the C library, unchecked: one that
// could read damage beyond repair of a protected file is not made.
bool serves_damage(int fd, const char *mode) {
    if (fd < 0 || !reads_old_bytes(mode)) return false;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    return reach_holds_damage(record, fd, 0, st.st_size);
}

// The stream just made would serve damage: it goes (its descriptor with it,
// let go first), and the call fails with EIO, as a read of the damage would.
FILE *refuse_stream(call_scope &scope, FILE *stream) {
    int fd = fileno(stream);
    release_before_close(fd);
    o_fclose(stream);
    scope.fail(EIO);
    return nullptr;
}

// The stream was just made on descriptor fd with mode: a stream that writes
// may change, unseen, the blocks from the file's end on (an appending
// descriptor, whatever the mode says: fdopen(fd, "w") of one still appends)
// or any.
void expect_stream(FILE *stream, int fd, const char *mode) {
    int flags = flags_of(mode);
    if ((flags & O_ACCMODE) == O_RDONLY) return;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    if (record == nullptr) return;
    note_writing_stream(stream);
    expect_unseen_writes(record, first_reachable(record, fd), to_any_end);
}

// A stream made by opening path through open(): the file is checked before,
// and the stream's descriptor adopted after, as for an open.
template <typename Open> FILE *open_checked(const char *path, const char *mode, Open open) {
    int flags = flags_of(mode);
    if (checked_after_open(flags)) {
        FILE *stream = open();
        call_scope scope;
        int fd = stream != nullptr ? fileno(stream) : -1;
        check_after_open(fd, path, flags);
        if (serves_damage(fd, mode)) return refuse_stream(scope, stream);
        return stream;
    }
    open_check checked;
    {
        call_scope scope;
        checked = check_before_open(path, flags);
    }
    FILE *stream = open();
    call_scope scope;
    int fd = stream != nullptr ? fileno(stream) : -1;
    adopt_after_check(fd, path, flags, checked);
    if (serves_damage(fd, mode)) return refuse_stream(scope, stream);
    if (fd >= 0) expect_stream(stream, fd, mode);
    return stream;
}

FILE *open_stream(const char *path, const char *mode) {
    if (door_bypass() || path == nullptr || mode == nullptr) return o_fopen(path, mode);
    return open_checked(path, mode, [&] { return o_fopen(path, mode); });
}

FILE *reopen_stream(freopen_fn real, const char *path, const char *mode, FILE *stream) {
    if (door_bypass() || mode == nullptr || stream == nullptr) return real(path, mode, stream);
    int old = fileno(stream);
    if (path == nullptr) {
        // The same descriptor in a new mode.
        FILE *result = real(path, mode, stream);
        if (result != nullptr && old >= 0) {
            call_scope scope;
            expect_stream(result, old, mode);
        }
        return result;
    }
    if (old >= 0) {
        // The stream's descriptor is closed inside the C library: its record
        // lets it go first, while it still refers to the file.
        call_scope scope;
        o_fflush(stream);
        release_before_close(old);
    }
    return open_checked(path, mode, [&] { return real(path, mode, stream); });
}

} // namespace

namespace varnostil {

// The standard output and error streams write through descriptors 1 and 2
// whatever file they refer to (a shell's "echo text >> file" is such a
// write): a writable descriptor of a protected file there may change its
// blocks unseen, from the end on when it appends, anywhere otherwise.
void descriptor_mapped(open_file *record, int fd) {
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return;
    int flags = o_fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
    expect_unseen_writes(record, first_reachable(record, fd), to_any_end);
    note_writing_stream(fd == STDOUT_FILENO ? stdout : stderr);
}

// Called as the library loads: a process may inherit its standard output or
// error as a protected file (a shell's "cmd > file"), and write it only
// through the streams. The file is taken under protection before anything
// is written. So is a standard input that is a protected file ("cmd < file"
// from a shell the library is not in): the standard input stream reads it
// inside the C library, unchecked, so one damaged block is rebuilt before
// anything is read.
void take_standard_streams() {
    if (fatal_in_progress()) return;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        int flags = o_fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_PATH)) continue;
        if (fd == STDIN_FILENO ? (flags & O_ACCMODE) == O_WRONLY
                               : (flags & O_ACCMODE) == O_RDONLY)
            continue;
        call_scope scope;
        struct stat st;
        // The stream joins its file's record now, checked as at an open.
        static_cast<void>(record_for_call(fd, &st));
    }
}

// Called as the library unloads, before the records are stored: the streams'
// buffers reach their files first (the C library flushes them only after
// every library has unloaded).
void flush_streams_before_unload() {
    if (fatal_in_progress()) return;
    call_scope scope;
    flush_writing_streams();
}

} // namespace varnostil

DOOR(FILE *, fopen, (const char *path, const char *mode), (path, mode)) {
    return open_stream(path, mode);
}

DOOR(FILE *, fopen64, (const char *path, const char *mode), (path, mode)) {
    return open_stream(path, mode);
}

DOOR(FILE *, freopen, (const char *path, const char *mode, FILE *stream), (path, mode, stream)) {
    return reopen_stream(o_freopen, path, mode, stream);
}

DOOR(FILE *, freopen64, (const char *path, const char *mode, FILE *stream), (path, mode, stream)) {
    return reopen_stream(o_freopen64, path, mode, stream);
}

DOOR(FILE *, fdopen, (int fd, const char *mode), (fd, mode)) {
    if (door_bypass() || mode == nullptr) return o_fdopen(fd, mode);
    {
        // Refused before the stream is made: a failed fdopen leaves the
        // descriptor open.
        call_scope scope;
        if (serves_damage(fd, mode)) {
            scope.fail(EIO);
            return nullptr;
        }
    }
    FILE *stream = o_fdopen(fd, mode);
    if (stream != nullptr) {
        call_scope scope;
        expect_stream(stream, fd, mode);
    }
    return stream;
}

DOOR(int, fclose, (FILE * stream), (stream)) {
    if (door_bypass() || stream == nullptr) return o_fclose(stream);
    {
        call_scope scope;
        forget_stream(stream);
        int fd = fileno(stream);
        if (fd >= 0 && get_open_file(fd) != nullptr) {
            // The C library closes the descriptor itself: the buffer reaches
            // the file first, and the record lets the descriptor go (stored
            // when it was the file's last) while it still refers to the file.
            o_fflush(stream);
            release_before_close(fd);
        }
    }
    return o_fclose(stream);
}

DOOR(int, fcloseall, (), ()) {
    if (door_bypass()) return o_fcloseall();
    {
        // Every stream's buffer reaches its file before its descriptor goes;
        // the descriptors closed inside the C library are let go as they are
        // next met (their records stored by path at the latest at exit).
        call_scope scope;
        flush_writing_streams();
        forget_all_streams();
    }
    return o_fcloseall();
}
