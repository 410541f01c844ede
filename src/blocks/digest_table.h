// Digest tables: slot i holds the MD5 digest of block i of a file (a trailing
// partial block hashed over its own bytes); slots beyond the last block are zero.
#pragma once

#include <cstdint>

#include "blocks/block_io.h"
#include "blocks/md5.h"
#include "frame/open_file.h"

namespace varnostil {

// Outcomes of comparing two tables besides the index of the one differing slot.
constexpr int64_t several_differ = -1;
constexpr int64_t table_clean = -2;

// The digest that a block of length bytes gets in a table (0 bytes: a zero slot).
void digest_block(unsigned char out[digest_size], const unsigned char *data, size_t length);

// The digest of a whole block of zero bytes.
const unsigned char *zero_block_digest();

// Compares the record's table with fresh over the record's blocks slots:
// table_clean, the index of the one slot that differs, or several_differ.
int64_t find_corrupt_block(const open_file *record, const unsigned char *fresh);

// Counts the differing slots of two runs of count slots (stopping at two),
// starting at slot number first; the first differing slot's number goes to
// *first_diff. Returns the running count added to *differ.
void compare_slots(const unsigned char *stored, const unsigned char *fresh, int64_t first,
                   int64_t count, int *differ, int64_t *first_diff);

// Fills table (at least the record's blocks slots, zero-filled by the caller)
// from the file's content, reading the record's size bytes through io.
void generate_md5_for_open_file(open_file *record, unsigned char *table, block_io &io);

} // namespace varnostil
