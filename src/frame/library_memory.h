// The memory of the library's records, tables and working area, taken from the
// kernel by the library itself rather than from the C library's allocator.
//
// A host may call write or open from a signal handler that interrupted its own
// malloc; the C library's allocator then holds a lock of its own that the
// handler would wait for forever, as would a fork made in such a handler. The
// library's memory takes no lock but a short one of its own, held only by
// calls that allocate (so never by an interrupted host), and asks the kernel
// for more with mmap, which is safe anywhere.
//
// Small requests come from size classes of 64 bytes to 64 KiB, carved from
// regions of 1 MiB and kept on free lists when given back; larger ones are
// mappings of their own, grown and shrunk in place with mremap.
#pragma once

#include <cstddef>

namespace varnostil {

// bytes of zeroed memory, aligned to 64 bytes; nullptr when the kernel gives
// no more.
void *memory_take(size_t bytes);

// Gives back memory from memory_take or memory_resize (nullptr: nothing).
void memory_give_back(void *memory);

// memory (nullptr: none yet) made at least bytes long: what it held is kept up
// to the smaller of the two lengths, and what lies beyond its old length is
// zero. nullptr when no memory can be had; memory is then still the caller's.
void *memory_resize(void *memory, size_t bytes);

// A copy of text in the library's memory; nullptr as memory_take.
char *memory_copy_text(const char *text);

// How many bytes memory offers (at least what was asked for).
size_t memory_capacity(const void *memory);

// In the child of a fork: the lock another thread held at the fork is free.
void memory_after_fork_child();

} // namespace varnostil
