// A host that leaves a stream unclosed and flushed by nobody but the exit,
// while another thread waits, holding standard input's stream, for input that
// never comes: the exit must flush the stream into the file (and the library
// take it in) without waiting on standard input.
//
//   host_stream_exit FILE BYTES
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

void *wait_for_input(void *) {
    fgetc(stdin); // blocks: the pipe's writer stays open
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0 || dup2(pipe_ends[0], 0) != 0) return 1;
    pthread_t reader;
    pthread_create(&reader, nullptr, wait_for_input, nullptr);
    FILE *f = fopen(argv[1], "w");
    if (f == nullptr) return 1;
    long bytes = atol(argv[2]);
    for (long i = 0; i < bytes; ++i)
        fputc('a' + static_cast<int>(i * 7 % 26), f);
    usleep(100000); // the reader is waiting by now
    exit(0);
}
