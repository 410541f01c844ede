// Serializes the work of several processes on one file's metadata: an
// open-file-description lock on one byte, at the inode number, of the lock
// file of the file's owner, ".lock.UID" in the metadata directory (UID in
// decimal). Shared while writes are named and while a file is checked;
// exclusive while the meta file is stored.
//
// The lock file is the owner's, mode 0600: only the owner's processes and
// root's (the only ones that keep records for the owner's files) can open it,
// so no other user can hold a lock anyone waits for. Only a trusted file is
// used (see meta_trust.h); it is made by the owner's processes, or by root and
// given to the owner. Where there is no usable lock file (another user's
// entry stands at the name), the owner's files are not taken under protection
// (see lock_usable). A wait is bounded: a lock not granted within the bound
// (the holder is stopped, or checks a very large file) is given up with a
// warning, and the work goes on without it.
#pragma once

#include <sys/types.h>

namespace varnostil {

class meta_lock {
  public:
    meta_lock(uid_t owner, ino_t inode, bool exclusive);
    ~meta_lock();
    meta_lock(const meta_lock &) = delete;
    meta_lock &operator=(const meta_lock &) = delete;
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

// Whether the owner's files can be protected here: the owner's lock file is
// usable (made when missing, where this process may make it). The answer is
// kept for the process; an unusable lock is reported once on the standard
// error stream.
bool lock_usable(uid_t owner);

// How long a lock is waited for, in milliseconds (tests shorten it).
void set_lock_wait_ms(long ms);

} // namespace varnostil
