/*
 * Keeps one in-memory record for a protected file, from its creation at the head of a linked list
 * to its removal. The record is found again by device and inode, which update_open_file fills in
 * from the file's status. Its digest table has two lengths: the slots in use (blocks_) and the
 * slots really in memory (capacity_), and hold is where the second changes. Digests still waiting
 * in a window belong to table slots, so operations that shrink or clear the table settle or forget
 * them first.
 */
#include "frame/moment_errors.h"
#include "frame/open_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "frame/descriptor_table.h"
#include "frame/fatal.h"
#include "frame/library_memory.h"
#include "frame/quick_status.h"
#include "frame/real_calls.h"

namespace varnostil {

open_file *open_file_head = nullptr;

namespace {

bool zero_slot(const unsigned char *slot) {
    static const unsigned char zero[digest_size] = {};
    return memcmp(slot, zero, digest_size) == 0;
}

} // namespace

// Works for a record without a table too, since memory_resize then takes a new zeroed piece. Only
// capacity_ follows; blocks_ is left to the caller.
void open_file::hold(int64_t count) {
    size_t bytes = static_cast<size_t>(count) * digest_size;
    // Kept: the slots both tables have; the others are zero.
    auto *table = static_cast<unsigned char *>(memory_resize(digests_, bytes));
    if (table == nullptr) out_of_memory("resize_open_file");
    digests_ = table;
    capacity_ = count;
}

void open_file::resize(int64_t count) {
    // Pending digests are written to slots by number, and a smaller table might no longer have
    // those slots.
    settle_pending();
    if (count < 0) count = 0;
    hold(count);
    blocks_ = count;
}

void open_file::start_table(int64_t count) {
    forget_pending_digests(this);
    if (count < 0) count = 0;
    // In memory: the slots of the file's blocks. Those past them are zero
    // and take no memory.
    int64_t held = count < block_count(size_) ? count : block_count(size_);
    // Going through zero empties the table: memory_resize to 0 bytes takes a new zeroed piece and
    // copies nothing. Resizing straight to held would keep the old digests.
    hold(0);
    hold(held);
    blocks_ = count;
}

void open_file::reserve(int64_t count) {
    if (count <= capacity_) return;
    // Growing by half spares a copy for each added block: with 100 slots, asking for 101 gives
    // 150, while asking for 400 gives 400.
    int64_t grown = capacity_ + capacity_ / 2;
    hold(grown > count ? grown : count);
}

void open_file::set_size(off_t new_size) {
    // A pending block's length is the length it had when it was written.
    if (new_size != size_) settle_pending();
    int64_t old_blocks = block_count(size_);
    int64_t new_blocks = block_count(new_size);
    // This only raises blocks_. Shrinking from 10000 to 5000 bytes goes from 3 blocks to 2 and
    // clears slot 2, but the slot count stays until another call lowers it.
    use_slots(new_blocks);
    // Slots of blocks that are gone are zero, as generation leaves them.
    for (int64_t b = new_blocks; b < old_blocks && b < capacity_; ++b)
        memset(slot(b), 0, digest_size);
    size_ = new_size;
}

// The length comes from size_, not from st, so a changed length must go through set_size first. A
// file of 40960 bytes with 80 units allocated gets 80 slots in use, but memory is reserved for
// only its 10 blocks.
void open_file::take_allocation(const struct stat &st) {
    blocks_ = slot_count(st.st_blocks, size_);
    reserve(block_count(size_));
}

int64_t open_file::first_nonzero_slot(int64_t from, int64_t to) const {
    settle_pending();
    if (to > capacity_) to = capacity_;
    for (int64_t b = from < 0 ? 0 : from; b < to; ++b)
        if (!zero_slot(digests_ + b * static_cast<int64_t>(digest_size))) return b;
    return -1;
}

bool open_file::still_names(int descriptor, struct stat *st) const {
    return descriptor >= 0 && o_fstat(descriptor, st) == 0 && names(*st);
}

bool open_file::reader_serves() const {
    if (own_reader < 0) return false;
    int flags = o_fcntl(own_reader, F_GETFL);
    struct stat st;
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_NONBLOCK) &&
           !(flags & O_DIRECT) && status_without_times(own_reader, &st) == 0 && names(st);
}

bool open_file::reader_is_ours() const {
    if (!reader_serves()) return false;
    int fd_flags = o_fcntl(own_reader, F_GETFD);
    // Close-on-exec belongs to the descriptor and not to the open file, so F_GETFL does not show
    // it and a further call is needed.
    return fd_flags >= 0 && (fd_flags & FD_CLOEXEC);
}

