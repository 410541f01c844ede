// What survives a power cut. The file system keeps what the program made
// durable, and for the rest old or new bytes per block as it allows; the
// library's own files must come back consistent with whatever it kept:
//
// - A named run is durable before the data it names can reach the disk (the
//   kernel writes dirty pages back whenever it likes), unless every block of
//   it lies past the length of every meta file the disk may hold: after a cut
//   such blocks are explained by the length change alone.
// - A meta file is durable before its rename (no name over a torn file), and
//   when it describes bytes rewritten below the length, the data it describes
//   is durable before it, and the rename before the entries go.
// - Bytes a rebuild displaces are durable before the rebuild writes, and the
//   rebuilt block before the rebuild counts as done.
//
// Two file systems (the files' and the metadata directory's) have no order
// between them: every order above is made by a sync that has returned.
#pragma once

#include "frame/full_io.h"
#include "frame/open_file.h"

namespace varnostil {

// Makes the metadata directory's entries durable (names made, renamed,
// removed there). True when they are.
[[nodiscard]] bool sync_home();

// A meta file of the record's file was made durable with the data it
// describes (or its removal was): the length it records is the one a cut
// leaves. growth_only: the store was made without syncing the data, so the
// disk may still hold the earlier meta file as well.
void note_durable_length(open_file *record, off_t length, bool growth_only);

// The record's meta file is gone for good (removed durably): nothing the
// disk holds describes the file.
void note_no_meta(open_file *record);

} // namespace varnostil
