#include "blocks/file_pass.h"

#include <cstring>

#include "frame/scratch.h"

#include "blocks/block_window.h"
#include "blocks/digest_table.h"

namespace varnostil {

namespace {

// Holes are looked up only for reads of at least this many blocks.
constexpr size_t hole_run_blocks = 16;

} // namespace

struct pass_space {
    unsigned char digests[pass_blocks][digest_size];
    size_t lengths[pass_blocks];
    const unsigned char *blocks[pass_blocks];
    alignas(64) unsigned char data[]; // as many blocks as the range needs, pass_blocks at most
};

size_t pass_buffers::space_bytes(off_t range_bytes) {
    off_t most = static_cast<off_t>(pass_blocks * block_size);
    size_t data = static_cast<size_t>(range_bytes < most ? range_bytes : most);
    return sizeof(pass_space) + (data + block_size - 1) / block_size * block_size;
}

bool fill_run(block_io &io, off_t at, size_t want, const held_bytes &held, pass_space &space,
              block_run *run) {
    size_t count = (want + block_size - 1) / block_size;
    for (size_t i = 0; i < count; ++i) {
        size_t left = want - i * block_size;
        space.lengths[i] = left < block_size ? left : block_size;
    }
    const off_t held_end = held.position + static_cast<off_t>(held.length);
    auto is_held = [&](size_t i) {
        off_t from = at + static_cast<off_t>(i * block_size);
        return held.data != nullptr && held.position <= from &&
               held_end >= from + static_cast<off_t>(space.lengths[i]);
    };
    for (size_t i = 0; i < count;) {
        if (is_held(i)) {
            space.blocks[i] = held.data + (at + static_cast<off_t>(i * block_size) - held.position);
            ++i;
            continue;
        }
        // The blocks from i that the caller does not hold, in one read.
        size_t j = i + 1;
        while (j < count && !is_held(j))
            ++j;
        // Blocks wholly in a hole read as zeros: they are not read.
        if (j - i >= hole_run_blocks) {
            off_t from = at + static_cast<off_t>(i * block_size);
            off_t data = io.data_from(from);
            while (i < j && from + static_cast<off_t>(space.lengths[i]) <= data) {
                space.blocks[i++] = zero_block();
                from += static_cast<off_t>(block_size);
            }
            if (i == j) continue;
        }
        size_t bytes = (j - 1 - i) * block_size + space.lengths[j - 1];
        unsigned char *into = space.data + i * block_size;
        if (io.read_at(into, bytes, at + static_cast<off_t>(i * block_size)) !=
            static_cast<ssize_t>(bytes))
            return false;
        for (; i < j; ++i)
            space.blocks[i] = space.data + i * block_size;
    }
    run->first = static_cast<int64_t>(at / static_cast<off_t>(block_size));
    run->count = count;
    run->blocks = space.blocks;
    run->lengths = space.lengths;
    run->digests = space.digests;
    return true;
}

namespace {

// The run's digests where the record's window holds some of its blocks: those
// are taken from the window, the others hashed together.
void hash_run_remembered(pass_space &space, block_run *run, const open_file *record) {
    const unsigned char *left[pass_blocks];
    size_t where[pass_blocks];
    size_t count = 0;
    for (size_t i = 0; i < run->count; ++i) {
        int64_t b = run->first + static_cast<int64_t>(i);
        if (space.blocks[i] == zero_block() && space.lengths[i] == block_size)
            memcpy(space.digests[i], zero_block_digest(), digest_size);
        else if (remembered_digest(record, b, space.blocks[i], space.lengths[i], space.digests[i]))
            continue;
        else if (space.lengths[i] != block_size)
            digest_block(space.digests[i], space.blocks[i], space.lengths[i]);
        else {
            left[count] = space.blocks[i];
            where[count++] = i;
        }
    }
    if (count == 0) return;
    block_buffer hashed_space;
    auto *hashed = reinterpret_cast<unsigned char(*)[digest_size]>(hashed_space.bytes());
    static_assert(pass_blocks * digest_size <= block_size);
    md5_blocks(left, count, hashed);
    for (size_t k = 0; k < count; ++k)
        memcpy(space.digests[where[k]], hashed[k], digest_size);
}

} // namespace

void hash_run(pass_space &space, block_run *run, const open_file *remembered) {
    if (remembered != nullptr && has_window(remembered)) {
        // What the window still waits to hash is hashed first, so that it
        // can answer for those blocks too.
        remembered->settle_pending();
        hash_run_remembered(space, run, remembered);
        return;
    }
    size_t full = run->count;
    if (full > 0 && space.lengths[full - 1] != block_size) --full;
    // Blocks in a hole have the zero block's digest; the others are hashed.
    size_t holes = 0;
    while (holes < full && space.blocks[holes] == zero_block())
        ++holes;
    for (size_t i = 0; i < holes; ++i)
        memcpy(space.digests[i], zero_block_digest(), digest_size);
    md5_blocks(space.blocks + holes, full - holes, space.digests + holes);
    if (full < run->count)
        digest_block(space.digests[full], space.blocks[full], space.lengths[full]);
}

} // namespace varnostil
