// The check of a read: every block that the bytes a read returned touch is
// compared with its slot before the host sees them.
#pragma once

#include <sys/types.h>

#include "blocks/block_io.h"
#include "frame/open_file.h"

namespace varnostil {

// buffer holds the n bytes that the host's read returned from position. Each
// block they touch is hashed from its own block boundary: from buffer where it
// holds the whole block, otherwise read from the file. One damaged whole block
// is rebuilt when the rebuild proves itself (buffer then receives the rebuilt
// bytes). Returns false on damage that cannot be repaired.
[[nodiscard]] bool check_read(open_file *record, block_io &io, off_t position,
                              unsigned char *buffer, size_t n);

} // namespace varnostil
