// A library whose load-time constructor makes file calls. A host linked with
// it has the loader run this constructor before that of a library preloaded
// ahead of it, so the calls can arrive before that library has started.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// A plain array: it is there before any constructor runs.
char early_report[128];

namespace {

__attribute__((constructor)) void make_calls_at_load() {
    const char *path = getenv("EARLY_FILE");
    if (path == nullptr) {
        snprintf(early_report, sizeof early_report, "no EARLY_FILE");
        return;
    }
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        close(fd) != 0) {
        snprintf(early_report, sizeof early_report, "write failed: %s", strerror(errno));
        return;
    }
    fd = open(path, O_RDONLY);
    std::string back(data.size() + 1, '\0');
    ssize_t n = fd < 0 ? -1 : read(fd, back.data(), back.size());
    if (fd < 0 || close(fd) != 0 || n != static_cast<ssize_t>(data.size()) ||
        back.compare(0, data.size(), data) != 0) {
        snprintf(early_report, sizeof early_report, "read back failed");
        return;
    }
    snprintf(early_report, sizeof early_report, "constructor wrote and read back 10000 bytes");
}

} // namespace
