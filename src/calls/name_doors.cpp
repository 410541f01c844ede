// Removing and replacing names: unlinkat, and rename, renameat and renameat2
// over an existing file. A file whose last name goes takes its meta file with
// it, as unlink does, so that meta files of files long gone do not pile up in
// the metadata directory (editors, sed -i, git and rsync replace files by
// renaming a new one over them).
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/home.h"
#include "calls/door_export.h"
#include "calls/door_support.h"
#include "frame/call_scope.h"
#include "frame/real_calls.h"

namespace {

using namespace varnostil;

// The regular file the name dirfd/path stands for (never a symbolic link's
// target), when the name is its last: its removal ends the file.
bool last_name(int dirfd, const char *path, file_identity *id) {
    struct stat st;
    return path != nullptr && identity_at(dirfd, path, false, id, &st) && st.st_nlink <= 1;
}

// Replaces or removes a name through real(); the file it named loses its meta
// file once the call succeeds. A name that stays the same file (a rename onto
// another name of it) ends nothing.
template <typename Real>
int drop_name(int dirfd, const char *path, int from_dir, const char *from, Real real) {
    if (door_bypass()) return real();
    call_scope scope;
    file_identity gone;
    bool ends = last_name(dirfd, path, &gone);
    if (ends && from != nullptr) {
        file_identity moved;
        struct stat st;
        if (identity_at(from_dir, from, false, &moved, &st) && moved.device == gone.device &&
            moved.inode == gone.inode)
            ends = false;
    }
    int result = scope.pass(real);
    if (result == 0 && ends) delete_meta_for(gone);
    return result;
}

} // namespace

DOOR(int, unlinkat, (int dirfd, const char *path, int flags), (dirfd, path, flags)) {
    auto real = [&] { return o_unlinkat(dirfd, path, flags); };
    if (flags & AT_REMOVEDIR) {
        door_bypass();
        return real();
    }
    return drop_name(dirfd, path, AT_FDCWD, nullptr, real);
}

DOOR(int, rename, (const char *from, const char *to), (from, to)) {
    return drop_name(AT_FDCWD, to, AT_FDCWD, from, [&] { return o_rename(from, to); });
}

DOOR(int, renameat, (int from_dir, const char *from, int to_dir, const char *to),
     (from_dir, from, to_dir, to)) {
    return drop_name(to_dir, to, from_dir, from,
                     [&] { return o_renameat(from_dir, from, to_dir, to); });
}

DOOR(int, renameat2, (int from_dir, const char *from, int to_dir, const char *to, unsigned flags),
     (from_dir, from, to_dir, to, flags)) {
    auto real = [&] { return o_renameat2(from_dir, from, to_dir, to, flags); };
    // An exchange keeps both files; a rename that may not replace ends none.
    if (flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) {
        door_bypass();
        return real();
    }
    return drop_name(to_dir, to, from_dir, from, real);
}
