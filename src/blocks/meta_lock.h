// Serializes the work of several processes on one file's metadata: an
// open-file-description lock on one byte, at the inode number, of the file
// ".lock" in the metadata directory. Shared while writes are named and while a
// file is checked; exclusive while the meta file is stored. A missing or
// unwritable metadata directory leaves the work unlocked.
//
// Functions that must run under the lock take a reference to the held lock,
// so that the compiler sees the precondition. Taking the lock of an inode
// while this process already holds it is harmless: a nested lock of the same
// or a weaker kind adds nothing, and a nested exclusive lock over a shared one
// converts the held lock (and converts it back when it goes), rather than
// waiting on itself.
#pragma once

#include <sys/types.h>

namespace varnostil {

class meta_lock {
  public:
    meta_lock(ino_t inode, bool exclusive);
    ~meta_lock();
    meta_lock(const meta_lock &) = delete;
    meta_lock &operator=(const meta_lock &) = delete;

    ino_t inode() const { return inode_; }
    bool exclusive() const { return exclusive_; }

    // Why the lock is not held, when the reason is a limit the host can meet
    // too (no descriptor left, no space or memory, a read-only file system):
    // that errno, else 0. Work that changes a file refuses on it.
    int resource_error() const { return resource_error_; }

  private:
    void note_failure(int error);
    int resource_error_ = 0;
    ino_t inode_;
    bool exclusive_;
    int fd_ = -1;
    meta_lock *outer_;               // the lock held before this one (any inode)
    meta_lock *converted_ = nullptr; // the held lock of this inode this one made exclusive
};

} // namespace varnostil
