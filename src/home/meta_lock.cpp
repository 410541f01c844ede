#include "home/meta_lock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/meta_trust.h"
#include "frame/descriptor_room.h"
#include "frame/fatal.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

// The locks this process holds, innermost first (all taken and let go under
// the library lock, in stack order).
meta_lock *innermost = nullptr;

long wait_ms = 60000;
bool no_wait_for_others = false;

// Root working on another user's file waits for that user's lock this long
// at most: only that user's processes and root's can hold it, so a longer
// wait would be theirs to choose. Stores and the naming of blocks hold it
// for far less.
constexpr long others_grace_ms = 50;

// The users whose lock this process last waited for in vain (up to 16): until
// one of theirs is granted again, it is tried once only, so that a lock held
// for good costs a process one grace, not one per call.
uid_t waited_in_vain[16];
int in_vain_count = 0;

bool waited_in_vain_for(uid_t owner) {
    for (int i = 0; i < in_vain_count; ++i)
        if (waited_in_vain[i] == owner) return true;
    return false;
}

void note_wait(uid_t owner, bool granted) {
    for (int i = 0; i < in_vain_count; ++i) {
        if (waited_in_vain[i] != owner) continue;
        if (granted) waited_in_vain[i] = waited_in_vain[--in_vain_count];
        return;
    }
    if (!granted && in_vain_count < 16) waited_in_vain[in_vain_count++] = owner;
}

// Whether the lock is another user's: this process is root and works on the
// file of another owner (no other user can open the owner's lock at all).
bool of_another_user(uid_t owner) {
    return owner != 0 && geteuid() == 0;
}

// How long a lock of this owner's is waited for before it counts as busy, in
// milliseconds; -1 for the owner's own processes (and root's for root's
// files), which wait up to wait_ms and then go on without it, with a warning.
long wait_for(uid_t owner) {
    if (!of_another_user(owner)) return -1;
    // The command skips another user's busy file at once and says so.
    if (no_wait_for_others || in_vain_count >= 16 || waited_in_vain_for(owner)) return 0;
    return others_grace_ms < wait_ms ? others_grace_ms : wait_ms;
}

// Reports once per process and owner that work goes on unlocked, or not at all.
void report_once(uid_t owner, const char *what);

// A lock of another user's not granted within the grace: the work that needs
// it is not done (see meta_lock::busy). The command says so itself, per file.
void note_busy(uid_t owner) {
    if (!no_wait_for_others)
        report_once(owner, "the meta lock is held by another process; files of its user are "
                           "checked without it and not stored while it is held:");
}

// Reports once per process and owner that work goes on unlocked, or not at all.
void report_once(uid_t owner, const char *what) {
    static uid_t reported[8];
    static int count = 0;
    for (int i = 0; i < count; ++i)
        if (reported[i] == owner) return;
    if (count < 8) reported[count++] = owner;
    path_buffer path;
    lock_path(path.chars(), path.size, owner);
    path_buffer line;
    snprintf(line.chars(), line.size, "varnostil: %s %s\n", what, path.chars());
    write_stderr(line.chars());
}

// Takes the lock, waiting up to wait_ms, or up to limit_ms when that is
// given (0: tried once): false with errno EAGAIN where another process holds
// it past limit_ms, ETIMEDOUT past wait_ms.
bool take(int fd, ino_t inode, bool exclusive, long limit_ms = -1) {
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // One byte per inode number; the offset must stay within off_t.
    lock.l_start = static_cast<off_t>(inode & 0x3fffffffffffffffULL);
    lock.l_len = 1;
    // Polled rather than waited for, so that the wait has an end: 1 ms at
    // first, doubling up to 50 ms.
    long waited_us = 0, step_us = 1000;
    for (;;) {
        if (o_fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        if (limit_ms >= 0 && waited_us >= limit_ms * 1000 && errno != EINTR) {
            errno = EAGAIN;
            return false;
        }
        if (waited_us >= wait_ms * 1000) {
            errno = ETIMEDOUT;
            return false;
        }
        if (limit_ms >= 0 && step_us > limit_ms * 1000 - waited_us)
            step_us = limit_ms * 1000 - waited_us > 0 ? limit_ms * 1000 - waited_us : 1;
        struct timespec pause = {0, step_us * 1000};
        nanosleep(&pause, nullptr);
        waited_us += step_us;
        if (step_us < 50000) step_us *= 2;
    }
}

} // namespace

void lock_path(char *out, size_t size, uid_t owner) {
    snprintf(out, size, "%s/.lock.%u", home_dir, static_cast<unsigned>(owner));
}

