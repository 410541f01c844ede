#include "whole_file/block_rebuild.h"

#include <cstring>

#include "blocks/digest_table.h"
#include "blocks/file_pass.h"
#include "frame/fatal.h"
#include "frame/scratch.h"
#include "home/home.h"

namespace varnostil {

namespace {

// Writes the proven content data of whole block number block (its digest is
// the block's slot), as reconstruct_file describes.
bool write_proven(open_file *record, int64_t block, block_io &io, const unsigned char *data,
                  unsigned char *out) {
    // A process that may read the file but not write it (another user's file,
    // a read-only mount) is served the proven block; the file is left for one
    // that can write it.
    if (out != nullptr) memcpy(out, data, block_size);
    if (!io.writable()) return true;
    // The bytes on disk may be a change made where the library does not see
    // it: when the file was written since its meta file was stored, they are
    // kept before they are replaced, and where they cannot be kept the block
    // is served but not written.
    struct stat st = {};
    bool known = io.stat(&st);
    if ((!known || changed_since_store(record, st)) && !keep_displaced(record, io, block, st))
        return true;
    if (io.write_at(data, block_size, block * static_cast<off_t>(block_size)) < 0)
        error("rec:write");
    // Done only once it is on disk: a cut before leaves the damage to be found again.
    (void)io.sync_data();
    return true;
}

bool proves(const open_file *record, int64_t block, const unsigned char *data) {
    unsigned char digest[digest_size];
    get_md5(digest, data, block_size);
    return memcmp(digest, record->slot(block), digest_size) == 0;
}

} // namespace

bool reconstruct_file(open_file *record, int64_t block, block_io &io, unsigned char *out,
                      off_t parity_end) {
    if (parity_end < 0 || parity_end > record->size()) parity_end = record->size();
    if (block < 0 || block >= static_cast<int64_t>(parity_end / block_size)) return false;
    if (!record->holds(block + 1)) return false;
    block_buffer rebuilt;
    unsigned char *data = rebuilt.bytes();
    memcpy(data, record->parity, block_size);
    if (!generate_parity_block(data, io, parity_end, block)) return false;
    if (!proves(record, block, data)) return false;
    return write_proven(record, block, io, data, out);
}

bool reconstruct_from_pass(open_file *record, int64_t block, block_io &io,
                           const passed_parity &pass, unsigned char *out) {
    if (block < 0 || block >= static_cast<int64_t>(record->size() / block_size)) return false;
    if (!record->holds(block + 1) || pass.block != block) return false;
    // The XOR of every whole block as the pass read them, less the one
    // rebuilt: the XOR of the others.
    block_buffer rebuilt;
    unsigned char *data = rebuilt.bytes();
    memcpy(data, record->parity, block_size);
    xor_block(data, pass.parity);
    xor_block(data, pass.as_read);
    if (!proves(record, block, data)) return false;
    // The block must still hold what the pass read: bytes written since may
    // be a change, not damage, and are never written over.
    block_buffer now;
    if (io.read_at(now.bytes(), block_size, block * static_cast<off_t>(block_size)) !=
            static_cast<ssize_t>(block_size) ||
        memcmp(now.bytes(), pass.as_read, block_size) != 0)
        return false;
    return write_proven(record, block, io, data, out);
}

} // namespace varnostil
