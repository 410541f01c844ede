#include "frame/descriptor_table.h"

#include <cstdlib>
#include <cstring>

#include "frame/fatal.h"
#include "frame/library_memory.h"

namespace varnostil {

namespace {

// Records by descriptor number.
open_file **fd_table = nullptr;
size_t fd_table_size = 0;

void grow_fd_table(size_t fd) {
    // Doubles from 64 until fd fits as an index: 64 itself needs 128, and 200 needs 256.
    size_t size = fd_table_size == 0 ? 64 : fd_table_size;
    while (size <= fd)
        size *= 2;
    // The new entries are zero.
    auto *table = static_cast<open_file **>(memory_resize(fd_table, size * sizeof *fd_table));
    if (table == nullptr) out_of_memory("attach_descriptor");
    fd_table = table;
    fd_table_size = size;
}

} // namespace

open_file *get_open_file(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= fd_table_size) return nullptr;
    return fd_table[fd];
}

int descriptor_limit() {
    // One past the highest number the table can hold now, not a count of open descriptors.
    return static_cast<int>(fd_table_size);
}

void attach_descriptor(open_file *record, int fd) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= fd_table_size) grow_fd_table(static_cast<size_t>(fd));
    fd_table[fd] = record;
    record->take_reference();
    record->fd = fd;
}

open_file *detach_descriptor(int fd) {
    open_file *record = get_open_file(fd);
    if (record == nullptr) return nullptr;
    fd_table[fd] = nullptr;
    bool left = !record->drop_reference();
    if (record->fd == fd) {
        record->fd = -1;
        for (size_t other = 0; other < fd_table_size && left; ++other)
            if (fd_table[other] == record) {
                record->fd = static_cast<int>(other);
                break;
            }
    }
    return record;
}

void forget_descriptors_of(const open_file *record) {
    if (record->refs() <= 0) return;
    for (size_t fd = 0; fd < fd_table_size; ++fd)
        if (fd_table[fd] == record) fd_table[fd] = nullptr;
}

} // namespace varnostil
