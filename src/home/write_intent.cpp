#include "home/write_intent.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/meta_file.h"
#include "home/meta_identity.h"
#include "home/meta_lock.h"
#include "home/sync_order.h"
#include "home/writer_presence.h"
#include "frame/descriptor_room.h"
#include "frame/fatal.h"
#include "frame/full_io.h"
#include "frame/library_lock.h"
#include "frame/library_memory.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr int64_t window = blocks_named_at_a_time;
// Blocks one announcement marks as named in the record's bitmap. A length
// change may name far more (a length the file system then refuses); those
// are named in the entry all the same, and only named again if written.
constexpr int64_t most_marked = int64_t{1} << 22;

void intent_path(char *out, size_t size, const char *meta_path) {
    snprintf(out, size, "%s.intent", meta_path);
}

// What /proc/PID/stat says of a process: its start time (field 22, clock
// ticks since boot; 0 when unknown) and whether it has ended (a zombie not yet
// reaped still has an entry there).
struct process_state {
    uint64_t start = 0;
    bool ended = false;
};

// What /proc/PID/status says of a process: its number of threads (0 when
// unknown: a process whose first thread ended runs on while others are left)
// and its effective user. The owner of /proc/PID is not: a process that made
// itself undumpable shows as root's there.
struct process_status {
    long threads = 0;
    bool uid_known = false;
    uid_t uid = 0;
};

// Reads /proc/PID/LEAF into space, ended by a NUL: its length, or -1 where
// it could not be read (the process is gone).
ssize_t read_proc_text(pid_t pid, const char *leaf, scratch &space, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), leaf);
    int fd = own_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char *text = space.chars();
    ssize_t have = read_full(fd, text, size - 1);
    o_close(fd);
    text[have > 0 ? have : 0] = '\0';
    return have;
}

process_status status_of(pid_t pid) {
    process_status out;
    scratch status(4096);
    if (read_proc_text(pid, "status", status, 4096) < 0) return out;
    char *text = status.chars();
    if (const char *line = strstr(text, "\nThreads:")) out.threads = strtol(line + 9, nullptr, 10);
    if (const char *line = strstr(text, "\nUid:")) {
        // Real, effective, saved and file-system user: the second.
        char *end = nullptr;
        strtoul(line + 5, &end, 10);
        unsigned long effective = strtoul(end, &end, 10);
        if (end != nullptr && end != line + 5) {
            out.uid_known = true;
            out.uid = static_cast<uid_t>(effective);
        }
    }
    return out;
}

process_state state_of(pid_t pid) {
    process_state out;
    scratch stat_text(1024);
    if (read_proc_text(pid, "stat", stat_text, 1024) <= 0) return out;
    char *text = stat_text.chars();
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    char *p = strrchr(text, ')');
    if (p == nullptr || p[1] != ' ') return out;
    out.ended = p[2] == 'Z' || p[2] == 'X' || p[2] == 'x';
    if (p[2] == 'Z' && status_of(pid).threads > 1) out.ended = false; // only its first thread ended
    int field = 2;
    for (; *p != '\0' && field < 22; ++p)
        if (*p == ' ') ++field;
    out.start = strtoull(p, nullptr, 10);
    return out;
}

uint64_t start_time_of(pid_t pid) {
    return state_of(pid).start;
}

