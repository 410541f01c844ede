/*
 * Creates a file exclusively, unlinking whatever already holds the name and retrying, and returns
 * -1 after a third EEXIST.
 */
#include "frame/fresh_file.h"

#include <cerrno>
#include <fcntl.h>

#include "frame/real_calls.h"

namespace varnostil {

int create_fresh(const char *path, mode_t mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = o_open_3(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        o_unlink(path);
    }
    return -1;
}

} // namespace varnostil
