// status: what the metadata directory holds; with directories, which of its
// meta files belong to no file under them. gc: removes those shown to be
// orphans, and temporary files that ended processes left.
#pragma once

#include "command/command_options.h"

namespace varnostil::command {

int show_status(const command_options &options);
int collect_garbage(const command_options &options);

} // namespace varnostil::command
