// Which regular files the library takes under protection. Files of the
// kernel's pseudo file systems (/proc, /sys and their kind) report a size that
// says nothing of what a read returns, and the library's own files in the
// metadata directory change behind every process's interposed calls: neither
// can be kept by digests and parity, so both pass straight through. So do the
// files of an owner whose lock name another user has taken (see
// home/meta_lock.h). Files of
// other users pass through too, unless the process runs as root: a file's
// home files are its owner's (see home/meta_trust.h).
#pragma once

#include <sys/stat.h>

namespace varnostil {

// fd is open on a regular file, reached by path (as the host named it, or
// /proc/self/fd/N).
// st: fd's status, as just taken.
bool protectable(int fd, const char *path, const struct stat &st);

// The same for a path the library has not opened (truncate).
bool protectable_path(const char *path);

// Whether fd (st: its status) lies on one of the kernel's pseudo file systems
// (/proc, /sys and their kind), where the library protects nothing.
bool on_pseudo_file_system(int fd, const struct stat &st);

} // namespace varnostil