// Opens the trusted intent log at path for appending one entry, made when
// missing: the descriptor; -1 with errno EPERM when an entry this process may
// not use stands there (another user's, a link, a directory, a FIFO) or the
// log is at its bound; -1 with the open's errno otherwise.
int open_for_append(const char *path, const file_owner &owner, int64_t bound) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        int fd = open_home_file(path, O_WRONLY | O_APPEND, owner, &st);
        if (fd >= 0) {
            if (st.st_size + static_cast<off_t>(sizeof(intent_entry)) <= bound) {
                // Made while the file was more open than it is now.
                if ((st.st_mode & 07777 & ~home_file_mode(owner, st.st_gid == owner.gid)) != 0)
                    give_home_file(fd, owner);
                return fd;
            }
            o_close(fd);
            errno = EPERM;
            return -1;
        }
        if (errno == ENOENT) {
            fd = create_home_file(path, O_WRONLY | O_APPEND, owner);
            // Several processes may make the log at once: none removes a
            // log another made, the loser opens the winner's.
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;
        }
        if (errno != EPERM && errno != ELOOP && errno != EISDIR && errno != ENXIO &&
            errno != EACCES)
            return -1;
        // Not the owner's: its entries count for nothing. It is replaced by an
        // empty log of the owner's, where this process may replace it.
        path_buffer temporary_name;
        char *temporary = temporary_name.chars();
        int t = create_temporary_home_file(temporary, temporary_name.size, path, owner);
        if (t < 0) break;
        o_close(t);
        if (o_rename(temporary, path) != 0) {
            o_unlink(temporary);
            break;
        }
    }
    errno = EPERM;
    return -1;
}

struct self_identity {
    pid_t pid = 0;
    uint64_t start = 0;
};

self_identity self() {
    static self_identity me;
    pid_t pid = getpid();
    if (me.pid != pid) me = {pid, start_time_of(pid)};
    return me;
}

// An entry of this process's id and start time is its own, whatever slot it
// names: an image before an exec made it with a slot let go at the exec, and
// its records are this image's to store. (A process on another machine with
// the same id and the same start time, to the clock tick, would be taken for
// this one.)
bool is_self(const intent_entry &e) {
    self_identity me = self();
    return e.pid == static_cast<uint32_t>(me.pid) && e.start == me.start;
}

// Whether the process of an entry still runs on this machine: its id names a
// process other than init (kill would reach every process for -1, a group for
// 0), with the entry's start time, run by the file's owner or root. An entry
// of init (a host that was a container's first process) is that of an ended
// process unless it is this process's own.
bool runs_here(const intent_entry &e, uid_t owner) {
    if (is_self(e)) return true;
    if (e.pid <= 1 || e.pid > pid_limit) return false;
    pid_t pid = static_cast<pid_t>(e.pid);
    int saved = errno;
    bool exists = kill(pid, 0) == 0 || errno == EPERM;
    errno = saved;
    if (!exists) return false;
    process_state state = state_of(pid);
    if (state.ended || state.start != e.start) return false;
    process_status status = status_of(pid);
    return !status.uid_known || status.uid == owner || status.uid == 0;
}

// Whether the writer of an entry is still at work: it runs here, or (on this
// machine or another client's) holds the presence slot its entry names. A
// slot whose lock cannot be asked about leaves the answer to this machine.
bool is_alive(const intent_entry &e, uid_t owner, presence_probe &probe) {
    if (runs_here(e, owner)) return true;
    return e.presence != 0 && probe.ask(e.presence) == presence_probe::answer::held;
}

// Whether an entry can stand for a write at all: no process has the id 0 or
// one beyond the kernel's limit.
bool well_formed(const intent_entry &e) {
    return e.pid >= 1 && e.pid <= pid_limit && e.first >= 0 && e.last >= e.first;
}

bool test_bit(const open_file *r, int64_t b) {
    return b < r->announced_bits && (r->announced[b / 8] >> (b % 8) & 1);
}

void set_bits(open_file *r, int64_t first, int64_t last) {
    if (last >= r->announced_bits) {
        int64_t bits = r->announced_bits == 0 ? 1024 : r->announced_bits;
        while (bits <= last)
            bits *= 2;
        auto *map = static_cast<unsigned char *>(
            memory_resize(r->announced, static_cast<size_t>(bits / 8)));
        if (map == nullptr) out_of_memory("announce_blocks");
        r->announced = map;
        r->announced_bits = bits;
    }
    for (int64_t b = first; b <= last; ++b)
        r->announced[b / 8] |= static_cast<unsigned char>(1 << (b % 8));
}

