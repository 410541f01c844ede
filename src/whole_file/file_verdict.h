// A verdict on one file that changes nothing on disk: what the open check
// would find, told without repairing, generating or storing anything. Used by
// the command's check, repair and scrub, outside any host.
#pragma once

#include <atomic>
#include <cstdint>

#include "blocks/block_io.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "whole_file/block_rebuild.h"
#include "frame/open_file.h"

namespace varnostil {

enum class verdict_kind {
    intact,           // every block matches its slot (blocks named by an ended writer aside)
    repairable,       // one whole block differs and the parity proves its rebuild
    damaged,          // more than the parity can rebuild, or a block it cannot prove
    no_metadata,      // no meta file for the inode
    foreign_metadata, // the meta file at the inode's name belongs to another file
    stale_metadata,   // the file's meta file, stored for another length of the file (or of
                      // another slot count, where its owner is not proven)
    busy,       // a live process has named blocks it is writing, or the file changed meanwhile
    unreadable, // the file could not be read to its size
};

// Blocks listed by number in a verdict; further ones are only counted.
constexpr int verdict_listed = 32;

struct file_verdict {
    verdict_kind kind = verdict_kind::intact;
    // Differing blocks nobody explains (damaged or repairable), and the first
    // verdict_listed of them in ascending order. A slot past the file's last
    // block that is not zero counts as a differing block of that number.
    int64_t differing = 0;
    int64_t listed[verdict_listed] = {};
    // Differing blocks named by a writer that ended before storing: the next
    // open takes them as written.
    int64_t pending = 0;
};

// The verdict on the record's file (made from a descriptor with
// update_open_file), read through io. The caller holds the exclusive meta lock
// of the file's inode where the metadata directory has one, so that no writer
// names new blocks during the pass. The record's parity and table are loaded
// from the meta file when there is a usable one. progress, when given, has
// the bytes read added as the pass goes. pass, when given, receives for a
// repairable file what its rebuild needs (reconstruct_from_pass), so that the
// repair does not read the file again.
file_verdict judge_file(open_file *record, block_io &io, std::atomic<uint64_t> *progress = nullptr,
                        passed_parity *pass = nullptr);

// A short name of each verdict, as reports print it ("intact", "no-metadata").
const char *verdict_name(verdict_kind kind);

} // namespace varnostil
