#include "frame/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "frame/real_calls.h"

namespace varnostil {

namespace {

volatile bool fatal_started = false;

// The report must get out even when the real-call table is not filled yet
// (a failure at start-up) or stdio is in a bad state, so it goes to the kernel
// directly when the table has no write.
void write_all_stderr(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = o_write != nullptr ? o_write(2, text, length)
                                       : static_cast<ssize_t>(syscall(SYS_write, 2, text, length));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

} // namespace

void write_stderr(const char *text) {
    write_all_stderr(text, strlen(text));
}

void error(const char *message) {
    fatal_started = true;
    char line[512];
    int n = snprintf(line, sizeof line, "Error: %s\n", message);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    write_all_stderr(line, static_cast<size_t>(n));
    exit(1);
}

void out_of_memory(const char *function) {
    char message[128];
    snprintf(message, sizeof message, "%s: out of memory", function);
    error(message);
}

bool fatal_in_progress() {
    return fatal_started;
}

} // namespace varnostil
