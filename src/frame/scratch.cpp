#include "frame/scratch.h"

#include <cstdint>
#include <cstdlib>

#include "frame/fatal.h"
#include "frame/library_memory.h"

namespace varnostil {

namespace {

// Chunks of at least 1 MiB, each used from its start; a request that does not
// fit in the current chunk moves on to the next (made when missing).
struct chunk {
    chunk *next;
    chunk *previous;
    size_t capacity;
    size_t top;
    alignas(64) unsigned char data[];
};

constexpr size_t chunk_bytes = size_t{1} << 20;

chunk *first_chunk = nullptr;
chunk *current_chunk = nullptr;

size_t rounded(size_t bytes) {
    return (bytes + 63) & ~size_t{63};
}

chunk *make_chunk(size_t at_least, chunk *previous) {
    size_t capacity = at_least > chunk_bytes ? rounded(at_least) : chunk_bytes;
    auto *c = static_cast<chunk *>(memory_take(rounded(sizeof(chunk) + capacity)));
    if (c == nullptr) out_of_memory("scratch");
    c->next = nullptr;
    c->previous = previous;
    c->capacity = capacity;
    c->top = 0;
    return c;
}

} // namespace

scratch::scratch(size_t bytes) {
    bytes = rounded(bytes == 0 ? 1 : bytes);
    if (current_chunk == nullptr) first_chunk = current_chunk = make_chunk(bytes, nullptr);
    chunk *c = current_chunk;
    while (c->capacity - c->top < bytes) {
        // The next chunk is free (space is given back in stack order): one too
        // small for this request is replaced by one that fits.
        if (c->next != nullptr && c->next->capacity < bytes) {
            chunk *small = c->next;
            c->next = small->next;
            if (c->next != nullptr) c->next->previous = c;
            memory_give_back(small);
        }
        if (c->next == nullptr) {
            chunk *made = make_chunk(bytes, c);
            c->next = made;
        }
        c = c->next;
    }
    current_chunk = c;
    chunk_ = c;
    previous_ = c->top;
    data_ = c->data + c->top;
    c->top += bytes;
}

scratch::~scratch() {
    auto *c = static_cast<chunk *>(chunk_);
    c->top = previous_;
    // Back to the chunk below once this one is empty again.
    while (current_chunk != first_chunk && current_chunk->top == 0)
        current_chunk = current_chunk->previous;
}

} // namespace varnostil