// Rewrites the intent log of the meta file at meta_path with only the
// entries of other processes that still run (under the exclusive meta lock),
// removing it when none are left.
void keep_live_others(const char *meta_path, const file_owner &owner, const intent_entry *entries,
                      const unsigned char *alive, size_t count, const meta_lock &held) {
    // Under a busy lock nothing is rewritten: the entries only name too much.
    if (count == 0 || !keeps_home_files(owner) || held.busy()) return;
    path_buffer intent_name;
    char *path = intent_name.chars();
    intent_path(path, intent_name.size, meta_path);
    size_t kept = 0;
    auto *keep = static_cast<intent_entry *>(memory_take(count * sizeof(intent_entry)));
    if (keep == nullptr) out_of_memory("forget_entries");
    for (size_t i = 0; i < count; ++i)
        if (alive[i]) keep[kept++] = entries[i];
    if (kept == 0) {
        o_unlink(path);
    } else if (kept < count) {
        path_buffer temporary_name;
        char *temporary = temporary_name.chars();
        int fd = create_temporary_home_file(temporary, temporary_name.size, path, owner);
        // Where the log cannot be rewritten (an entry this process may not
        // replace), the entries stay: they only ever name too much.
        if (fd < 0 && errno == EEXIST) {
            memory_give_back(keep);
            return;
        }
        chkerr(fd, "forget_entries: open intent log");
        chkerr(write_full(fd, keep, kept * sizeof(intent_entry)),
               "forget_entries: write intent log");
        // The entries kept are other processes' unstored writes: the new
        // log is on disk before its name replaces the old one's.
        bool synced = sync_descriptor_data(fd);
        chkerr(o_close(fd), "forget_entries: close intent log");
        if (!synced) {
            o_unlink(temporary);
            memory_give_back(keep);
            return;
        }
        if (o_rename(temporary, path) != 0) {
            int e = errno;
            o_unlink(temporary);
            if (e != EPERM && e != EACCES && e != EISDIR && e != ENOTEMPTY && e != EEXIST)
                error("forget_entries: rename intent log");
        }
    }
    memory_give_back(keep);
}

} // namespace

intent::~intent() {
    memory_give_back(entries_);
    memory_give_back(alive_);
    memory_give_back(all_);
}

size_t intent::merge(run *runs, size_t count) {
    std::sort(runs, runs + count, [](const run &a, const run &b) { return a.first < b.first; });
    size_t merged = 0;
    for (size_t i = 0; i < count; ++i) {
        // runs[i].first - 1 cannot overflow: every run starts at 0 or later.
        if (merged > 0 && runs[i].first - 1 <= runs[merged - 1].last) {
            if (runs[i].last > runs[merged - 1].last) runs[merged - 1].last = runs[i].last;
        } else {
            runs[merged++] = runs[i];
        }
    }
    return merged;
}

bool intent::within(const run *runs, size_t count, int64_t block) {
    // The last run that starts at or before block.
    const run *end = runs + count;
    const run *after =
        std::upper_bound(runs, end, block, [](int64_t b, const run &r) { return b < r.first; });
    return after != runs && block <= (after - 1)->last;
}

void intent::read(const open_file *record) {
    read(record->meta_path, owner_of(record), intent_bytes_for(record->blocks()));
}

