// A host with an allocator of its own that maps its arena with mmap on first
// use while it holds its own lock, as jemalloc and tcmalloc do. A library
// whose mmap allocates (or starts something that does) re-enters it there:
// the host then reports the re-entry and ends with status 3 instead of
// hanging. Then it writes, reads back and closes a file.
//
//   host_mapping_allocator FILE
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t arena_size = 64 << 20;
char *arena = nullptr;
size_t used = 0;
std::atomic<bool> locked{false};

void reentered() {
    const char text[] = "allocator re-entered while it held its lock\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

void *take(size_t size, size_t alignment) {
    if (locked.exchange(true)) reentered();
    if (arena == nullptr) {
        void *p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) _exit(4);
        arena = static_cast<char *>(p);
    }
    // A header before each piece keeps its size for realloc.
    size_t at = (used + sizeof(size_t) + alignment - 1) & ~(alignment - 1);
    if (at + size > arena_size) {
        locked = false;
        errno = ENOMEM;
        return nullptr;
    }
    used = at + size;
    reinterpret_cast<size_t *>(arena + at)[-1] = size;
    locked = false;
    return arena + at;
}

size_t size_of(void *p) {
    return static_cast<size_t *>(p)[-1];
}

} // namespace

extern "C" {
void *malloc(size_t size) {
    return take(size, 16);
}
void free(void *) {}
void *calloc(size_t n, size_t size) {
    return take(n * size, 16); // the arena is fresh, zero memory
}
void *realloc(void *old, size_t size) {
    void *p = take(size, 16);
    if (p != nullptr && old != nullptr) memcpy(p, old, size_of(old) < size ? size_of(old) : size);
    return p;
}
void *memalign(size_t alignment, size_t size) {
    return take(size, alignment < 16 ? 16 : alignment);
}
void *aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    *out = memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
size_t malloc_usable_size(void *p) {
    return p != nullptr ? size_of(p) : 0;
}
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    char block[5000];
    memset(block, 'm', sizeof block);
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return 1;
    char back[5000];
    if (pread(fd, back, sizeof back, 0) != static_cast<ssize_t>(sizeof back)) return 1;
    if (memcmp(block, back, sizeof block) != 0) return 1;
    return close(fd) == 0 ? 0 : 1;
}
