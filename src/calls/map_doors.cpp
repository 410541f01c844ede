// Memory maps: mmap, mmap64 and munmap. Stores through a shared map of a file
// open for writing reach the file without any call the library sees, at any
// moment until the map goes: the mapped range is expected to change unseen
// (see unseen_writes.h), and the map keeps a descriptor of its own on the
// file, so that the record lives (and is stored, taking the range in from the
// file) until the map is unmapped, whenever the host closes its descriptors.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "calls/door_export.h"
#include "calls/door_support.h"
#include "calls/file_state.h"
#include "calls/reach_check.h"
#include "calls/unseen_writes.h"
#include "frame/call_scope.h"
#include "frame/descriptor_table.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace {

using namespace varnostil;

// A shared map of a protected file that can write, and the descriptor it keeps.
struct kept_map {
    uintptr_t start;
    size_t length;
    int fd;
    open_file *record;
};

constexpr int most_kept = 64;
kept_map kept[most_kept];
int kept_count = 0;

// Kept descriptors are numbered high, out of the way of the numbers a host
// picks for itself (shells move their own to 10 and 255).
constexpr int kept_floor = 900;

bool writes_back(int flags) {
    return (flags & MAP_SHARED) != 0; // MAP_SHARED_VALIDATE includes it
}

void keep(void *start, size_t length, int fd, open_file *record) {
    if (kept_count == most_kept) return;
    int own = o_fcntl(fd, F_DUPFD_CLOEXEC, kept_floor);
    if (own < 0) return;
    attach_descriptor(record, own);
    kept[kept_count++] = {reinterpret_cast<uintptr_t>(start), length, own, record};
}

// The map [start, start + length) is gone: its descriptor lets the record go
// (stored when it was the file's last), unless the host has closed or reused
// the number since.
void release(const kept_map &map) {
    if (get_open_file(map.fd) != map.record) return;
    struct stat st;
    if (!map.record->still_names(map.fd, &st)) return;
    release_before_close(map.fd);
    o_close(map.fd);
}

// Anonymous memory is nothing of the library's: an allocator maps it, maybe
// before the library started and under its own lock, so it goes to the kernel
// without starting anything (the start-up on this thread may be what asked).
void *anonymous_map(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (o_mmap != nullptr) return o_mmap(address, length, protection, flags, fd, offset);
    return reinterpret_cast<void *>(
        syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

int real_unmap(void *address, size_t length) {
    if (o_munmap != nullptr) return o_munmap(address, length);
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

void *map_file(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (fd < 0 || (flags & MAP_ANONYMOUS) != 0 || starting_on_this_thread())
        return anonymous_map(address, length, protection, flags, fd, offset);
    auto real = [&] { return o_mmap(address, length, protection, flags, fd, offset); };
    if (door_bypass() || length == 0) return real();
    call_scope scope;
    struct stat st;
    open_file *record = record_for_call(fd, &st);
    // Page faults read the file unchecked: a map that would show damage
    // beyond repair is not made, as a read of those blocks would fail.
    if (reach_holds_damage(record, fd, offset, static_cast<off_t>(length))) {
        scope.fail(EIO);
        return MAP_FAILED;
    }
    void *start = scope.pass(real);
    if (start == MAP_FAILED || !writes_back(flags)) return start;
    int access = o_fcntl(fd, F_GETFL);
    // Only a descriptor open for reading and writing can back a writable map
    // (now or after an mprotect).
    if (access < 0 || (access & O_ACCMODE) != O_RDWR) return start;
    if (record == nullptr) {
        forget_unaccounted(fd, st);
        return start;
    }
    int64_t first = offset / static_cast<off_t>(block_size);
    int64_t last = (offset + static_cast<off_t>(length) - 1) / static_cast<off_t>(block_size);
    expect_unseen_writes(record, first, last);
    keep(start, length, fd, record);
    return start;
}

} // namespace

DOOR(void *, mmap, (void *address, size_t length, int protection, int flags, int fd, off_t offset),
     (address, length, protection, flags, fd, offset)) {
    return map_file(address, length, protection, flags, fd, offset);
}

DOOR(void *, mmap64,
     (void *address, size_t length, int protection, int flags, int fd, off_t offset),
     (address, length, protection, flags, fd, offset)) {
    return map_file(address, length, protection, flags, fd, offset);
}

DOOR(int, munmap, (void *address, size_t length), (address, length)) {
    if (__atomic_load_n(&kept_count, __ATOMIC_RELAXED) == 0 || starting_on_this_thread())
        return real_unmap(address, length);
    if (door_bypass()) return o_munmap(address, length);
    call_scope scope;
    int result = scope.pass([&] { return o_munmap(address, length); });
    if (result != 0) return result;
    uintptr_t from = reinterpret_cast<uintptr_t>(address);
    for (int i = 0; i < kept_count;) {
        if (kept[i].start >= from && kept[i].start + kept[i].length <= from + length) {
            kept_map gone = kept[i];
            kept[i] = kept[--kept_count];
            release(gone);
        } else {
            ++i;
        }
    }
    return result;
}
