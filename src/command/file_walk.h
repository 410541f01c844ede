// The files a command works on: the paths named on the command line, and with
// recursion every regular file below the directories among them. Symbolic
// links are followed only where named; the metadata directory and the
// kernel's pseudo file systems are left out. Everything else the walk cannot
// take (an unreadable directory, a name too long to reach, an entry that
// vanished, a file whose owner's lock file is not usable) is an error of the
// walk, and its device is not seen whole. Directories are listed by a few
// threads at once; the result is that of one thread going through the tree
// in name order. The core must be started.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace varnostil::command {

// A file as the walk saw it. A job opens exactly this file or none: a file
// found in a directory is opened in that directory (seen to be the same
// directory) without following a link, and must be the same device and inode.
struct walked_file {
    std::string path;
    off_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool named = false;   // named on the command line (links followed)
    dev_t dir_device = 0; // the directory it was found in, when not named
    ino_t dir_inode = 0;
};

// A path the walk could not take, or left out although the library would
// protect what is there.
struct walk_error {
    std::string path;
    std::string why;
};

// A directory the walk listed, as it was then (for notice_moves).
struct listed_directory {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec changed {}; // its change time, taken once it was opened
    struct timespec listed {};  // the coarse clock just before it was opened
};

struct walk_result {
    std::vector<walked_file> files;
    std::vector<walk_error> errors;
    // Devices some directory or file of which could not be read or was left
    // out: what lives on them was not all seen.
    std::set<dev_t> incomplete_devices;
    // Every directory listed, where the walk was asked to note them.
    std::vector<listed_directory> listed;
};

// note_listings: the directories listed are kept in the result's listed.
walk_result walk_paths(const std::vector<std::string> &paths, bool recursive,
                       const std::string &home, bool note_listings = false);

// The directory a walked file was found in, opened and seen to be the one
// walked (its device and inode), and kept open for the files after it there:
// the files of a directory mostly come in a row. A directory moved away since
// is still the one its files are looked up in; one put at its path is never
// looked in.
class walked_directory {
  public:
    walked_directory() = default;
    ~walked_directory() { let_go(); }
    walked_directory(const walked_directory &) = delete;
    walked_directory &operator=(const walked_directory &) = delete;

    // A descriptor of the directory file was found in (a file found in one:
    // not named), or -1 (errno ESTALE where its path leads to another
    // directory now). It stays this object's.
    int of(const walked_file &file);

    void let_go();

  private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int fd_ = -1;
};

} // namespace varnostil::command
