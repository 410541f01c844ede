#include "whole_file/file_verdict.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "home/home.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "frame/descriptor_room.h"
#include "frame/fatal.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

// What stands at the record's meta path, told without loading it.
verdict_kind meta_state(const open_file *record) {
    int fd = own_open(record->meta_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return verdict_kind::no_metadata;
    struct stat st;
    verdict_kind kind = verdict_kind::intact;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        kind = verdict_kind::no_metadata;
    else if (!belongs_to(fd, st, identity_of(record)))
        kind = verdict_kind::foreign_metadata;
    // What a power cut left of a store made without a sync: as good as none.
    else if (meta_torn(record))
        kind = verdict_kind::no_metadata;
    else if (st.st_size != static_cast<off_t>(block_size + digest_size * record->blocks()))
        kind = verdict_kind::stale_metadata;
    o_close(fd);
    return kind;
}

bool same_version(const struct stat &a, const struct stat &b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void note_differing(file_verdict &v, int64_t block) {
    if (v.differing < verdict_listed) v.listed[v.differing] = block;
    ++v.differing;
}

// The one unexplained whole block, rebuilt from the stored parity and the
// others as read (fresh is the XOR of every whole block as read, the damaged
// one included), matches its slot.
bool rebuild_proves(open_file *record, int64_t block, const unsigned char *fresh,
                    const unsigned char *damaged, unsigned char *candidate) {
    if (block >= static_cast<int64_t>(record->size() / static_cast<off_t>(block_size))) return false;
    memcpy(candidate, record->parity, block_size);
    xor_block(candidate, fresh);
    xor_block(candidate, damaged);
    unsigned char digest[digest_size];
    get_md5(digest, candidate, block_size);
    return memcmp(digest, record->slot(block), digest_size) == 0;
}

} // namespace

file_verdict judge_file(open_file *record, block_io &io, std::atomic<uint64_t> *progress,
                        passed_parity *pass) {
    file_verdict v;
    struct stat before;
    if (record->fd < 0 || fstat(record->fd, &before) != 0 || !record->names(before)) {
        v.kind = verdict_kind::unreadable;
        return v;
    }
    // The length and allocation as they are now that the lock is held: a
    // writer may have changed them since the record was made.
    record->set_size(before.st_size);
    record->take_allocation(before);
    // The meta file the name was settled by is the one read, as at an open.
    chosen_meta chosen;
    settle_meta_path(record, &chosen);
    intent current;
    current.read(record);
    if (current.has_live_others()) {
        v.kind = verdict_kind::busy;
        return v;
    }
    off_t stored_length = -1;
    if (load_meta(record, &stored_length, &chosen) != 0) {
        // No usable meta file: which kind of unusable. One that looks usable
        // now was replaced since the load.
        v.kind = meta_state(record);
        if (v.kind == verdict_kind::intact) v.kind = verdict_kind::busy;
        return v;
    }
    // Stored for another length: a program changed the file behind the
    // library, and the next open takes the file as it is.
    if (stored_length >= 0 && stored_length != record->size()) {
        v.kind = verdict_kind::stale_metadata;
        return v;
    }

    auto *scratch = static_cast<unsigned char *>(aligned_alloc(64, 3 * block_size));
    if (scratch == nullptr) out_of_memory("judge_file");
    unsigned char *fresh = scratch;
    unsigned char *damaged = scratch + block_size;
    unsigned char *candidate = scratch + 2 * block_size;
    memset(fresh, 0, block_size);
    int64_t first_whole = -1;
    bool readable = pass_over_file(io, record->size(), [&](const block_run &run) {
        for (size_t i = 0; i < run.count; ++i) {
            int64_t b = run.first + static_cast<int64_t>(i);
            const unsigned char *block = run.blocks[i];
            bool whole = run.lengths[i] == block_size;
            if (whole) xor_block(fresh, block);
            if (memcmp(record->slot(b), run.digests[i], digest_size) == 0) continue;
            if (current.names(b)) {
                ++v.pending;
                continue;
            }
            if (v.differing == 0 && whole) {
                memcpy(damaged, block, block_size);
                first_whole = b;
            }
            note_differing(v, b);
        }
        if (progress != nullptr) {
            uint64_t bytes = 0;
            for (size_t i = 0; i < run.count; ++i)
                bytes += run.lengths[i];
            progress->fetch_add(bytes, std::memory_order_relaxed);
        }
    });
    // Slots past the last block are zero, as generation leaves them.
    for (int64_t b = block_count(record->size());
         (b = record->first_nonzero_slot(b, record->blocks())) >= 0; ++b)
        note_differing(v, b);

    struct stat after;
    if (fstat(record->fd, &after) != 0 || !same_version(before, after)) {
        v.kind = verdict_kind::busy;
    } else if (!readable) {
        v.kind = verdict_kind::unreadable;
    } else if (v.differing == 0) {
        v.kind = verdict_kind::intact;
    } else if (v.differing == 1 && v.pending == 0 && first_whole == v.listed[0] &&
               rebuild_proves(record, first_whole, fresh, damaged, candidate)) {
        v.kind = verdict_kind::repairable;
        if (pass != nullptr) {
            memcpy(pass->parity, fresh, block_size);
            memcpy(pass->as_read, damaged, block_size);
            pass->block = first_whole;
        }
    } else {
        v.kind = verdict_kind::damaged;
    }
    free(scratch);
    return v;
}

const char *verdict_name(verdict_kind kind) {
    switch (kind) {
    case verdict_kind::intact:
        return "intact";
    case verdict_kind::repairable:
        return "repairable";
    case verdict_kind::damaged:
        return "damaged";
    case verdict_kind::no_metadata:
        return "no-metadata";
    case verdict_kind::foreign_metadata:
        return "foreign-metadata";
    case verdict_kind::stale_metadata:
        return "stale-metadata";
    case verdict_kind::busy:
        return "busy";
    case verdict_kind::unreadable:
        return "unreadable";
    }
    return "unknown";
}

} // namespace varnostil
