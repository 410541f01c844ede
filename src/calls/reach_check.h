// Streams and maps read a file where the library never sees the reads: the C
// library's stream buffer is filled inside it, a map by page faults. So a
// stream or map that can read bytes damaged beyond repair is not made at all,
// as a read of those bytes would fail: the call fails with EIO.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "frame/open_file.h"

namespace varnostil {

// Whether bytes [from, from + length) of record's file (as far as the file
// reaches) hold a block damaged beyond repair. Only a record the check found
// damaged beyond repair is scanned; the blocks of any other were checked (and
// one damaged block rebuilt) when the file was opened. fd: a descriptor of
// the file, or -1.
[[nodiscard]] bool reach_holds_damage(open_file *record, int fd, off_t from, off_t length);

// The blocks that bytes [position, position + length) of the file touch (as
// far as the file reaches) are checked, as a read of them would be, before a
// call has the kernel read them where the library does not see it (a copy's
// source, an asynchronous read): one damaged block is rebuilt. False on
// damage beyond repair. st: fd's status, just taken. A file the library does
// not protect (record nullptr) passes.
[[nodiscard]] bool check_reach(open_file *record, int fd, const struct stat &st, off_t position,
                               size_t length);

} // namespace varnostil
