#include "blocks/block_window.h"

#include <cstring>
#include <sys/mman.h>

#include "blocks/digest_table.h"
#include "blocks/md5.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr off_t bs = static_cast<off_t>(block_size);
// Windows in the process: a program copying one file to another keeps one for
// each.
constexpr int window_count = 2;

struct window {
    const open_file *record; // nullptr: free
    int64_t first;
    int64_t count;    // blocks held, from first
    uint64_t known;   // bit i: digests[i] is the digest of block first + i's bytes
    uint64_t pending; // bit i: the bytes are the block's content, its slot to be computed
    uint64_t used;    // when it last served a call
    uint32_t lengths[window_blocks];
    unsigned char digests[window_blocks][digest_size];
    unsigned char *bytes; // window_blocks blocks, mapped at its first use
};

window windows[window_count];
uint64_t clock_now;

uint64_t bit(int64_t i) {
    return uint64_t{1} << i;
}

window *window_of(const open_file *record) {
    for (window &w : windows)
        if (w.record == record) return &w;
    return nullptr;
}

window *window_holding(const open_file *record, int64_t b) {
    window *w = window_of(record);
    return w != nullptr && b >= w->first && b < w->first + w->count ? w : nullptr;
}

// The digest of the content of w's block i, where another window holds the
// same bytes with their digest: a program copying one protected file to
// another writes what it has just read and had checked.
bool digest_held_elsewhere(window &w, int64_t i) {
    const unsigned char *bytes = w.bytes + i * bs;
    for (const window &other : windows) {
        if (&other == &w || other.record == nullptr) continue;
        for (int64_t j = 0; j < other.count; ++j) {
            const unsigned char *candidate = other.bytes + j * bs;
            // The first bytes tell most candidates apart cheaply.
            if (!(other.known & bit(j)) || other.lengths[j] != w.lengths[i] ||
                memcmp(candidate, bytes, 16) != 0 || memcmp(candidate, bytes, w.lengths[i]) != 0)
                continue;
            memcpy(w.digests[i], other.digests[j], digest_size);
            return true;
        }
    }
    return false;
}

// Hashes the pending blocks of w into its record's slots.
void settle(window &w) {
    if (w.pending == 0) return;
    struct batch {
        const unsigned char *whole[window_blocks];
        int64_t index[window_blocks];
        unsigned char digests[window_blocks][digest_size];
    };
    scratch space(sizeof(batch));
    auto &[whole, index, digests] = *space.as<batch>();
    size_t count = 0;
    for (int64_t i = 0; i < w.count; ++i) {
        if (!(w.pending & bit(i))) continue;
        unsigned char *bytes = w.bytes + i * bs;
        if (w.lengths[i] >= 16 && digest_held_elsewhere(w, i)) continue;
        if (w.lengths[i] == block_size) {
            whole[count] = bytes;
            index[count++] = i;
        } else {
            digest_block(w.digests[i], bytes, w.lengths[i]);
        }
    }
    md5_blocks(whole, count, digests);
    for (size_t k = 0; k < count; ++k)
        memcpy(w.digests[index[k]], digests[k], digest_size);
    auto *record = const_cast<open_file *>(w.record);
    for (int64_t i = 0; i < w.count; ++i)
        if (w.pending & bit(i)) memcpy(record->slot_as_is(w.first + i), w.digests[i], digest_size);
    w.known |= w.pending;
    w.pending = 0;
    record->pending_digests = 0;
}

// A window for the record: its own, or a free one, or the least recently
// used (its pending blocks hashed first); emptied, with its bytes mapped.
// nullptr when no memory can be had.
window *take_window(open_file *record) {
    window *w = window_of(record);
    if (w == nullptr) {
        w = &windows[0];
        for (window &candidate : windows) {
            if (candidate.record == nullptr) {
                w = &candidate;
                break;
            }
            if (candidate.used < w->used) w = &candidate;
        }
    }
    if (w->bytes == nullptr) {
        void *map = o_mmap(nullptr, window_blocks * block_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return nullptr;
        w->bytes = static_cast<unsigned char *>(map);
    }
    if (w->record != nullptr) settle(*w);
    w->record = record;
    w->first = 0;
    w->count = 0;
    w->known = w->pending = 0;
    w->used = ++clock_now;
    return w;
}

// Reads the record's file from block first into w (as much as one window
// holds) and hashes it; false when nothing could be read.
bool fill(window &w, open_file *record, block_io &io, int64_t first) {
    w.first = first;
    off_t start = first * bs;
    off_t end =
        start + window_blocks * bs < record->size() ? start + window_blocks * bs : record->size();
    if (end <= start) return false;
    ssize_t n = io.read_at(w.bytes, static_cast<size_t>(end - start), start);
    if (n <= 0) return false;
    int64_t count = block_count(n);
    const unsigned char *whole[window_blocks];
    size_t full = 0;
    for (int64_t i = 0; i < count; ++i) {
        off_t left = n - i * bs;
        w.lengths[i] = static_cast<uint32_t>(left < bs ? left : bs);
        if (w.lengths[i] == block_size)
            whole[full++] = w.bytes + i * bs;
        else
            digest_block(w.digests[i], w.bytes + i * bs, w.lengths[i]);
    }
    // The whole blocks come first, so their digests land in place.
    md5_blocks(whole, full, w.digests);
    w.count = count;
    w.known = count == window_blocks ? ~uint64_t{0} : bit(count) - 1;
    return true;
}

} // namespace

