#include "calls/writing_streams.h"

#include "frame/real_calls.h"

namespace varnostil {

namespace {

// A stream noted beyond the table's room makes the flush at unload one of
// every stream, as the C library's own at exit.
constexpr int most_streams = 128;
FILE *streams[most_streams];
int stream_count = 0;
bool overflowed = false;

} // namespace

void note_writing_stream(FILE *stream) {
    for (int i = 0; i < stream_count; ++i)
        if (streams[i] == stream) return;
    if (stream_count == most_streams) {
        overflowed = true;
        return;
    }
    streams[stream_count++] = stream;
}

void forget_stream(FILE *stream) {
    for (int i = 0; i < stream_count; ++i)
        if (streams[i] == stream) {
            streams[i] = streams[--stream_count];
            return;
        }
}

void forget_all_streams() {
    stream_count = 0;
    overflowed = false;
}

void flush_writing_streams() {
    if (overflowed) {
        o_fflush(nullptr);
        return;
    }
    for (int i = 0; i < stream_count; ++i)
        o_fflush(streams[i]);
}

} // namespace varnostil
