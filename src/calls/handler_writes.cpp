#include "calls/handler_writes.h"

#include <atomic>
#include <cstdint>
#include <sys/stat.h>

#include "blocks/block_io.h"
#include "home/home.h"
#include "whole_file/reconcile.h"
#include "whole_file/merged_store.h"
#include "frame/library_lock.h"
#include "frame/open_file.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

// A slot is free (0), being filled by a handler (1) or noted (2).
struct noted_write {
    std::atomic<int> state;
    int fd;
    dev_t device;
    ino_t inode;
    int64_t first, last; // blocks; last -1: not known, the whole file
};

constexpr int queue_length = 16;
noted_write queue[queue_length];
// Writes that found no free slot: every record is taken in as a whole.
std::atomic<bool> overflow{false};

void take_in(open_file *record, int64_t first, int64_t last) {
    block_io io(record, -1);
    struct stat st;
    if (record->fd >= 0 && record->still_names(record->fd, &st) && st.st_size != record->size())
        follow_length(record, io, st.st_size);
    int64_t blocks = block_count(record->size());
    if (last < 0 || last >= blocks) last = blocks - 1;
    if (first > last) return;
    // Named first: a process that ends before it stores keeps the write.
    // Where they cannot be named, the meta file goes until the next store,
    // so no check can take the write for damage.
    if (announce_blocks(record, first, last) != 0) delete_meta(record);
    reconcile_range(record, io, first, last, [](int64_t, const unsigned char *) { return true; });
    record->parity_went_stale();
    record->must_store();
}

void take_in_one(noted_write &w) {
    if (open_file *record = find_open_file(w.device, w.inode)) {
        take_in(record, w.first, w.last);
        return;
    }
    struct stat st;
    if (o_fstat(w.fd, &st) == 0 && st.st_dev == w.device && st.st_ino == w.inode)
        delete_meta_for(identity_of_stat(w.fd, st));
}

} // namespace

void note_handler_write(int fd, ssize_t written) {
    if (written <= 0) return;
    // After a write the offset is the end of what it wrote (appends included).
    note_handler_write_at(fd, o_lseek(fd, 0, SEEK_CUR) - written, written);
}

void note_handler_write_at(int fd, off_t position, ssize_t written) {
    if (written <= 0) return;
    struct stat st;
    if (o_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A position not known: the whole file.
    off_t end = position < 0 ? -1 : position + written;
    for (noted_write &w : queue) {
        int expected = 0;
        if (!w.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        w.fd = fd;
        w.device = st.st_dev;
        w.inode = st.st_ino;
        w.first = end >= written ? (end - written) / static_cast<off_t>(block_size) : 0;
        w.last = end > 0 ? (end - 1) / static_cast<off_t>(block_size) : -1;
        w.state.store(2, std::memory_order_release);
        set_deferred_work(take_in_handler_writes);
        note_deferred_work();
        return;
    }
    overflow.store(true, std::memory_order_release);
    set_deferred_work(take_in_handler_writes);
    note_deferred_work();
}

void take_in_handler_writes() {
    for (noted_write &w : queue) {
        if (w.state.load(std::memory_order_acquire) != 2) continue;
        take_in_one(w);
        w.state.store(0, std::memory_order_release);
    }
    if (overflow.exchange(false, std::memory_order_acq_rel))
        for (open_file *r = open_file_head; r != nullptr; r = r->next)
            take_in(r, 0, -1);
}

} // namespace varnostil
