// The library's descriptors and the host's: descriptors the library keeps
// between calls sit above the range the host gets next, and a few are kept in
// reserve, so that the bookkeeping of a write or an exit (a lock, an intent
// log, a store's temporary file, an event line) finds a descriptor even when
// the host has taken every other one.
#pragma once

#include <sys/types.h>

namespace varnostil {

// Where the library's kept descriptors go: from this number up, below the
// soft limit (for a limit of 1024 or more, 992; below that, the upper part).
int high_descriptor_floor();

// A close-on-exec copy of fd at or above the floor (fd stays open); -1 when
// no number there is free.
int copy_above_host(int fd);

// Whether fd is one of the reserve's (the host never had it: closing it is
// answered as for a descriptor that is not open).
bool reserve_descriptor(int fd);

// Opens path for the library's own work (flags as open takes them, mode where
// it creates): where the process has no descriptor left, one of the reserve
// is given up for it. Every open of the library's own goes through here.
int own_open(const char *path, int flags, mode_t mode = 0);
// The same relative to directory dirfd (or AT_FDCWD), as openat takes it.
int own_openat(int dirfd, const char *path, int flags, mode_t mode = 0);

// The host uses descriptor fd (a number a call was given or returned): once
// the host reaches half way to the floor, the reserve is held from then on.
// A host with few descriptors never needs it, and never sees it.
void note_host_descriptor(int fd);

// For a library that does not see the calls that make most descriptors (the
// eight-name library sees open's only, not dup, pipe, socket or openat): the
// host may reach its limit unseen, so the reserve is held from the first call
// on, whatever numbers the host uses.
void hold_reserve_from_start();

// Makes the reserve whole again where descriptors are free, once it is held;
// part of the start and the end of every call's locked work. Descriptors of the reserve that the host has
// closed or taken over (dup2 onto the number) are forgotten, never closed.
void refill_reserve();

// How many descriptors the reserve holds now (for tests).
int reserve_held();

// In a child after fork: the reserve is its parent's copy, and still good.
// After exec it is gone with the close-on-exec descriptors.

} // namespace varnostil
