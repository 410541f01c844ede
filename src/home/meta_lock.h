// Serializes the work of several processes on one file's metadata: an
// open-file-description lock on one byte, at the inode number, of the lock
// file of the file's owner, ".lock.UID" in the metadata directory (UID in
// decimal). Shared while writes are named and while reads ask what others
// stored; exclusive while a file not found in step with its meta file is
// checked at open, and while the meta file is stored. A missing or unwritable metadata
// directory leaves the work unlocked (the store reports it).
//
// The lock file is the owner's, mode 0600: only the owner's processes and
// root's (the only ones that keep home files for the owner's files) can open it,
// so no other user can hold a lock anyone waits for. Only a trusted file is
// used (see meta_trust.h); it is made by the owner's processes, or by root and
// given to the owner. Where another user's entry stands at the name, the
// owner's files are not taken under protection (see lock_usable). A wait is
// bounded: a lock not granted within the bound (the holder is stopped, or
// checks a very large file) is given up with a warning, and the work goes on
// without it.
//
// Root working on another user's file waits for that user's lock a moment
// only (50 ms, and not at all while that user's last lock it asked for was
// not granted): the holder is that user's own process, which may hold it for
// as long as it likes. A lock not granted then is busy, and the work that
// needs it is not done: nothing is stored or rewritten under it (store_meta
// and the rewrite of an intent log refuse), no block is rebuilt, a write
// is made as a process of another user makes it (the meta file goes first),
// and checks read the owner's home files without it, as other users' processes
// always do.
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
    meta_lock(uid_t owner, ino_t inode, bool exclusive);
    ~meta_lock();
    meta_lock(const meta_lock &) = delete;
    meta_lock &operator=(const meta_lock &) = delete;

    ino_t inode() const { return inode_; }
    bool exclusive() const { return exclusive_; }

    // Another user's lock was not granted within the wait allowed (see
    // above and set_no_wait_for_others): another process holds it, and
    // nothing may be stored or rebuilt under this lock.
    bool busy() const { return busy_; }

    // Why the lock is not held, when the reason is a limit the host can meet
    // too (no descriptor left, no space or memory, a read-only file system):
    // that errno, else 0. Work that changes a file refuses on it.
    int resource_error() const { return resource_error_; }

  private:
    void note_failure(int error);
    int resource_error_ = 0;
    bool busy_ = false;
    uid_t owner_;
    ino_t inode_;
    bool exclusive_;
    int fd_ = -1;
    meta_lock *outer_;               // the lock held before this one (any inode)
    meta_lock *converted_ = nullptr; // the held lock of this inode this one made exclusive
};

// Whether the owner's files can be protected here: nothing but the owner's
// own lock file stands at its name (it is only looked at; a missing one is
// made by the first lock). The answer is kept for the process; an unusable
// lock is reported once on the standard error stream.
bool lock_usable(uid_t owner);

// The path of the owner's lock file.
void lock_path(char *out, size_t size, uid_t owner);

// Opens the owner's lock file (read and write, close-on-exec), making it
// where this process may: the owner's own processes, and root's (which gives
// it to the owner). Another user's entry at the name, a link or a directory
// there: -1 with errno EPERM; -1 with the open's errno otherwise.
int open_lock_file(uid_t owner);

// How long a lock is waited for, in milliseconds (tests shorten it).
void set_lock_wait_ms(long ms);

// For the command: root, working on the files of another user, does not wait
// for their locks at all. Only that user's processes and root's can hold
// them, so a wait would be that user's to make as long as they like; a lock
// not granted at once leaves the lock busy (meta_lock::busy), and the work on
// the file is skipped.
void set_no_wait_for_others(bool on);

} // namespace varnostil
