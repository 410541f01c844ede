// What the metadata directory holds, and which of its meta files belong to no
// file under given directories; of those, which are shown to be orphans: their
// file is gone for certain, so that removing them takes nothing from a file
// that exists.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <sys/types.h>
#include <vector>

#include "home/home.h"
#include "command/file_walk.h"

namespace varnostil::command {

struct meta_entry {
    std::string name;
    ino_t inode = 0;
    off_t bytes = 0;
    bool has_owner = false;
    file_identity owner{};
};

struct intent_entry_file {
    std::string name;
    ino_t inode = 0;
    size_t entries = 0;
    bool live_writer = false;
};

struct temporary_entry {
    std::string name;
    ino_t inode = 0;
    pid_t pid = 0;
    bool writer_alive = false;
};

struct home_survey {
    std::string home;
    bool exists = false;
    std::vector<meta_entry> metas;
    std::vector<intent_entry_file> intents;
    std::vector<temporary_entry> temporaries;
    // Logs of bytes that rebuilds replaced in files changed since their
    // store: a user may want them back, so gc leaves them.
    std::vector<std::string> displaced;
    off_t displaced_bytes = 0;
    bool lock = false;
    std::vector<std::string> event_logs; // ".events.<uid>" and their ".1": gc leaves them
    std::vector<std::string> others;
    off_t meta_bytes = 0;
};

// Reads the directory (the core must be started on it).
home_survey survey_home(const std::string &home);

enum class orphan_kind {
    unproven,         // belongs to no file under the directories; its file may be elsewhere
    inode_reused,     // its inode number now holds another file on the same device
    file_system_seen, // the whole file system of its owner was walked and the file is not there
};

struct unowned_meta {
    const meta_entry *meta;
    orphan_kind kind;
};

// What the metadata directory holds besides, as the walk leaves it out: a
// user's file moved in there (the directory may be shared) would count as
// gone. Each entry's device and inode; a directory in it is not looked into,
// and makes its device not seen whole (added to walk's errors). Taken after
// the walk and before notice_moves, so that a file moved out of it since is
// seen by the change of the directory it went into.
using home_entries = std::set<std::pair<dev_t, ino_t>>;
home_entries look_in_home(const std::string &home, walk_result &walk);

// The meta files that belong to no file of walk; covered: devices whose whole
// file system the walk went through; in_home: what look_in_home found (a
// meta file whose recorded owner is there is kept). A walked file whose path
// no longer leads to it is added to walk's errors, and its device to those
// not seen whole.
std::vector<unowned_meta> unowned_metas(const home_survey &survey, walk_result &walk,
                                        const std::vector<dev_t> &covered,
                                        const home_entries &in_home);

// A field of /proc/self/mountinfo as it names a path (space, tab, newline
// and backslash are escaped there as \ooo).
std::string unescape_mount_field(const std::string &field);

// The devices of the directories among paths that are the root of their file
// system's mount (as /proc/self/mountinfo tells), less those the walk could
// not read in full.
std::vector<dev_t> covered_devices(const std::vector<std::string> &paths, const walk_result &walk);

} // namespace varnostil::command
