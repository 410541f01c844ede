// Which metadata directory the command works on, and making the library's
// core ready to work on it.
#pragma once

#include <string>

namespace varnostil::command {

// The metadata directory as an absolute path: option (--home) when given,
// else VARNOSTIL_HOME, else $XDG_DATA_HOME/varnostil, else
// ~/.local/share/varnostil. An empty VARNOSTIL_HOME is refused: the library
// would take it for the root directory.
std::string resolve_home(const std::string &option);

// Creates the directory when it is missing (mode 0700; missing parents as
// mkdir -p makes them). Refuses a path that exists and is not a directory.
void make_home(const std::string &home);

// Fills the core's real-call table and points it at home. A fatal report of
// the core ends the command with the error status, not the status 1 a host
// gets (1 means repairable damage here).
void start_core(const std::string &home);

} // namespace varnostil::command
