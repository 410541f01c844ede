// What the further doors share: starting the library, and letting go the meta
// file of a file changed where the library cannot account the change.
#pragma once

#include <sys/stat.h>

#include "frame/open_file.h"

namespace varnostil {

// Starts the library; true when the call must go straight through (a fatal
// report is under way, or a signal handler interrupted this thread's own work
// in the library).
bool door_bypass();

// After a write that went straight through from such a handler: its bytes
// (written of them, from position; -1 when not known) are taken in by the next
// locked work, so that they are never taken for damage.
void note_bypassed_write(int fd, ssize_t written, off_t position);

// A regular file changed through a descriptor the library cannot account: its
// meta file would go stale, so it goes.
void forget_unaccounted(int fd, const struct stat &st);

} // namespace varnostil
