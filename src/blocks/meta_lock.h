// Serializes the work of several processes on one file's metadata: an
// open-file-description lock on one byte, at the inode number, of the file
// ".lock" in the metadata directory. Shared while writes are named and while a
// file is checked; exclusive while the meta file is stored. A missing or
// unwritable metadata directory leaves the work unlocked.
#pragma once

#include <sys/types.h>

namespace varnostil {

class meta_lock {
  public:
    meta_lock(ino_t inode, bool exclusive);
    ~meta_lock();
    meta_lock(const meta_lock &) = delete;
    meta_lock &operator=(const meta_lock &) = delete;

    // Why the lock is not held, when the reason is a limit the host can meet
    // too (no descriptor left, no space or memory, a read-only file system):
    // that errno, else 0. Work that changes a file refuses on it.
    int resource_error() const { return resource_error_; }

  private:
    void note_failure(int error);
    int fd_ = -1;
    int resource_error_ = 0;
};

} // namespace varnostil
