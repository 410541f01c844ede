// Taking a file's current content as right, outside any host: its digests and
// parity are generated from what the file holds now and stored as its meta
// file. protect does so only for a file without a usable meta file; accept
// also replaces the meta file of a file that was changed on purpose.
#pragma once

#include "blocks/block_io.h"
#include "home/home.h"
#include "frame/open_file.h"

namespace varnostil {

enum class adopt_outcome {
    stored,     // a meta file of the current content was stored
    kept,       // the file has a usable meta file already (protect only)
    busy,       // a live process has named blocks it is writing: nothing done
    unreadable, // the file could not be read to its size: nothing done
};

// The record is made from a descriptor (update_open_file); held is the
// exclusive meta lock of its inode. replace: store even over a usable meta
// file. Entries of writers that ended go from the intent log once the new
// meta file is stored.
adopt_outcome adopt_file(open_file *record, block_io &io, bool replace, const meta_lock &held);

} // namespace varnostil