// Opens the owner's lock file, making it where this process may: the owner's
// own processes, and root's (which gives it to the owner). Another user's
// entry at the name, a link or a directory there: -1.
int open_lock_file(uid_t owner) {
    path_buffer buffer;
    char *path = buffer.chars();
    lock_path(path, buffer.size, owner);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = own_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            bool seen = o_fstat(fd, &st) == 0;
            if (seen && trusted_lock(st, owner)) return fd;
            // A status not to be had now says nothing of whose the lock is.
            int e = !seen && error_of_the_moment(errno) ? errno : EPERM;
            o_close(fd);
            errno = e;
            return -1;
        }
        if (errno != ENOENT) {
            // Something stands there that this process cannot open: the
            // owner's own lock never is (root and the owner can open it).
            int e = errno;
            struct stat st;
            if (o_lstat(path, &st) == 0 && !trusted_lock(st, owner)) e = EPERM;
            errno = e;
            return -1;
        }
        uid_t me = geteuid();
        if (me != owner && me != 0) return -1;
        fd = create_home_file(path, O_RDWR, file_owner{owner, static_cast<gid_t>(-1), 0});
        if (fd >= 0 || errno != EEXIST) return fd;
        // Another process made it meanwhile: open that one.
    }
    return -1;
}

meta_lock::meta_lock(uid_t owner, ino_t inode, bool exclusive)
    : owner_(owner), inode_(inode), exclusive_(exclusive), outer_(innermost) {
    int saved = errno;
    innermost = this;
    for (meta_lock *held = outer_; held != nullptr; held = held->outer_) {
        if (held->inode_ != inode || held->owner_ != owner || held->fd_ < 0) continue;
        if (exclusive && !held->exclusive_) {
            // Made exclusive on the held description itself.
            bool granted = take(held->fd_, inode, true, wait_for(owner));
            if (of_another_user(owner)) note_wait(owner, granted || errno != EAGAIN);
            if (!granted) {
                if (errno == EAGAIN) {
                    note_busy(owner);
                    busy_ = true;
                    exclusive_ = false;
                    errno = saved;
                    return;
                }
                report_once(owner, "the meta lock was not granted in time; going on without it:");
            }
            held->exclusive_ = true;
            converted_ = held;
        }
        exclusive_ = held->exclusive_;
        errno = saved;
        return;
    }
    fd_ = open_lock_file(owner);
    if (fd_ < 0) {
        if (errno == EPERM || errno == ELOOP || errno == EISDIR || errno == ENXIO)
            report_once(owner, "no usable lock file (another user's entry?); files of its user "
                               "are left unprotected:");
        else
            note_failure(errno);
        errno = saved;
        return;
    }
    bool granted = take(fd_, inode, exclusive, wait_for(owner));
    if (of_another_user(owner)) note_wait(owner, granted || errno != EAGAIN);
    if (!granted) {
        if (errno == EAGAIN) {
            note_busy(owner);
            busy_ = true;
            o_close(fd_);
            fd_ = -1;
        } else if (errno == ETIMEDOUT)
            report_once(owner, "the meta lock was not granted in time; going on without it:");
        else
            note_failure(errno);
    }
    errno = saved;
}

void meta_lock::note_failure(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case ENOMEM:
    case ENOLCK:
        resource_error_ = error;
        break;
    default:
        break;
    }
}

meta_lock::~meta_lock() {
    innermost = outer_;
    if (converted_ != nullptr) {
        take(converted_->fd_, inode_, false);
        converted_->exclusive_ = false;
    }
    if (fd_ >= 0) o_close(fd_); // closing the description releases the lock
}

bool lock_usable(uid_t owner) {
    static uid_t known[8];
    static bool usable[8];
    static int count = 0;
    for (int i = 0; i < count; ++i)
        if (known[i] == owner) return usable[i];
    // Only looked at, never made: a lock file missing is made by the first
    // lock. Only an entry that is not the owner's makes the lock unusable; a
    // directory that is missing or cannot be written is not this test's
    // business (storing the meta file reports it).
    int saved = errno;
    path_buffer path;
    lock_path(path.chars(), path.size, owner);
    struct stat st;
    bool present = o_lstat(path.chars(), &st) == 0;
    bool ok = !present || trusted_lock(st, owner);
    if (!ok)
        report_once(owner, "no usable lock file (another user's entry?); files of its user are "
                           "left unprotected:");
    errno = saved;
    if (present && count < 8) {
        known[count] = owner;
        usable[count++] = ok;
    }
    return ok;
}

void set_lock_wait_ms(long ms) {
    wait_ms = ms;
}

void set_no_wait_for_others(bool on) {
    no_wait_for_others = on;
}

} // namespace varnostil
