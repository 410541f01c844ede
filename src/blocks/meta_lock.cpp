#include "blocks/meta_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

// The locks this process holds, innermost first (all taken and let go under
// the library lock, in stack order).
meta_lock *innermost = nullptr;

bool set_lock(int fd, ino_t inode, bool exclusive) {
    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // One byte per inode number; the offset must stay within off_t.
    lock.l_start = static_cast<off_t>(inode & 0x3fffffffffffffffULL);
    lock.l_len = 1;
    int result;
    while ((result = o_fcntl(fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

int open_lock_file() {
    path_buffer path;
    snprintf(path.chars(), path.size, "%s/.lock", home_dir);
    int fd = o_open_2(path.chars(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Every user of the directory must be able to take the lock, whatever
        // the umask of the process that happens to make the file.
        fd = o_open_3(path.chars(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            o_fchmod(fd, 0666);
        else if (errno == EEXIST)
            fd = o_open_2(path.chars(), O_RDWR | O_CLOEXEC);
    }
    return fd;
}

} // namespace

meta_lock::meta_lock(ino_t inode, bool exclusive)
    : inode_(inode), exclusive_(exclusive), outer_(innermost) {
    innermost = this;
    for (meta_lock *held = outer_; held != nullptr; held = held->outer_) {
        if (held->inode_ != inode || held->fd_ < 0) continue;
        if (exclusive && !held->exclusive_) {
            // Made exclusive on the held description itself.
            set_lock(held->fd_, inode, true);
            held->exclusive_ = true;
            converted_ = held;
        }
        exclusive_ = held->exclusive_;
        return;
    }
    fd_ = open_lock_file();
    if (fd_ < 0)
        note_failure(errno);
    else if (!set_lock(fd_, inode, exclusive))
        note_failure(errno);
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
        set_lock(converted_->fd_, inode_, false);
        converted_->exclusive_ = false;
    }
    if (fd_ >= 0) o_close(fd_); // closing the description releases the lock
}

} // namespace varnostil