void intent::read(const char *meta_path, const file_owner &owner, int64_t bound) {
    memory_give_back(entries_);
    memory_give_back(alive_);
    memory_give_back(all_);
    entries_ = nullptr;
    alive_ = nullptr;
    all_ = others_ = nullptr;
    count_ = all_count_ = others_count_ = 0;
    overflowed_ = false;
    path_buffer intent_name;
    char *path = intent_name.chars();
    intent_path(path, intent_name.size, meta_path);
    struct stat st;
    int fd = open_home_file(path, O_RDONLY, owner, &st);
    if (fd < 0) return;
    if (st.st_size > bound) {
        // Not read: its cost is not the reader's to pay. Whatever it names
        // stays a write.
        overflowed_ = true;
        o_close(fd);
        return;
    }
    if (st.st_size >= static_cast<off_t>(sizeof(intent_entry))) {
        size_t want = static_cast<size_t>(st.st_size) / sizeof(intent_entry);
        entries_ = static_cast<intent_entry *>(memory_take(want * sizeof(intent_entry)));
        if (entries_ == nullptr) out_of_memory("intent::read");
        ssize_t bytes = read_full(fd, entries_, want * sizeof(intent_entry));
        size_t read_count = bytes > 0 ? static_cast<size_t>(bytes) / sizeof(intent_entry) : 0;
        for (size_t i = 0; i < read_count; ++i)
            if (well_formed(entries_[i])) entries_[count_++] = entries_[i];
    }
    o_close(fd);
    if (count_ == 0) return;
    alive_ = static_cast<unsigned char *>(memory_take(count_));
    if (alive_ == nullptr) out_of_memory("intent::read");
    // A process names many runs: its liveness is asked once.
    intent_entry last_asked{};
    bool last_alive = false;
    presence_probe probe(owner.uid);
    for (size_t i = 0; i < count_; ++i) {
        const intent_entry &e = entries_[i];
        if (is_self(e)) {
            alive_[i] = 0;
            continue;
        }
        if (i == 0 || e.pid != last_asked.pid || e.start != last_asked.start ||
            e.presence != last_asked.presence) {
            last_asked = e;
            last_alive = is_alive(e, owner.uid, probe);
        }
        alive_[i] = last_alive ? 1 : 0;
    }
    // A check asks about every block of a file: the runs are sorted once so
    // that each question is a binary search.
    all_ = static_cast<run *>(memory_take(2 * count_ * sizeof(run)));
    if (all_ == nullptr) out_of_memory("intent::read");
    others_ = all_ + count_;
    for (size_t i = 0; i < count_; ++i) {
        all_[i] = {entries_[i].first, entries_[i].last};
        if (!is_self(entries_[i])) others_[others_count_++] = all_[i];
    }
    all_count_ = merge(all_, count_);
    others_count_ = merge(others_, others_count_);
}

bool intent::names(int64_t block) const {
    return overflowed_ || within(all_, all_count_, block);
}

bool intent::names_for_others(int64_t block) const {
    return overflowed_ || within(others_, others_count_, block);
}

bool intent::has_others() const {
    if (overflowed_) return true;
    for (size_t i = 0; i < count_; ++i)
        if (!is_self(entries_[i])) return true;
    return false;
}

bool intent::has_live_others() const {
    for (size_t i = 0; i < count_; ++i)
        if (alive_[i]) return true;
    return false;
}

