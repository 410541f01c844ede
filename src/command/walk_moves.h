// A walk takes a tree one directory at a time, so an entry moved out of a
// directory not yet listed into one listed already is seen in neither. Such a
// move changes the directory it went into, after that directory's listing:
// each directory listed is looked at again once the whole walk is done, and
// one that may have changed since just before its listing (by its change
// time, allowing for the file system's timestamps being coarse) makes its
// device not seen whole. gc then proves no file gone there.
#pragma once

#include "command/file_walk.h"

namespace varnostil::command {

// Adds an error for each listed directory (walked with note_listings) that
// may have changed since its listing, and marks its device incomplete.
void notice_moves(walk_result &walk);

// Whether a directory listed at listed (the coarse clock), whose change time
// was changed_then at its listing and is changed_now, may have changed since:
// the two differ, or changed_now is not older than listed by more than the
// timestamps' granularity (as far as the stamp shows it).
bool may_have_changed(const struct timespec &listed, const struct timespec &changed_then,
                      const struct timespec &changed_now);

} // namespace varnostil::command
