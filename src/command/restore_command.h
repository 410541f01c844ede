// restore: puts back bytes a rebuild replaced, from the file's displaced
// log (see home/displaced_bytes.h). Without an entry it lists what the
// log holds for the file; with one it writes that entry's bytes over their
// block, as a write through the library, so that they become the file's
// protected content. Only a log its owner could have kept for exactly this
// file is used: trusted as every home file, found under the file's own meta
// name, and each entry stamped with the file's device, inode and birth time.
#pragma once

#include <optional>

#include "command/command_options.h"

namespace varnostil::command {

int restore_displaced(const command_options &options, std::optional<long long> entry);

} // namespace varnostil::command
