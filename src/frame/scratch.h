// Working memory of the library's calls: block buffers, path buffers and the
// arrays of a pass live here rather than on the stack, so that no frame of the
// library is large (a host may call on a small thread stack, or from a signal
// handler on an alternate one).
//
// One area serves the process: all of the library's work runs under the
// library lock, so one caller uses it at a time. Space is taken and given back
// in stack order (a scratch object gives back what it took when it goes out of
// scope), so nested work (a rebuild inside a read's check) takes space above
// its caller's. The area grows in chunks that are kept once made: after the
// first calls, taking space allocates nothing.
#pragma once

#include <cstddef>

#include "frame/limits.h"

namespace varnostil {

class scratch {
  public:
    // bytes of working memory, aligned to 64 bytes, contents undefined. Ends
    // the process with "scratch: out of memory" when no memory can be had.
    explicit scratch(size_t bytes);
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    unsigned char *bytes() const { return data_; }
    char *chars() const { return reinterpret_cast<char *>(data_); }
    template <typename T> T *as() const { return reinterpret_cast<T *>(data_); }

  private:
    unsigned char *data_;
    void *chunk_;     // the chunk the space came from
    size_t previous_; // that chunk's top before
};

// A path buffer of the library's own (meta_path_size bytes and a suffix).
class path_buffer : public scratch {
  public:
    path_buffer() : scratch(suffixed_path_size) {}
    static constexpr size_t size = suffixed_path_size;
};

// One block's worth of bytes.
class block_buffer : public scratch {
  public:
    block_buffer() : scratch(block_size) {}
};

} // namespace varnostil
