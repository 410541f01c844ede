#include "command/file_job.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "whole_file/block_rebuild.h"
#include "blocks/block_io.h"
#include "whole_file/block_repair.h"
#include "whole_file/file_adopt.h"
#include "whole_file/file_verdict.h"
#include "blocks/md5.h"
#include "home/home.h"
#include "frame/open_file.h"
#include "frame/real_calls.h"

namespace varnostil::command {

namespace {

outcome outcome_of(verdict_kind kind) {
    switch (kind) {
    case verdict_kind::intact:
        return outcome::intact;
    case verdict_kind::repairable:
        return outcome::repairable;
    case verdict_kind::damaged:
        return outcome::damaged;
    case verdict_kind::no_metadata:
        return outcome::no_metadata;
    case verdict_kind::foreign_metadata:
        return outcome::foreign_metadata;
    case verdict_kind::stale_metadata:
        return outcome::stale_metadata;
    case verdict_kind::busy:
        return outcome::busy;
    case verdict_kind::unreadable:
        return outcome::unreadable;
    }
    return outcome::failed;
}

void take_verdict(file_result &r, const file_verdict &v) {
    r.what = outcome_of(v.kind);
    r.differing = v.differing;
    r.pending = v.pending;
    r.listed_count = 0;
    for (int64_t i = 0; i < v.differing && i < verdict_listed && i < result_listed; ++i)
        r.listed[r.listed_count++] = v.listed[i];
}

// The record of one file for the length of a job; the descriptor and the
// record go with it.
struct job_file {
    int fd = -1;
    open_file *record = nullptr;
    ~job_file() {
        if (record != nullptr) del_open_file(record);
        if (fd >= 0) close(fd);
    }
};

bool lock_file_present(uid_t owner) {
    struct stat st;
    std::string path = std::string(home_dir) + "/.lock." + std::to_string(owner);
    return stat(path.c_str(), &st) == 0;
}

// The directory of the last file opened in one (see walked_directory).
walked_directory held;

// Opens the walked file: where the walk found it in a directory, in that
// directory (the same device and inode as walked) and without following a
// link, so that a rename, link or mount put on the way since leads nowhere
// else. Never a terminal taken as the controlling one, never a wait on a FIFO.
int open_walked(const walked_file &file) {
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // A path named on the command line is taken as named (links followed);
    // a file found in a directory is looked up in that directory, seen to be
    // the one walked, without following a link.
    int dir = AT_FDCWD;
    std::string name = file.path;
    int follow = 0;
    struct stat st;
    if (!file.named) {
        name = file.path.substr(file.path.rfind('/') + 1);
        dir = held.of(file);
        if (dir < 0) return -1;
        follow = O_NOFOLLOW;
    }
    // Looked at before it is opened: a device or FIFO swapped in is never
    // opened at all (an open alone can rewind a tape).
    int handle = openat(dir, name.c_str(), O_PATH | follow | O_CLOEXEC);
    int fd = -1, e = errno;
    if (handle >= 0) {
        if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.device ||
            st.st_ino != file.inode) {
            e = S_ISLNK(st.st_mode) ? ELOOP : ESTALE;
        } else {
            std::string proc = "/proc/self/fd/" + std::to_string(handle);
            fd = open(proc.c_str(), flags);
            e = errno;
            // Without /proc (a bare chroot): by name once more; the caller
            // compares what it opened with the walk's.
            if (fd < 0 && e == ENOENT) {
                fd = openat(dir, name.c_str(), flags | follow);
                e = errno;
            }
        }
        close(handle);
    }
    errno = e;
    return fd;
}

// Whether whole block b of the file reads as its slot.
bool reads_as_its_slot(open_file *record, block_io &io, int64_t b) {
    unsigned char block[block_size];
    unsigned char digest[digest_size];
    if (io.read_at(block, block_size, b * static_cast<off_t>(block_size)) !=
        static_cast<ssize_t>(block_size))
        return false;
    get_md5(digest, block, block_size);
    return memcmp(digest, record->slot(b), digest_size) == 0;
}

} // namespace

void end_file_jobs() {
    held.let_go();
}

file_result do_file_job(job_kind kind, const walked_file &file, std::atomic<uint64_t> *progress) {
    const std::string &path = file.path;
    file_result r;
    job_file f;
    f.fd = open_walked(file);
    if (f.fd < 0) {
        r.error = errno;
        return r;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        r.error = errno;
        return r;
    }
    if (st.st_dev != file.device || st.st_ino != file.inode) {
        r.error = ESTALE;
        return r;
    }
    r.size = st.st_size;
    if (!S_ISREG(st.st_mode) || !protectable(f.fd, path.c_str(), st)) {
        r.what = outcome::skipped;
        return r;
    }
    // The library's own bound: no table is made for such a file, by anyone.
    if (beyond_protection(slot_count(st.st_blocks, st.st_size))) {
        r.what = outcome::too_large;
        return r;
    }
    // A file just written may still change its allocation when the file
    // system writes it out, and the slot count follows the allocation: metadata
    // made before would not fit the file for long. Written out first, it does.
    if (kind == job_kind::protect || kind == job_kind::accept) fdatasync(f.fd);
    f.record = new_open_file(path.c_str());
    update_open_file(f.record, f.fd);
    f.record->start_table(f.record->blocks());
    block_io io(f.record, f.fd);

    // The same lock as a host's open check: no writer names new blocks while
    // the file is read. A check takes it only where hosts have made the lock
    // file, so that it creates nothing.
    std::optional<meta_lock> lock;
    if (kind != job_kind::check || lock_file_present(f.record->uid))
        lock.emplace(f.record->uid, f.record->inode, true);
    // Root does not wait for another user's lock: the file is busy.
    if (lock && lock->busy()) {
        r.what = outcome::busy;
        return r;
    }

    if (kind == job_kind::protect || kind == job_kind::accept) {
        switch (adopt_file(f.record, io, kind == job_kind::accept, *lock)) {
        case adopt_outcome::stored:
            r.what = outcome::protected_now;
            break;
        case adopt_outcome::kept:
            r.what = outcome::kept;
            break;
        case adopt_outcome::busy:
            r.what = outcome::busy;
            break;
        case adopt_outcome::unreadable:
            r.what = outcome::unreadable;
            break;
        }
        return r;
    }

    // Only a repair needs what its rebuild would take from the pass (the XOR
    // of every block as read): a check does not compute it.
    auto pass = kind == job_kind::repair ? std::make_unique<passed_parity>() : nullptr;
    file_verdict v = judge_file(f.record, io, progress, pass.get());
    take_verdict(r, v);
    if (kind != job_kind::repair || v.kind != verdict_kind::repairable) return r;
    if (!io.writable()) {
        r.what = outcome::failed;
        r.error = EACCES;
        return r;
    }
    // The rebuild proves itself once more as it is made: nothing unproven is
    // written. Nobody else is at work on the file: the verdict found no live
    // writer, and none can name blocks while the lock is held.
    // It is made from what the verdict's pass read, so the file is read once.
    repair_allowance allowance(f.record);
    if (!allowance.rebuild(io, v.listed[0], [] { return false; }, *pass)) return r;
    // Every other block was intact in the pass: the file is intact again
    // once the rebuilt block reads back as its slot.
    if (reads_as_its_slot(f.record, io, v.listed[0])) {
        r.what = outcome::repaired;
        return r;
    }
    file_verdict after = judge_file(f.record, io);
    if (after.kind == verdict_kind::intact) {
        r.what = outcome::repaired;
    } else {
        take_verdict(r, after);
    }
    return r;
}

} // namespace varnostil::command
