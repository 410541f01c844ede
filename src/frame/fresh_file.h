// Files of the library's own in the metadata directory (the temporary file of
// a store) are always created afresh: whatever is found at the name (left by
// an earlier process with the same number, or a link put there to lead the
// write into another file) is removed, never opened or written through.
#pragma once

#include <sys/types.h>

namespace varnostil {

// Creates the file at path for writing with the given permission bits (less
// the umask): a descriptor, or -1.
int create_fresh(const char *path, mode_t mode);

} // namespace varnostil
