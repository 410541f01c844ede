// What the further doors share: starting the library, and letting go the meta
// file of a file changed where the library cannot account the change.
#pragma once

#include <sys/stat.h>

#include "frame/open_file.h"

namespace varnostil {

// Starts the library and its door table; true when the call must go straight
// through (a fatal report is under way).
bool door_bypass();

// A regular file changed through a descriptor the library cannot account: its
// meta file would go stale, so it goes.
void forget_unaccounted(int fd, const struct stat &st);

} // namespace varnostil
