#include "frame/open_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "frame/fatal.h"

namespace varnostil {

open_file *open_file_head = nullptr;

namespace {

// Records by descriptor number; the newest mapping of a number wins.
open_file **fd_table = nullptr;
size_t fd_table_size = 0;

void grow_fd_table(size_t fd) {
    size_t size = fd_table_size == 0 ? 64 : fd_table_size;
    while (size <= fd)
        size *= 2;
    auto *table = static_cast<open_file **>(realloc(fd_table, size * sizeof *fd_table));
    if (table == nullptr) out_of_memory("attach_descriptor");
    memset(table + fd_table_size, 0, (size - fd_table_size) * sizeof *table);
    fd_table = table;
    fd_table_size = size;
}

} // namespace

void format_meta_path(char *out, ino_t inode) {
    snprintf(out, meta_path_size, "%s/%016lx", home_dir, static_cast<unsigned long>(inode));
}

open_file *new_open_file(const char *path) {
    auto *record = static_cast<open_file *>(calloc(1, sizeof(open_file)));
    if (record == nullptr) out_of_memory("new_open_file");
    record->parity = static_cast<unsigned char *>(calloc(1, block_size));
    record->path = strdup(path);
    if (record->parity == nullptr || record->path == nullptr) out_of_memory("new_open_file");
    record->fd = -1;
    record->next = open_file_head;
    open_file_head = record;
    return record;
}

open_file *get_open_file(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= fd_table_size) return nullptr;
    return fd_table[fd];
}

open_file *find_open_file(dev_t device, ino_t inode) {
    for (open_file *r = open_file_head; r != nullptr; r = r->next)
        if (r->device == device && r->inode == inode) return r;
    return nullptr;
}

void del_open_file(open_file *record) {
    if (open_file_head == record) {
        open_file_head = record->next;
    } else {
        for (open_file *r = open_file_head; r != nullptr; r = r->next) {
            if (r->next == record) {
                r->next = record->next;
                break;
            }
        }
    }
    if (record->refs > 0)
        for (size_t fd = 0; fd < fd_table_size; ++fd)
            if (fd_table[fd] == record) fd_table[fd] = nullptr;
    free(record->parity);
    free(record->digests);
    free(record->announced);
    free(record->path);
    free(record);
}

void resize_open_file(open_file *record, int64_t count) {
    if (count < 0) count = 0;
    size_t bytes = static_cast<size_t>(count) * 16;
    auto *table = static_cast<unsigned char *>(calloc(1, bytes == 0 ? 1 : bytes));
    if (table == nullptr) out_of_memory("resize_open_file");
    size_t keep = static_cast<size_t>(record->digest_bytes) < bytes
                      ? static_cast<size_t>(record->digest_bytes)
                      : bytes;
    if (keep > 0) memcpy(table, record->digests, keep);
    free(record->digests);
    record->digests = table;
    record->digest_bytes = static_cast<int64_t>(bytes);
    record->blocks = count;
}

void reserve_slots(open_file *record, int64_t count) {
    if (count * 16 <= record->digest_bytes) return;
    int64_t capacity = record->digest_bytes / 16;
    int64_t grown = capacity + capacity / 2;
    int64_t blocks = record->blocks;
    resize_open_file(record, grown > count ? grown : count);
    record->blocks = blocks;
}

birth_time birth_of(int fd) {
    struct statx sx;
    birth_time b{0, 0, false};
    if (o_statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        b.sec = sx.stx_btime.tv_sec;
        b.nsec = sx.stx_btime.tv_nsec;
        b.known = true;
    }
    return b;
}

void update_open_file(open_file *record, int fd) {
    record->fd = fd;
    struct stat st;
    chkerr(o_fstat(fd, &st), "open: could not fstat file.");
    record->inode = st.st_ino;
    record->device = st.st_dev;
    record->size = st.st_size;
    record->blocks = slot_count(st.st_blocks, st.st_size);
    record->birth = birth_of(fd);
    record->mode = st.st_mode & 0777;
    format_meta_path(record->meta_path, record->inode);
}

void attach_descriptor(open_file *record, int fd) {
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= fd_table_size) grow_fd_table(static_cast<size_t>(fd));
    fd_table[fd] = record;
    record->refs++;
    record->fd = fd;
}

open_file *detach_descriptor(int fd) {
    open_file *record = get_open_file(fd);
    if (record == nullptr) return nullptr;
    fd_table[fd] = nullptr;
    record->refs--;
    if (record->fd == fd) {
        record->fd = -1;
        for (size_t other = 0; other < fd_table_size && record->refs > 0; ++other)
            if (fd_table[other] == record) {
                record->fd = static_cast<int>(other);
                break;
            }
    }
    return record;
}

} // namespace varnostil