int announce_blocks(open_file *record, int64_t first, int64_t last, off_t from) {
    if (first > last) return 0;
    // A sync the program made before now does not cover this change.
    record->note_change();
    if (record->announcer != fork_generation()) {
        // A forked child: the entries so far are its parent's.
        if (record->announced != nullptr)
            memset(record->announced, 0, static_cast<size_t>(record->announced_bits / 8));
        record->announcer = fork_generation();
        record->synced_runs = 0;
    }
    if (from < 0 || from < record->size()) record->rewrote = 1;
    bool all = true;
    for (int64_t b = first; b <= last && all; ++b)
        all = test_bit(record, b);
    if (all) return 0;
    // Blocks past the length of every meta file the disk may hold are
    // explained by the length change after a cut, once the check knows a
    // writer under the library moved it: the first entry between stores is
    // made durable where a meta file on disk describes any byte (without
    // one, a moved length is taken for a program the library did not see,
    // and the whole file for its new state), and later ones past that length
    // need no sync. Any other entry is made durable before the change goes
    // ahead, and each such run is twice as wide as the one before it (up to
    // 256 MiB), so a file pays a handful of syncs between stores, not one per
    // window.
    bool durable = first < record->durable_floor ||
                   (record->synced_runs == 0 && record->durable_floor > 0) ||
                   meta_changed(record);
    int64_t width = window;
    if (durable) width <<= record->synced_runs < 10 ? record->synced_runs : 10;
    self_identity me = self();
    intent_entry entry{static_cast<uint32_t>(me.pid), 0, me.start, first - first % width,
                       last - last % width + width - 1};
    path_buffer intent_name;
    char *path = intent_name.chars();
    intent_path(path, intent_name.size, record->meta_path);
    // The intent log and its lock are the library's own: where the
    // metadata directory cannot take them (no descriptor left, no space, a
    // read-only file system), the change is refused with that error before
    // anything of it happens, and the host carries on.
    int saved = errno;
    int error = 0;
    bool named = false;
    if (keeps_home_files(owner_of(record))) {
        entry.presence = presence_slot(record->uid);
        meta_lock lock(record->uid, record->inode, false);
        error = lock.resource_error();
        // Another user's process holds the lock (see meta_lock.h): the write
        // is made as another user's process makes it, the meta file gone
        // first. An entry appended now could be lost to a store under way.
        bool may_name = error == 0 && !lock.busy();
        int fd = may_name
                     ? open_for_append(path, owner_of(record), intent_bytes_for(record->blocks()))
                     : -1;
        // A directory this process may not write (its credentials changed)
        // is as good as no trusted log: the meta file goes instead.
        if (may_name && fd < 0 && errno != EPERM && errno != EACCES) error = errno;
        // An entry past the host's file size limit is refused as the host's
        // own write past it would be, without the signal that ends it.
        if (fd >= 0 && error == 0 && !own_file_may_grow(fd, sizeof entry)) error = EFBIG;
        if (fd >= 0 && error == 0 && write_full(fd, &entry, sizeof entry) < 0) error = errno;
        // The log itself, and (once between stores) its name in the
        // directory, which may have been made by a write that needed no sync.
        if (fd >= 0 && error == 0 && durable &&
            (!sync_descriptor_data(fd) || (record->synced_runs == 0 && !sync_home())))
            error = EIO;
        if (fd >= 0 && o_close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && durable) ++record->synced_runs;
        named = fd >= 0 && error == 0;
    }
    errno = saved;
    if (error != 0) return error;
    // No trusted log can take the entry: the meta file goes instead (out of
    // the lock), so no check takes this write for damage; the next store
    // makes it anew.
    if (!named) delete_meta(record);
    errno = saved;
    // An entry made without a sync counts as named only for the blocks the
    // length explains: a later change below them is named again, durably.
    int64_t marked = durable || entry.first >= record->durable_floor ? entry.first
                                                                    : record->durable_floor;
    set_bits(record, marked,
             entry.last - marked < most_marked ? entry.last : marked + most_marked - 1);
    return 0;
}

void forget_entries(open_file *record, const intent &current, const meta_lock &held) {
    record->synced_runs = 0;
    if (record->announced != nullptr)
        memset(record->announced, 0, static_cast<size_t>(record->announced_bits / 8));
    if (current.overflowed()) {
        // Past what a reader of the file reads: the owner's store reads it
        // whole, so that live writers' entries stay and the rest go.
        intent whole;
        whole.read(record->meta_path, owner_of(record));
        keep_live_others(record->meta_path, owner_of(record), whole.entries_, whole.alive_,
                         whole.count_, held);
        return;
    }
    keep_live_others(record->meta_path, owner_of(record), current.entries_, current.alive_,
                     current.count_, held);
}

void withdraw_entries(open_file *record) {
    if (record->announced == nullptr || record->announcer != fork_generation()) return;
    bool any = false;
    for (int64_t i = 0; i < record->announced_bits / 8 && !any; ++i)
        any = record->announced[i] != 0;
    if (!any) return;
    meta_lock lock(record->uid, record->inode, true);
    intent current;
    current.read(record);
    forget_entries(record, current, lock);
}

void remove_intent(const char *meta_path, const file_owner &owner) {
    // The meta path ends in the inode number, in hexadecimal: the lock's byte.
    const char *name = strrchr(meta_path, '/');
    ino_t inode = static_cast<ino_t>(strtoull(name != nullptr ? name + 1 : meta_path, nullptr, 16));
    meta_lock lock(owner.uid, inode, true);
    intent current;
    current.read(meta_path, owner);
    keep_live_others(meta_path, owner, current.entries_, current.alive_, current.count_, lock);
}

} // namespace varnostil
