// The bytes a rebuild replaces, kept when they may be a user's change rather
// than damage. A rebuild writes parity-derived bytes over a block; when the
// file's change time says it was written since its meta file was stored, the
// block on disk may hold a write made through a door the library does not see
// (a copy over the file, a database's pwrite, an editor's stdio). Those bytes
// go first to the file's displaced log, "<meta>.displaced" in the
// metadata directory, so that nothing is lost and a user can put them back.
//
// The log is a run of 8192-byte entries: a 4096-byte header of text lines
// ("varnostil displaced block", "entry N", "block B", "offset O",
// "file DEV:INODE born SEC.NSEC", "replaced SEC.NSEC", "file changed
// SEC.NSEC", "meta stored SEC.NSEC"; the rest zero), then the 4096 bytes that
// were on disk. It holds at most displaced_entries entries; once full, the
// oldest entry gives way. It goes when the file's last name goes.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "blocks/block_io.h"
#include "home/meta_identity.h"
#include "frame/open_file.h"

namespace varnostil {

constexpr int64_t displaced_entries = 32;
constexpr size_t displaced_entry_size = 2 * 4096;

// Whether the file (st: its fstat) may have been written since the record's
// meta file was stored: its change time is not before the store's, or the
// store time is not known.
bool changed_since_store(const open_file *record, const struct stat &st);

// Keeps the bytes of block b as they are on disk (read through io) in the
// file's displaced log, created with the file's permission bits and never
// through a link. False when they could not be kept: the block must then not
// be overwritten.
bool keep_displaced(open_file *record, block_io &io, int64_t b, const struct stat &st);

// The file has no names left: its displaced log goes with it. Only a
// log of its owner's (or root's) whose entries name this file's device and
// inode is removed, under whichever of the file's meta names it lies.
void delete_displaced(const file_identity &id);

// Whether the open displaced log (st: its fstat) is one this file's owner
// could have kept for this file: trusted, no longer than the library keeps,
// and its first entry names the file's device and inode.
bool displaced_of(int fd, const struct stat &st, const file_identity &id);

} // namespace varnostil
