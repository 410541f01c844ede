// The open-file table: one record for every file (device and inode) that the
// process holds open through the library, and the map from each descriptor the
// library handed out to its file's record. All descriptors of one file share
// the record, so each sees the digests and parity the others keep current.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "frame/real_calls.h"

namespace varnostil {

// A file's birth time, where the file system records one.
struct birth_time {
    int64_t sec;
    uint32_t nsec;
    bool known;
};

// The meta file as this process last loaded or stored it: when it is still
// the same file, no other process has stored since.
struct meta_version {
    ino_t inode;
    int64_t sec;
    long nsec;
    bool known;
};

struct open_file {
    unsigned char *parity;  // the parity block, 4096 bytes
    unsigned char *digests; // the digest table: slot i describes block i
    int64_t digest_bytes;   // capacity of the digest table in bytes
    char *path;             // the path the file was first opened by
    int64_t blocks;         // slots in use (see slot_count)
    off_t size;             // the file's size as the record accounts it
    ino_t inode;
    int fd; // the newest descriptor of the file
    open_file *next;
    char meta_path[meta_path_size];
    int dirty;   // the metadata in memory must be stored
    int corrupt; // damage was found that cannot be repaired
    dev_t device;
    birth_time birth;
    mode_t mode; // the file's permission bits (0: not known)
    int refs;    // descriptors that map to this record
    // Writes not yet stored are named in the file's intent record first (see
    // blocks/write_intent.h): one bit a block, set once the block is named.
    unsigned char *announced;
    int64_t announced_bits;
    unsigned announcer; // fork generation that named them (a forked child starts afresh)
    int parity_stale;   // another process changed blocks: the parity cannot rebuild
    meta_version meta_seen;
};

extern open_file *open_file_head;

// The number of 4096-byte blocks of a file of size bytes, a trailing partial
// block counted.
inline int64_t block_count(off_t size) {
    return size <= 0 ? 0 : (static_cast<int64_t>(size) + block_size - 1) / block_size;
}

// The slot count of a file's digest table and meta file: the allocation in
// 512-byte units where that exceeds the number of blocks (so meta files written
// on that rule stay valid), otherwise the number of blocks (sparse files, file
// systems that report no allocation, small files in one 512-byte unit).
inline int64_t slot_count(int64_t st_blocks, off_t size) {
    int64_t n = block_count(size);
    return st_blocks > n ? st_blocks : n;
}

// Creates a record for path, pushed at the head of the list: zero parity, no
// digest table, clean.
open_file *new_open_file(const char *path);

// The record of descriptor fd, or nullptr.
open_file *get_open_file(int fd);

// The record of the file with this device and inode, or nullptr.
open_file *find_open_file(dev_t device, ino_t inode);

// Unlinks the record from the list and releases it with what it owns; any
// descriptor still mapped to it is forgotten.
void del_open_file(open_file *record);

// Gives the record a zero-filled table of count slots, keeping as many old
// slots as both tables hold; sets blocks to count.
void resize_open_file(open_file *record, int64_t count);

// Makes sure the table holds at least count slots (growing it geometrically),
// without changing blocks.
void reserve_slots(open_file *record, int64_t count);

// Sets fd, then refreshes inode, device, birth time, size, blocks and the meta
// path from fstat of fd; a failing fstat ends the process.
void update_open_file(open_file *record, int fd);

// Formats the meta path of an inode into out (meta_path_size bytes).
void format_meta_path(char *out, ino_t inode);

// Maps descriptor fd to record (the record gains a reference). fd must map to
// no record: callers let a stale mapping go first (see release_descriptor).
// A negative fd maps nothing.
void attach_descriptor(open_file *record, int fd);

// Forgets descriptor fd and returns its record with one reference less, or
// nullptr when fd had none. The caller finishes a record left without
// references.
open_file *detach_descriptor(int fd);

// Birth time of the open file fd, through statx.
birth_time birth_of(int fd);

} // namespace varnostil