namespace {

// Under the library lock.
uint64_t change_clock = 0;

} // namespace

void open_file::note_change() {
    // Counting starts at 1, because data_synced takes a last_change of 0 to mean that no change
    // was named.
    last_change = ++change_clock;
}

uint64_t changes_named() {
    return change_clock;
}

void open_file::reset() {
    // Dropped before the slots are cleared, or a later settling would fill them again. Size, slot
    // count and withheld_ are kept.
    forget_pending_digests(this);
    memset(parity, 0, block_size);
    if (capacity_ > 0) memset(digests_, 0, static_cast<size_t>(capacity_) * digest_size);
    corrupt_ = 0;
    damage_below = 0;
    parity_stale_ = 0;
    length_moved = 0;
    dirty_ = 0;
}

void format_meta_path(char *out, ino_t inode) {
    snprintf(out, meta_path_size, "%s/%016lx", home_dir, static_cast<unsigned long>(inode));
}

open_file *new_open_file(const char *path) {
    // No constructor runs: the zeroed memory is the initial state, with no table and no holders.
    // Only fields for which 0 would be a real value, such as descriptor 0, are set below.
    auto *record = static_cast<open_file *>(memory_take(sizeof(open_file)));
    if (record == nullptr) out_of_memory("new_open_file");
    record->parity = static_cast<unsigned char *>(memory_take(block_size));
    record->path = memory_copy_text(path);
    if (record->parity == nullptr || record->path == nullptr) out_of_memory("new_open_file");
    record->fd = -1;
    record->own_reader = -1;
    record->durable_floor = INT64_MAX;
    record->next = open_file_head;
    open_file_head = record;
    return record;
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
    // The descriptors, the window and the reader check still need the record's contents, so they
    // come before any memory is given back, and the record itself goes last.
    forget_descriptors_of(record);
    release_window(record);
    // Closed only while it is still the library's own: a number the host has
    // taken over is the host's.
    if (record->reader_is_ours()) o_close(record->own_reader);
    memory_give_back(record->parity);
    memory_give_back(record->digests_);
    memory_give_back(record->announced);
    memory_give_back(record->path);
    memory_give_back(record);
}

birth_time birth_of(int fd) {
    struct statx sx;
    birth_time b{0, 0, false};
    // statx can succeed without supplying a birth time; the mask tells whether the field was
    // filled.
    if (o_statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        b.sec = sx.stx_btime.tv_sec;
        b.nsec = sx.stx_btime.tv_nsec;
        b.known = true;
    } else if (error_of_the_moment(errno)) {
        b.unanswered = true;
    }
    return b;
}

// A result of 0 does not promise a birth time, so callers must look at birth->known. On -1, birth
// is left untouched.
int status_and_birth(int fd, struct stat *st, birth_time *birth) {
    constexpr unsigned wanted = STATX_BASIC_STATS | STATX_BTIME;
    struct statx sx;
    if (o_statx(fd, "", AT_EMPTY_PATH, wanted, &sx) != 0 ||
        (sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
        // A kernel or file system that cannot tell all of it at once.
        if (o_fstat(fd, st) != 0) return -1;
        *birth = birth_of(fd);
        return 0;
    }
    status_from_statx(sx, st);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    *birth = {0, 0, false};
    if (sx.stx_mask & STATX_BTIME) *birth = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec, true};
    return 0;
}

void update_open_file(open_file *record, int fd) {
    struct stat st;
    chkerr(o_fstat(fd, &st), "open: could not fstat file.");
    update_open_file(record, fd, st);
}

void update_open_file(open_file *record, int fd, const struct stat &st) {
    update_open_file(record, fd, st, birth_of(fd));
}

// Writes size_ and blocks_ directly and leaves the digest table alone, so the table may hold fewer
// slots than the file has blocks until the caller sizes it.
void update_open_file(open_file *record, int fd, const struct stat &st, const birth_time &birth) {
    record->fd = fd;
    record->inode = st.st_ino;
    record->device = st.st_dev;
    record->size_ = st.st_size;
    record->blocks_ = slot_count(st.st_blocks, st.st_size);
    record->birth = birth;
    // The record may now stand for another file, so the lasting identity has to be looked up
    // again.
    record->lasting.taken = false;
    record->mode = st.st_mode;
    record->uid = st.st_uid;
    record->gid = st.st_gid;
    format_meta_path(record->meta_path, record->inode);
}

} // namespace varnostil
