#include "calls/read_check.h"

#include <cstring>

#include "blocks/digest_table.h"
#include "blocks/md5.h"
#include "blocks/parity.h"
#include "blocks/record_store.h"

namespace varnostil {

namespace {

constexpr size_t batch_blocks = 16;

// The bytes of block b that lie in [position, position + n) of buffer.
void copy_overlap(int64_t b, const unsigned char *content, size_t length, off_t position,
                  unsigned char *buffer, size_t n) {
    off_t start = b * static_cast<off_t>(block_size);
    off_t from = start > position ? start : position;
    off_t block_end = start + static_cast<off_t>(length);
    off_t read_end = position + static_cast<off_t>(n);
    off_t to = block_end < read_end ? block_end : read_end;
    if (to > from) memcpy(buffer + (from - position), content + (from - start), to - from);
}

} // namespace

bool check_read(open_file *record, block_io &io, off_t position, unsigned char *buffer, size_t n) {
    if (n == 0) return true;
    const off_t bs = static_cast<off_t>(block_size);
    int64_t first = position / bs;
    int64_t last = (position + static_cast<off_t>(n) - 1) / bs;
    // The two blocks at the ends of the range may be only partly in buffer.
    alignas(64) unsigned char edge[2][block_size];
    bool repaired = false;

    for (int64_t base = first; base <= last; base += batch_blocks) {
        int64_t count = last - base + 1 < static_cast<int64_t>(batch_blocks)
                            ? last - base + 1
                            : static_cast<int64_t>(batch_blocks);
        const unsigned char *content[batch_blocks];
        size_t length[batch_blocks];
        unsigned char digest[batch_blocks][digest_size];
        const unsigned char *whole[batch_blocks];
        size_t whole_index[batch_blocks];
        size_t whole_count = 0;
        for (int64_t i = 0; i < count; ++i) {
            int64_t b = base + i;
            off_t start = b * bs;
            off_t len = record->size - start;
            if (len <= 0 || !record->holds(b + 1))
                return false; // bytes the metadata does not cover
            if (len > bs) len = bs;
            length[i] = static_cast<size_t>(len);
            if (position <= start && position + static_cast<off_t>(n) >= start + len) {
                content[i] = buffer + (start - position);
            } else {
                unsigned char *scratch = edge[b == first ? 0 : 1];
                if (io.read_at(scratch, length[i], start) != len) return false;
                content[i] = scratch;
            }
            if (length[i] == block_size) {
                whole[whole_count] = content[i];
                whole_index[whole_count++] = static_cast<size_t>(i);
            }
        }
        unsigned char whole_digest[batch_blocks][digest_size];
        md5_blocks(whole, whole_count, whole_digest);
        for (size_t w = 0; w < whole_count; ++w)
            memcpy(digest[whole_index[w]], whole_digest[w], digest_size);
        for (int64_t i = 0; i < count; ++i)
            if (length[i] != block_size) get_md5(digest[i], content[i], length[i]);

        for (int64_t i = 0; i < count; ++i) {
            int64_t b = base + i;
            if (memcmp(digest[i], record->slot(b), digest_size) == 0) continue;
            if (record->unseen_covers(b) || changed_elsewhere(record, b, digest[i])) {
                // Another process wrote the block: its content stands, and
                // this record's parity no longer knows the file.
                memcpy(record->slot(b), digest[i], digest_size);
                record->parity_stale = 1;
                continue;
            }
            if (record->corrupt || repaired || others_at_work(record)) return false;
            alignas(64) unsigned char rebuilt[block_size];
            if (!reconstruct_file(record, b, io, rebuilt)) return false;
            repaired = true;
            copy_overlap(b, rebuilt, block_size, position, buffer, n);
        }
    }
    return true;
}

} // namespace varnostil
