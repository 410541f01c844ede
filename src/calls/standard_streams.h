// What the full library does for the C library's streams beyond the stream
// calls themselves (see stream_doors.cpp): the standard output and error,
// which write through descriptors 1 and 2 whatever they refer to, and the
// buffers still unflushed when the library unloads.
#pragma once

#include "frame/open_file.h"

namespace varnostil {

// Descriptor fd was just mapped to record: when it is the standard output or
// error, open for writing, any block of the file may change unseen (from the
// end on, when it appends).
void descriptor_mapped(open_file *record, int fd);

// As the library loads: an inherited standard output or error that is a
// protected file is taken under protection before anything is written, and
// a standard input that is one before anything is read.
void take_standard_streams();

// As the library unloads, before the records are stored: every stream's
// buffer reaches its file (the C library flushes them only after every
// library has unloaded).
void flush_streams_before_unload();

} // namespace varnostil
