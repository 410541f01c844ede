// Writes made from a signal handler that interrupted the library's own work on
// the same thread. Such a call cannot wait for the library lock (its thread
// holds it) and must not touch the records (they may be half changed), so it
// goes straight to the C library; its blocks are noted here and taken in by
// the next locked work, so that the write is never taken for damage later.
#pragma once

#include <sys/types.h>

namespace varnostil {

// Notes that the real write of written bytes (> 0) through fd just went by
// unaccounted. Async-signal-safe: system calls and atomics only.
void note_handler_write(int fd, ssize_t written);

// The same for a write whose bytes landed at position (a positioned or vectored
// write, a copy into the file): position -1 when not known (the whole file).
void note_handler_write_at(int fd, off_t position, ssize_t written);

// Takes every noted write into its file's record (under the library lock):
// the blocks are named, take their digests from the file as it is, and the
// parity is recomputed at the next store. A file without a record loses its
// meta file, which can no longer describe it.
void take_in_handler_writes();

} // namespace varnostil
