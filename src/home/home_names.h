// What the names in the metadata directory are: meta files (the inode number
// in 16 hexadecimal digits), their intent logs ("<meta>.intent"), the
// temporary files of stores in progress or killed ("<meta>.<pid>.tmp",
// "<meta>.intent.<pid>.tmp", or with ".<n>" before ".tmp"), and the lock
// files (".lock.<uid>", one per file owner; ".lock" of earlier builds), and
// the logs of bytes that rebuilds replaced ("<meta>.displaced"), and the
// event logs (".events.<uid>", and ".events.<uid>.1" before it). A meta
// name may carry its file's device after a "-" (16 hexadecimal digits), where
// a file of another file system holds the plain name of the same inode number.
#pragma once

#include <sys/types.h>

namespace varnostil {

enum class home_name_kind { meta, intent, temporary, lock, displaced, events, other };

struct home_name {
    home_name_kind kind = home_name_kind::other;
    ino_t inode = 0; // the inode number the name is made of (not for lock, events, other)
    pid_t pid = 0;   // the storing process (temporary files only)
    size_t meta_length =
        0; // the length of the meta file's name the name is made of (not for lock, other)
};

// Classifies one name of the metadata directory (no directory part).
home_name classify_home_name(const char *name);

} // namespace varnostil
