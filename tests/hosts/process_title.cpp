// A host that sets its process title as servers do (PostgreSQL, Redis): the
// environment is copied to new strings, environ points at the copy, and the
// original argument and environment area is written over with the title.
// Then it writes a file, and writes it once more after the environment
// variable itself was changed.
//
//   host_process_title FILE
#include <cstdlib>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char **environ;

namespace {

bool write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    return close(fd) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    char *path = strdup(argv[1]);
    // The area runs from argv[0] to the end of the last environment string.
    char *start = argv[0];
    char *end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
    size_t count = 0;
    while (environ[count] != nullptr)
        ++count;
    char **copy = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    for (size_t i = 0; i < count; ++i) {
        copy[i] = strdup(environ[i]);
        if (environ[i] + strlen(environ[i]) + 1 > end) end = environ[i] + strlen(environ[i]) + 1;
    }
    environ = copy;
    memset(start, 0, static_cast<size_t>(end - start));
    strcpy(start, "title: server");
    if (!write_file(path, "the first file\n")) return 1;
    setenv("VARNOSTIL_HOME", "/nonexistent-vnsrv", 1);
    std::string second = std::string(path) + ".2";
    if (!write_file(second.c_str(), "the second file\n")) return 1;
    return 0;
}
