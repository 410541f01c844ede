// Whether the host's buffer can be read, before the library reads it. The real
// call answers a bad buffer with EFAULT; the library's own reads of it (the
// accounting of a write hashes the data before it reaches the file) must not
// end the host with a fault instead.
#pragma once

#include <cstddef>

namespace varnostil {

// How many bytes from data on can be read, up to length: length when all can
// (or when the kernel will not say), less when the buffer runs into memory
// the process may not read.
size_t readable_prefix(const void *data, size_t length);

} // namespace varnostil
