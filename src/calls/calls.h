// The eight interposed calls, as the exported C entry points reach them.
#pragma once

#include <sys/types.h>

namespace varnostil {

int interposed_open(const char *path, int flags, mode_t mode);
int interposed_close(int fd);
ssize_t interposed_read(int fd, void *buffer, size_t count);
ssize_t interposed_write(int fd, const void *data, size_t length);
off_t interposed_lseek(int fd, off_t offset, int whence);
int interposed_truncate(const char *path, off_t length);
int interposed_ftruncate(int fd, off_t length);
int interposed_unlink(const char *path);

// As the process ends normally: the host's buffered output is flushed and every
// record still open is stored.
void interposed_unload();

} // namespace varnostil
