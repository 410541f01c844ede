// varnostil run: a program run under the preload library.
#pragma once

#include "command/command_options.h"

namespace varnostil::command {

// Replaces the command with the program (it never returns but with an error
// status: 127 when the program cannot be found, 126 when it cannot be run).
int run_protected(const command_options &options);

} // namespace varnostil::command
