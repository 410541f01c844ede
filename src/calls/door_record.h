// What every further door does first: start the library, and find the record
// of a descriptor the host passes in (taking a descriptor the library has not
// seen under protection, as the plain calls do).
#pragma once

#include <sys/stat.h>

#include "frame/open_file.h"

namespace varnostil {

// Starts the library and its door table; true when the call must go straight
// through (a fatal report is under way).
bool door_bypass();

// The record of descriptor fd, or nullptr for anything but a protected regular
// file. st receives fstat of fd; st_mode is 0 when fstat failed.
open_file *door_record(int fd, struct stat *st);

// A regular file changed through a descriptor the library cannot account: its
// meta file would go stale, so it goes.
void forget_unaccounted(int fd, const struct stat &st);

} // namespace varnostil
