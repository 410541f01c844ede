// What the command line asked for, once parsed.
#pragma once

#include <string>
#include <vector>

namespace varnostil::command {

struct command_options {
    std::string home;               // --home, empty when not given
    std::vector<std::string> paths; // files or directories to work on
    std::vector<std::string> argv;  // run: the program and its arguments
    bool recursive = false;         // -r: walk directories
    bool json = false;              // --json: one object per line
    bool eight = false;             // run: the eight-name library
    bool repair = false;            // scrub --repair
    bool verbose = false;           // scrub -v: a line for every file
    bool quiet = false;             // scrub -q: only damage and errors
    std::string metrics;            // scrub, status --metrics FILE: node_exporter's textfile format
    std::string since;              // status, events --since: events from then on
    bool syslog = false;            // run --syslog: events to the system log too
    bool dry_run = false;           // gc -n: say what would go
    unsigned jobs = 0;              // -j: worker processes (0: one a core)
    std::string files_from;         // scrub --files-from FILE: more paths, one a line (- : stdin)
    bool null_separated = false;    // scrub -0: the list's paths end in NUL, not newline
};

} // namespace varnostil::command