bool window_over(open_file *record, block_io &io, int64_t first, int64_t last) {
    int64_t previous_end = record->window_next;
    record->window_next = last + 1;
    if (last - first + 1 > window_call_blocks || first < 0) return false;
    window *w = window_of(record);
    if (w != nullptr && first >= w->first && last < w->first + w->count) {
        w->used = ++clock_now;
        return true;
    }
    // In order: this call starts in the block the last one ended in, or in
    // the one after it.
    if (first != previous_end && first + 1 != previous_end) return false;
    w = take_window(record);
    if (w == nullptr) return false;
    if (!fill(*w, record, io, first)) {
        w->record = nullptr;
        return false;
    }
    return last < w->first + w->count;
}

void remember_run(open_file *record, const block_run &run) {
    if (block_count(record->size()) > window_blocks) return;
    window *w = window_of(record);
    if (run.first == 0) {
        w = take_window(record);
    } else if (w == nullptr || w->pending != 0 || w->first != 0 || w->count != run.first) {
        return;
    }
    if (w == nullptr || run.first + static_cast<int64_t>(run.count) > window_blocks) return;
    for (size_t k = 0; k < run.count; ++k) {
        int64_t i = run.first + static_cast<int64_t>(k);
        memcpy(w->bytes + i * bs, run.blocks[k], run.lengths[k]);
        w->lengths[i] = static_cast<uint32_t>(run.lengths[k]);
        memcpy(w->digests[i], run.digests[k], digest_size);
        w->known |= bit(i);
    }
    w->count = run.first + static_cast<int64_t>(run.count);
}

bool has_window(const open_file *record) {
    return window_of(record) != nullptr;
}

bool window_block_of(const open_file *record, int64_t b, window_block *out) {
    window *w = window_holding(record, b);
    if (w == nullptr) return false;
    int64_t i = b - w->first;
    bool pending = (w->pending & bit(i)) != 0;
    if (!pending && !(w->known & bit(i))) return false;
    *out =
        window_block{w->bytes + i * bs, w->lengths[i], pending, pending ? nullptr : w->digests[i]};
    return true;
}

bool remembered_digest(const open_file *record, int64_t b, const unsigned char *data, size_t length,
                       unsigned char out[digest_size]) {
    window *w = window_holding(record, b);
    if (w == nullptr) return false;
    int64_t i = b - w->first;
    if (!(w->known & bit(i)) || w->lengths[i] != length ||
        memcmp(w->bytes + i * bs, data, length) != 0)
        return false;
    memcpy(out, w->digests[i], digest_size);
    return true;
}

void hold_pending(open_file *record, int64_t b) {
    window *w = window_holding(record, b);
    if (w == nullptr) return;
    int64_t i = b - w->first;
    w->known &= ~bit(i);
    if (!(w->pending & bit(i))) {
        w->pending |= bit(i);
        ++record->pending_digests;
    }
    if (record->pending_digests >= pending_batch) settle(*w);
}

void settle_pending_digests(const open_file *record) {
    if (window *w = window_of(record)) settle(*w);
    const_cast<open_file *>(record)->pending_digests = 0;
}

void forget_pending_digests(const open_file *record) {
    if (window *w = window_of(record)) {
        // The bytes were never hashed: nothing of them is known.
        w->pending = 0;
    }
    const_cast<open_file *>(record)->pending_digests = 0;
}

void release_window(const open_file *record) {
    if (window *w = window_of(record)) {
        w->record = nullptr;
        w->pending = w->known = 0;
        w->count = 0;
    }
}

} // namespace varnostil
