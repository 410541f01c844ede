// The check an open makes of the file it opens.
//
// An open that can change the file (for writing, O_TRUNC) is checked before
// the host's own open reaches the file, so that its effects (a block rebuilt,
// metadata generated and stored) stay when the host's open then fails
// (O_CREAT | O_EXCL of an existing file, O_NOFOLLOW on a link, O_DIRECTORY on
// a file), and the file is checked as it was before a descriptor able to
// change it existed.
//
// A read-only open cannot change the file: it is checked through the host's
// own new descriptor, before the call returns to the host (so before the host
// can use it), which saves opening the file a second time. The host's open
// failing changes nothing there: the path is then checked on its own, as it
// would have been before the open.
//
// The check works through a descriptor of its own on the file the path names
// at that moment. The record it leaves is held until the host's open has
// returned, and the host's descriptor attaches to it only when it refers to
// that very file, unchanged since the check (same device, inode and birth
// time, size, modification and change times); otherwise the host's descriptor
// is checked on its own, as if no check had been made before.
#pragma once

#include <sys/stat.h>

#include "frame/call_scope.h"
#include "frame/open_file.h"

namespace varnostil {

struct open_check {
    open_file *record = nullptr; // checked, held by one reference
    struct stat seen {};         // the file as the check left it
    // The check generated the metadata (and stored it): the host's descriptor
    // stores it again at its close, as after any generation; nobody else does.
    bool generated = false;
    // O_TRUNC: the regular file the path named before the host's open, whose
    // content the open is about to drop (it is not checked).
    bool emptying = false;
    dev_t emptied_device = 0;
    ino_t emptied_inode = 0;
};

// Before the host's open of path with flags. Nothing is checked for O_TRUNC
// and O_TMPFILE opens (the content goes, or is new), for paths that do not name
// a regular file, for a file this process holds open already (its record is
// current), and for a file the library cannot read or does not protect.
open_check check_before_open(const char *path, int flags);

// After the host's open returned fd (or -1): fd is taken under protection, on
// the checked record when it refers to the checked file, and the checked
// record is let go.
void adopt_after_check(int fd, const char *path, int flags, open_check &checked);

// Whether an open with these flags is checked through the host's descriptor
// once the host's open returned: read-only, without O_TRUNC, and without
// O_DIRECT (whose reads need aligned buffers) or O_PATH (which cannot read).
bool checked_after_open(int flags);

// After the host's open of path with flags (checked_after_open) returned fd:
// fd is taken under protection and checked, or, when the open failed, the
// file at path is checked as the open would have checked it.
void check_after_open(int fd, const char *path, int flags);

// The host's open, open() (the real call, returning a descriptor or -1), of
// the file the library reaches by path, checked the one way or the other; each
// step under the library lock, the real open without it (an open may wait: a
// FIFO, a lease).
template <typename Open> int open_checked(const char *path, int flags, Open open) {
    if (checked_after_open(flags)) {
        int fd = open();
        call_scope scope;
        check_after_open(fd, path, flags);
        return fd;
    }
    open_check checked;
    {
        call_scope scope;
        checked = check_before_open(path, flags);
    }
    int fd = open();
    call_scope scope;
    adopt_after_check(fd, path, flags, checked);
    return fd;
}

} // namespace varnostil
