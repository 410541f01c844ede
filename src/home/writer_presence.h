// Whether the writer of an intent entry is still at work, seen from every
// client of a shared file system. An entry names its process by id and start
// time, and only the machine the process runs on can judge those. So a writer
// also holds, for as long as it runs, an open-file-description lock on one
// byte of the lock file of its files' owner (".lock.UID", see meta_lock.h),
// above the bytes of the inode locks, and writes that byte's number (its
// presence slot) into each entry it makes. File systems that keep locks on
// their server (GlusterFS, NFS through lockd or v4, CephFS) show the lock to
// every client, and let it go when the process ends or its client is gone:
// an entry whose byte is free is an ended writer's, on whatever machine it
// ran. Entries without a slot (earlier builds', or a file system that keeps
// no locks) are judged by their process id on this machine alone.
//
// Only the owner's processes and root's can open the lock file, so no other
// user can hold a slot and keep a writer "alive" over damage.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace varnostil {

// The lock file's first presence byte: the inode locks take bytes below
// 2^62 (the inode number's low 62 bits).
constexpr off_t presence_base = off_t{1} << 62;

// This process's presence slot in the owner's lock file, taken at the first
// call and held until the process ends (taken again, at the same number
// where it is free, in a child after fork and where the host closed the
// descriptor or put another file at its number): 1 to 2^31 - 1, or 0 where
// no lock can be held there (no usable lock file, a file system without
// locks). Called under the library lock.
uint32_t presence_slot(uid_t owner);

// The host needs every descriptor it can have: the slots' descriptors are
// closed, and this process holds no slot from now on (its entries, those
// made and those to come, are judged by its process id alone, as an earlier
// build's). True when one was closed.
bool give_up_presence();

// Whether fd is one of the descriptors that hold this process's slots (the
// host never had it: closing it is answered as for a descriptor that is not
// open).
bool presence_descriptor(int fd);

// Asks about the slots of one owner's lock file, through a description of its
// own (a probe through the holder's own description would see no conflict),
// opened at the first question and closed with the probe.
class presence_probe {
  public:
    explicit presence_probe(uid_t owner) : owner_(owner) {}
    ~presence_probe();
    presence_probe(const presence_probe &) = delete;
    presence_probe &operator=(const presence_probe &) = delete;

    enum class answer { held, free, unknown };
    // Whether some process holds slot (1 or more); unknown where the lock
    // file cannot be opened or the file system answers no lock question.
    answer ask(uint32_t slot);

  private:
    uid_t owner_;
    int fd_ = -1;
    bool tried_ = false;
};

} // namespace varnostil
