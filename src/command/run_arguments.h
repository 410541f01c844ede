// The command line of run, read by hand: everything from the program's name
// on belongs to the program, options included (varnostil run make -j4), so
// no option parser may look at it.
#pragma once

#include "command/command_options.h"

namespace varnostil::command {

enum class run_request {
    not_run, // another subcommand: the option parser takes the command line
    run,     // options holds home, eight and the program's argv
    help,    // run --help
};

// varnostil [--home DIR] run [--eight] [--home DIR] [--] COMMAND ARGS...
// Throws command_error for an unknown option of run or a missing program.
run_request parse_run_arguments(int argc, char **argv, command_options &options);

// The text run --help prints.
const char *run_usage();

} // namespace varnostil::command
