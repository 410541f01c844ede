#include "whole_file/file_check.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "blocks/block_check.h"
#include "whole_file/block_repair.h"
#include "frame/event_log.h"
#include "frame/fatal.h"
#include "blocks/block_window.h"
#include "blocks/digest_table.h"
#include "home/home.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "whole_file/reconcile.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

bool generate_metadata(open_file *record, block_io &io) {
    int64_t slots =
        record->blocks() > block_count(record->size()) ? record->blocks() : block_count(record->size());
    record->start_table(slots);
    memset(record->parity, 0, block_size);
    // Each part of the pass keeps a parity of its own blocks; the slots it
    // fills are its own.
    size_t parts = pass_parts(record->size());
    scratch parities(parts * block_size);
    memset(parities.bytes(), 0, parts * block_size);
    bool ok =
        pass_over_file_in_parts(io, record->size(), parts, [&](size_t part, const block_run &run) {
            memcpy(record->slot(run.first), run.digests[0], run.count * digest_size);
            unsigned char *parity = parities.bytes() + part * block_size;
            for (size_t i = 0; i < run.count; ++i)
                if (run.lengths[i] == block_size) xor_block(parity, run.blocks[i]);
        });
    for (size_t i = 0; i < parts; ++i)
        xor_block(record->parity, parities.bytes() + i * block_size);
    return ok;
}

check_result check_file(open_file *record, block_io &io, passed_parity *pass) {
    int64_t blocks = block_count(record->size());
    check_result out;
    if (!record->holds(blocks)) {
        out.readable = false;
        return out;
    }
    // Each part counts its own differing blocks; in block order they make
    // the whole file's count. Asked for what a rebuild needs, each part also
    // keeps a parity of its own blocks and the bytes of its first differing
    // block.
    size_t parts = pass_parts(record->size());
    check_result found[max_pass_parts];
    scratch kept(pass != nullptr ? 2 * parts * block_size : 0);
    if (pass != nullptr) memset(kept.bytes(), 0, parts * block_size);
    out.readable =
        pass_over_file_in_parts(io, record->size(), parts, [&](size_t part, const block_run &run) {
            // A small file's blocks stay in its window for the reads that
            // follow (one part: this thread).
            if (parts == 1) remember_run(record, run);
            for (size_t i = 0; i < run.count; ++i) {
                int64_t b = run.first + static_cast<int64_t>(i);
                bool whole = run.lengths[i] == block_size;
                if (pass != nullptr && whole) xor_block(kept.bytes() + part * block_size, run.blocks[i]);
                if (memcmp(record->slot(b), run.digests[i], digest_size) == 0) continue;
                if (pass != nullptr && found[part].differing == 0 && whole)
                    memcpy(kept.bytes() + (parts + part) * block_size, run.blocks[i], block_size);
                found[part].differs(b);
            }
        });
    if (pass != nullptr) {
        memset(pass->parity, 0, block_size);
        pass->block = -1;
        for (size_t i = 0; i < parts; ++i)
            xor_block(pass->parity, kept.bytes() + i * block_size);
        for (size_t i = 0; i < parts && out.readable; ++i) {
            if (found[i].differing == 0) continue;
            int64_t b = found[i].first_differing;
            if ((b + 1) * static_cast<off_t>(block_size) <= record->size()) {
                memcpy(pass->as_read, kept.bytes() + (parts + i) * block_size, block_size);
                pass->block = b;
            }
            break;
        }
    }
    if (!out.readable) return out;
    for (size_t i = 0; i < parts; ++i) {
        if (found[i].differing > 0) out.differs(found[i].first_differing);
        if (found[i].differing > 1) out.differs(found[i].first_differing);
    }
    // Slots beyond the last block must be zero, as generation leaves them.
    for (int64_t b = blocks; out.differing < 2;) {
        b = record->first_nonzero_slot(b, record->blocks());
        if (b < 0) break;
        out.differs(b++);
    }
    return out;
}

