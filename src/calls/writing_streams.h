// The streams that may hold bytes not yet flushed into a protected file: those
// opened for writing through the stream doors, and the standard output and
// error while they write to one. As the library unloads, they are flushed
// before the records are stored; no other stream is touched (flushing every
// stream would wait on one that another thread holds, a read of standard
// input among them). Called under the library lock.
#pragma once

#include <cstdio>

namespace varnostil {

void note_writing_stream(FILE *stream);
void forget_stream(FILE *stream);
// Every stream was closed at once (fcloseall).
void forget_all_streams();
// Flushes every noted stream.
void flush_writing_streams();

} // namespace varnostil
