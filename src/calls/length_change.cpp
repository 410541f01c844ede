#include "calls/length_change.h"

#include <cstring>

#include "whole_file/checked_scan.h"
#include "whole_file/file_check.h"
#include "blocks/parity.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr off_t bs = static_cast<off_t>(block_size);

} // namespace

bool plan_length_change(open_file *record, block_io &io, off_t length, length_plan *plan) {
    plan->length = length;
    plan->boundary = -1;
    plan->proven_from_kept = false;
    memcpy(plan->parity, record->parity, block_size);
    off_t size = record->size();
    if (length == size) return true;
    if (length == 0) {
        memset(plan->parity, 0, block_size);
        plan->proven_from_kept = true;
        return true;
    }

    if (length < size) {
        int64_t kept_whole = length / bs; // whole blocks that stay whole
        int64_t old_whole = size / bs;
        int64_t tail = length % bs;
        block_buffer boundary_block;
        unsigned char *boundary = boundary_block.bytes();
        auto keep_boundary = [&](int64_t b, const unsigned char *data, size_t) {
            if (tail != 0 && b == kept_whole) memcpy(boundary, data, static_cast<size_t>(tail));
        };
        bool ok = false;
        if (old_whole - kept_whole <= kept_whole && !record->corrupt()) {
            // Fewer blocks leave than stay: fold the leaving whole blocks out.
            ok = checked_scan(
                record, io, kept_whole, block_count(size) - 1,
                [&] { memcpy(plan->parity, record->parity, block_size); },
                [&](int64_t b, const unsigned char *data, size_t len) {
                    if (len == block_size) xor_block(plan->parity, data);
                    keep_boundary(b, data, len);
                });
        }
        if (!ok) {
            // Fewer stay, or what leaves cannot be folded out (damage there):
            // the parity is the XOR of the blocks that stay, each proven.
            int64_t last = tail != 0 ? kept_whole : kept_whole - 1;
            ok = checked_scan(
                record, io, 0, last, [&] { memset(plan->parity, 0, block_size); },
                [&](int64_t b, const unsigned char *data, size_t len) {
                    if (b < kept_whole) xor_block(plan->parity, data);
                    keep_boundary(b, data, len);
                });
            plan->proven_from_kept = ok;
        }
        if (!ok) return false;
        if (tail != 0) {
            plan->boundary = kept_whole;
            get_md5(plan->boundary_slot, boundary, static_cast<size_t>(tail));
        }
        return true;
    }

    // Longer: the old partial block, if any, is filled with zeros.
    if (size % bs != 0) {
        int64_t b = size / bs;
        block_buffer grown_block;
        unsigned char *grown = grown_block.bytes();
        memset(grown, 0, block_size);
        if (!checked_scan(
                record, io, b, b, [] {},
                [&](int64_t, const unsigned char *data, size_t len) { memcpy(grown, data, len); }))
            return false;
        off_t new_length = length - b * bs < bs ? length - b * bs : bs;
        if (new_length == bs) xor_block(plan->parity, grown);
        plan->boundary = b;
        get_md5(plan->boundary_slot, grown, static_cast<size_t>(new_length));
    }
    return true;
}

void apply_length_change(open_file *record, const length_plan &plan) {
    off_t old_size = record->size();
    int64_t old_blocks = block_count(old_size);
    int64_t new_blocks = block_count(plan.length);
    memcpy(record->parity, plan.parity, block_size);
    record->set_size(plan.length);
    if (plan.length > old_size) {
        // New blocks are zeros: whole ones have the zero block's digest, a
        // trailing partial one the digest of its zero bytes.
        for (int64_t b = old_blocks; b < new_blocks; ++b) {
            off_t len = plan.length - b * bs < bs ? plan.length - b * bs : bs;
            if (len == bs) {
                memcpy(record->slot(b), zero_block_digest(), digest_size);
            } else {
                block_buffer zeros;
                memset(zeros.bytes(), 0, static_cast<size_t>(len));
                get_md5(record->slot(b), zeros.bytes(), static_cast<size_t>(len));
            }
        }
    }
    if (plan.boundary >= 0) memcpy(record->slot(plan.boundary), plan.boundary_slot, digest_size);
    if (plan.proven_from_kept) {
        // Every block left was proven: no damage is left with them.
        record->damage_cut_away();
    }
    record->must_store();
}

} // namespace varnostil
