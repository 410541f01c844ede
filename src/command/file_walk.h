// The files a command works on: the paths named on the command line, and with
// recursion every regular file below the directories among them. Symbolic
// links are followed only where named; the metadata directory and the
// kernel's pseudo file systems are left out. The core must be started.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varnostil::command {

struct walked_file {
    std::string path;
    off_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

struct walk_result {
    std::vector<walked_file> files;
    std::vector<std::string> errors; // "PATH: why", for paths that could not be taken
    // Devices some directory of which could not be read: what lives on them
    // was not all seen.
    std::set<dev_t> incomplete_devices;
};

walk_result walk_paths(const std::vector<std::string> &paths, bool recursive,
                       const std::string &home);

} // namespace varnostil::command