namespace {

// Once the table describes the file again, the meta file is stored and the
// entries of processes that are gone are dropped; while another process that
// named blocks still runs, its writes may go on, so the parity read now cannot
// be trusted for a rebuild and that process stores when it is done.
void settle(open_file *record, block_io &io, const intent &current, bool changed,
            const meta_lock &held) {
    if (current.has_live_others()) {
        record->parity_went_stale();
        return;
    }
    // Entries go only with a store: where none could be made, they keep
    // standing for the writes they name.
    if (changed && !store_meta(record, held, io, store_kind::taken)) return;
    forget_entries(record, current, held);
}

// Under the exclusive lock no other process names blocks or stores. Blocks
// others named and still write either differ from their slots (taken for
// their writes, and the parity is then not used) or change during the
// rebuild's own pass (and the rebuilt digest then fails its proof): for the
// open check, nobody else is at work on the blocks a rebuild relies on. A busy
// lock (another user's process holds it) is the one exception: its holder is
// at work, and nothing is rebuilt.
struct others_than_holder {
    const meta_lock &held;
    bool operator()() const { return held.busy(); }
};

// The check itself, under the exclusive meta lock.
void check_locked(open_file *record, block_io &io, const meta_lock &held, chosen_meta &chosen) {
    intent current;
    current.read(record);
    repair_allowance repair(record);
    off_t stored = -1;
    // The slot count the file has now: a meta file of another count takes
    // part in the comparison with all its slots, and is refitted to this one
    // once compared.
    const int64_t slots_now = record->blocks();
    auto refit = [&] { record->refit_slots(slots_now); };
    int loaded = load_meta(record, &stored, &chosen);
    if (loaded == meta_unknown) {
        // Whether a meta file proves something of these bytes is not known
        // now: the file is served as it is, from metadata generated in memory
        // only, and nothing is stored under this record.
        if (!generate_metadata(record, io)) {
            record->found_beyond_repair();
            return;
        }
        record->withhold_stores();
        path_buffer line;
        snprintf(line.chars(), line.size,
                 "varnostil: the meta file of %s could not be looked at; the file is served "
                 "unchecked and nothing is stored for it\n",
                 record->path);
        write_stderr(line.chars());
        return;
    }
    if (loaded == 0) {
        // Damage never changes a file's length; programs do (stdio, the
        // large-file calls, a program without the library). A length other
        // than the one the meta file was stored for shows that a program
        // changed the file, and which blocks it rewrote nobody can tell: the
        // file as it is now is its new state, nothing in it rebuilt or refused.
        bool moved = stored >= 0 && stored != record->size();
        if (current.count() == 0 && !moved) {
            // The unlocked check found a block that differs, most likely:
            // this pass keeps what its rebuild needs, so the file is not
            // read a third time.
            scratch space(sizeof(passed_parity));
            passed_parity &pass = *space.as<passed_parity>();
            check_result outcome = check_file(record, io, &pass);
            refit();
            if (outcome.clean()) return;
            if (outcome.one_block() &&
                repair.rebuild(io, outcome.first_differing, others_than_holder{held}, pass))
                return;
            record->found_beyond_repair();
            return;
        }
        // Blocks named by writes that were never stored may differ from their
        // slots: they hold the write's content (or, for the write in flight,
        // the old one), and are taken as they are. A length moved by a writer
        // that named its blocks (one that ended without storing, or a cut
        // that kept only part of what it wrote) explains the blocks from the
        // lower of the two lengths on, and nothing below it: the rest of the
        // file is held to its digests as always. A length moved with no entry
        // at all is a program the library did not see: the whole file is its
        // new state.
        const bool everything = moved && current.count() == 0;
        const int64_t reached = moved ? (stored < record->size() ? stored : record->size()) /
                                            static_cast<off_t>(block_size)
                                      : block_count(record->size());
        // The blocks the stored parity covers (the whole blocks of the stored
        // length): while no block among them was taken, the parity still
        // proves a rebuild of one of them.
        const int64_t covered = stored >= 0 ? stored / static_cast<off_t>(block_size)
                                            : record->size() / static_cast<off_t>(block_size);
        std::atomic<int64_t> taken_covered{0};
        block_buffer parity;
        reconcile_outcome outcome = reconcile_table(
            record, io, parity.bytes(),
            [&](int64_t b, const unsigned char *) {
                bool explained = everything || b >= reached || current.names(b);
                if (explained && b < covered) taken_covered.fetch_add(1, std::memory_order_relaxed);
                return explained;
            },
            pass_parts(record->size()));
        refit();
        if (!outcome.readable) {
            record->found_beyond_repair();
            return;
        }
        if (outcome.unexplained == 0) {
            memcpy(record->parity, parity.bytes(), block_size);
            settle(record, io, current, outcome.accepted > 0 || moved, held);
            return;
        }
        // Damage as well: the stored parity can rebuild it only when none of
        // the blocks it covers changed. Blocks past them (a writer's growth)
        // are not in it.
        if (outcome.unexplained == 1 && taken_covered.load() == 0 &&
            outcome.first_unexplained < covered && record->size() >= covered * static_cast<off_t>(block_size) &&
            repair.rebuild(io, outcome.first_unexplained, others_than_holder{held}, nullptr,
                           covered * static_cast<off_t>(block_size))) {
            if (outcome.accepted > 0 || moved) {
                // The rebuilt block replaces the damaged one in the parity
                // the pass took.
                memset(record->parity, 0, block_size);
                if (!generate_parity_block(record->parity, io, record->size(), -1)) {
                    record->found_beyond_repair();
                    return;
                }
            }
            settle(record, io, current, outcome.accepted > 0 || moved, held);
            return;
        }
        record->found_beyond_repair();
        return;
    }
    // No usable meta file: the current content is taken as correct.
    if (!generate_metadata(record, io)) {
        // The file cannot be read to its end: nothing can be vouched for.
        record->found_beyond_repair();
        return;
    }
    record->must_store();
    // An empty file with nothing at its meta name (a file just made) has
    // nothing to protect yet: its metadata is stored once, at its close,
    // with what was written by then. Until then an open elsewhere finds no
    // meta file and takes the file as it is, as it would this one's. No meta
    // file on disk describes it either, so a cut leaves nothing to hold its
    // new bytes to.
    struct stat at_name;
    if (record->size() == 0 && current.count() == 0 && o_lstat(record->meta_path, &at_name) != 0 &&
        errno == ENOENT) {
        note_no_meta(record);
        return;
    }
    if (store_meta(record, held, io, store_kind::generated))
        settle(record, io, current, false, held);
    else if (current.has_live_others())
        record->parity_went_stale();
}

// The check of a file in step with its meta file, made without the meta
// lock: a meta file of the file's length, no blocks named by writes not yet
// stored, and every block the MD5 its slot holds. That is the common case,
// and it changes nothing on disk, so it needs no exclusion from other
// processes' stores; it needs only that what it leaves in the record be true
// of the file, and that holds whatever they do meanwhile:
// - The meta file is read through one descriptor, of one whole version:
//   stores never rewrite a meta file, they rename a new one over it, and its
//   parity describes the blocks its digests describe.
// - Every block read matches its slot, so the blocks are the bytes that
//   version was stored for (MD5 is the proof the library rests every rebuild
//   on), and the parity is theirs.
// - A process that names blocks after the intent log was read writes them
//   after that: a block it wrote before it was read differs from its slot, and
//   the check is made again under the lock. Writes that come later are met by
//   the record's reads as another process's writes, as after a locked check.
// Anything else (no usable meta file, a length it was not stored for, named
// blocks, a block that differs) leaves the record as it was, and the check is
// made under the exclusive lock from the start.
bool in_step_without_lock(open_file *record, block_io &io) {
    chosen_meta chosen;
    settle_meta_path(record, &chosen);
    intent current;
    current.read(record);
    const int64_t slots_now = record->blocks();
    off_t stored = -1;
    if (current.count() == 0 && load_meta(record, &stored, &chosen) == 0 &&
        (stored < 0 || stored == record->size())) {
        check_result outcome = check_file(record, io);
        if (outcome.clean()) {
            // Refitted as the locked check refits.
            record->refit_slots(slots_now);
            return true;
        }
    }
    record->reset();
    record->set_slot_count(slots_now);
    record->meta_seen.known = false;
    return false;
}

} // namespace

void check_at_open(open_file *record, block_io &io) {
    record->allow_stores();
    if (in_step_without_lock(record, io)) return;
    // Exclusive: no other process names new blocks or stores while the file is
    // compared with its meta file.
    meta_lock lock(record->uid, record->inode, true);
    chosen_meta chosen;
    settle_meta_path(record, &chosen);
    for (int attempt = 0;; ++attempt) {
        // The length and allocation seen before the lock may be out of date:
        // while this process waited, another may have written the file and
        // ended, or changed its length and stored. The check goes by the file
        // as it is now.
        struct stat st;
        if (record->still_names(record->fd, &st)) {
            record->set_size(st.st_size);
            record->take_allocation(st);
        }
        check_locked(record, io, lock, chosen);
        // A process still writing may change the length during the pass (its
        // blocks were named before, so it takes no lock): the check found
        // bytes gone, and is made again at the new length.
        if (!record->corrupt() || attempt == 3 || !record->still_names(record->fd, &st) ||
            st.st_size == record->size()) {
            if (record->corrupt()) note_event(record, -1, event_kind::beyond_repair);
            return;
        }
        record->reset();
    }
}

} // namespace varnostil
