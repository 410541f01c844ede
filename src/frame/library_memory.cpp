#include "frame/library_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VARNOSTIL_MEMORY_FROM_LIBC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOSTIL_MEMORY_FROM_LIBC 1
#endif
#endif

namespace varnostil {

namespace {

// Every piece of memory handed out follows a header of 64 bytes, which keeps
// the piece aligned to 64 and says where it came from.
struct header {
    size_t capacity; // bytes the piece offers
    size_t mapped;   // a mapping of its own: its length, header included; else 0
    uint32_t size_class;
    uint32_t mark;
};
constexpr size_t header_bytes = 64;
static_assert(sizeof(header) <= header_bytes);
constexpr uint32_t piece_mark = 0x766d656d;

constexpr size_t smallest_piece = 64;
constexpr int class_count = 11; // 64 bytes to 64 KiB
constexpr size_t largest_piece = smallest_piece << (class_count - 1);
constexpr size_t region_bytes = size_t{1} << 20;
constexpr size_t page_bytes = 4096;
// Beyond this, a length with its header and rounding would wrap around.
constexpr size_t most_bytes = SIZE_MAX / 2;

header *header_of(const void *memory) {
    return reinterpret_cast<header *>(
        const_cast<unsigned char *>(static_cast<const unsigned char *>(memory) - header_bytes));
}

unsigned char *piece_of(header *h) {
    return reinterpret_cast<unsigned char *>(h) + header_bytes;
}

#if !VARNOSTIL_MEMORY_FROM_LIBC

size_t page_rounded(size_t bytes) {
    return (bytes + page_bytes - 1) & ~(page_bytes - 1);
}

// A free piece of a class keeps the next free piece of its class.
struct free_piece {
    free_piece *next;
};

free_piece *free_lists[class_count];
unsigned char *region_next = nullptr;
unsigned char *region_end = nullptr;

// Held only while a list or the current region changes; the kernel is asked
// for memory outside it.
std::atomic_flag busy = ATOMIC_FLAG_INIT;

class held_lock {
  public:
    held_lock() {
        for (int spins = 0; busy.test_and_set(std::memory_order_acquire); ++spins)
            if (spins > 64) sched_yield();
    }
    ~held_lock() { busy.clear(std::memory_order_release); }
    held_lock(const held_lock &) = delete;
    held_lock &operator=(const held_lock &) = delete;
};

int class_for(size_t bytes) {
    int c = 0;
    for (size_t size = smallest_piece; size < bytes; size <<= 1)
        ++c;
    return c;
}

// The kernel is asked directly: memory may be wanted before the library has
// found the C library's calls, and a host's own mmap must not see the
// library's.
void *new_mapping(size_t length) {
    long map = syscall(SYS_mmap, nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return map == -1 ? nullptr : reinterpret_cast<void *>(map);
}

void *remapped(void *address, size_t length, size_t new_length) {
    long map = syscall(SYS_mremap, address, length, new_length, MREMAP_MAYMOVE);
    return map == -1 ? nullptr : reinterpret_cast<void *>(map);
}

void *take_mapped(size_t bytes) {
    if (bytes > most_bytes) return nullptr;
    size_t length = page_rounded(header_bytes + bytes);
    auto *h = static_cast<header *>(new_mapping(length));
    if (h == nullptr) return nullptr;
    h->capacity = length - header_bytes;
    h->mapped = length;
    h->size_class = class_count;
    h->mark = piece_mark;
    return piece_of(h); // fresh anonymous memory is zero
}

// A piece of class c, not yet zeroed: from its free list, else carved from the
// current region (a new one when it has no room left; the rest of the old one
// stays unused).
header *take_from_class(int c) {
    size_t size = header_bytes + (smallest_piece << c);
    {
        held_lock lock;
        if (free_piece *f = free_lists[c]; f != nullptr) {
            free_lists[c] = f->next;
            return header_of(f);
        }
        if (static_cast<size_t>(region_end - region_next) >= size) {
            auto *h = reinterpret_cast<header *>(region_next);
            region_next += size;
            return h;
        }
    }
    auto *region = static_cast<unsigned char *>(new_mapping(region_bytes));
    if (region == nullptr) return nullptr;
    held_lock lock;
    // Another caller may have made a region meanwhile: the newer one serves.
    region_next = region + size;
    region_end = region + region_bytes;
    return reinterpret_cast<header *>(region);
}

#endif

} // namespace

#if VARNOSTIL_MEMORY_FROM_LIBC

// Under the address sanitizer the C library's allocator serves, so that the
// sanitizer sees every piece; the header is kept for the capacity.
void *memory_take(size_t bytes) {
    if (bytes > most_bytes) return nullptr;
    size_t capacity = bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
    auto *h = static_cast<header *>(aligned_alloc(header_bytes, header_bytes + capacity));
    if (h == nullptr) return nullptr;
    memset(h, 0, header_bytes + capacity);
    h->capacity = capacity;
    h->mark = piece_mark;
    return piece_of(h);
}

void memory_give_back(void *memory) {
    if (memory != nullptr) free(header_of(memory));
}

#else

void *memory_take(size_t bytes) {
    if (bytes > largest_piece) return take_mapped(bytes);
    int c = class_for(bytes == 0 ? 1 : bytes);
    header *h = take_from_class(c);
    if (h == nullptr) return nullptr;
    h->capacity = smallest_piece << c;
    h->mapped = 0;
    h->size_class = static_cast<uint32_t>(c);
    h->mark = piece_mark;
    memset(piece_of(h), 0, h->capacity);
    return piece_of(h);
}

void memory_give_back(void *memory) {
    if (memory == nullptr) return;
    header *h = header_of(memory);
    if (h->mapped != 0) {
        syscall(SYS_munmap, h, h->mapped);
        return;
    }
    auto *f = static_cast<free_piece *>(memory);
    held_lock lock;
    f->next = free_lists[h->size_class];
    free_lists[h->size_class] = f;
}

#endif

size_t memory_capacity(const void *memory) {
    return memory == nullptr ? 0 : header_of(memory)->capacity;
}

void *memory_resize(void *memory, size_t bytes) {
    if (memory == nullptr) return memory_take(bytes);
    header *h = header_of(memory);
#if !VARNOSTIL_MEMORY_FROM_LIBC
    if (h->mapped != 0 && bytes > largest_piece && bytes <= most_bytes) {
        // A mapping of its own stays one: remapped to the new length, which
        // keeps its pages and adds zero ones.
        size_t length = page_rounded(header_bytes + bytes);
        if (length != h->mapped) {
            void *moved = remapped(h, h->mapped, length);
            if (moved == nullptr) return nullptr;
            h = static_cast<header *>(moved);
            h->capacity = length - header_bytes;
            h->mapped = length;
        }
        // The last page may hold bytes of a longer past: growing again must
        // find zeros there.
        memset(piece_of(h) + bytes, 0, h->capacity - bytes);
        return piece_of(h);
    }
#endif
    if (bytes <= h->capacity && bytes > h->capacity / 4) {
        // Kept where it is; what lies beyond the new length is cleared, so that
        // growing again later finds zeros there.
        memset(static_cast<unsigned char *>(memory) + bytes, 0, h->capacity - bytes);
        return memory;
    }
    void *moved = memory_take(bytes);
    if (moved == nullptr) return nullptr;
    memcpy(moved, memory, bytes < h->capacity ? bytes : h->capacity);
    memory_give_back(memory);
    return moved;
}

char *memory_copy_text(const char *text) {
    size_t length = strlen(text) + 1;
    auto *copy = static_cast<char *>(memory_take(length));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

void memory_after_fork_child() {
#if !VARNOSTIL_MEMORY_FROM_LIBC
    busy.clear(std::memory_order_release);
#endif
}

} // namespace varnostil
