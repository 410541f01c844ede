/*
 * Keeps a log beside the meta file of the block ranges that processes are about to write, each
 * entry tagged with its writer's pid and start time. announce_blocks appends an entry unless the
 * record's in-memory bitmap shows the blocks as already named; intent::read loads the log for the
 * queries. withdraw_entries reads it under the exclusive lock and has forget_entries drop this
 * process's entries and those of dead processes. Bitmap and log must agree: a set bit stands for
 * an entry this process has written.
 */
#include "blocks/write_intent.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/meta_lock.h"
#include "frame/fatal.h"
#include "frame/real_calls.h"

namespace varnostil {

namespace {

constexpr int64_t window = 64; // blocks named at a time

void intent_path(char *out, size_t size, const char *meta_path) {
    snprintf(out, size, "%s.intent", meta_path);
}

// Field 22 of /proc/PID/stat, the process's start time; 0 when unknown.
uint64_t start_time_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = o_open_2(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = o_read(fd, text, sizeof text - 1);
    o_close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    char *p = strrchr(text, ')');
    if (p == nullptr) return 0;
    // The ')' ends field 2, and each space after it opens the next field, so the loop stops just
    // past the space before field 22. If the text ends sooner, strtoull finds no digits and gives
    // 0, the unknown value.
    int field = 2;
    for (; *p != '\0' && field < 22; ++p)
        if (*p == ' ') ++field;
    return strtoull(p, nullptr, 10);
}

struct self_identity {
    pid_t pid = 0;
    uint64_t start = 0;
};

self_identity self() {
    static self_identity me;
    pid_t pid = getpid();
    // Looked up again when the pid differs from the cached one, as in a forked child, which must
    // not pass for its parent.
    if (me.pid != pid) me = {pid, start_time_of(pid)};
    return me;
}

// The pid alone is not enough, since a later process may be given the same number; the start time
// tells them apart.
bool is_self(const intent_entry &e) {
    self_identity me = self();
    return e.pid == static_cast<uint32_t>(me.pid) && e.start == me.start;
}

bool is_alive(const intent_entry &e) {
    if (is_self(e)) return true;
    pid_t pid = static_cast<pid_t>(e.pid);
    // EPERM means the process exists but may not be signalled, so it still counts as alive.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    uint64_t start = start_time_of(pid);
    // An unreadable start time counts as alive: keeping a stale entry is the cautious choice over
    // dropping a running writer's.
    return start == 0 || start == e.start;
}

bool test_bit(const open_file *r, int64_t b) {
    return b < r->announced_bits && (r->announced[b / 8] >> (b % 8) & 1);
}

void set_bits(open_file *r, int64_t first, int64_t last) {
    if (last >= r->announced_bits) {
        // The size doubles from 1024 and so stays a multiple of 8, which the byte arithmetic
        // relies on. For last = 3000 it goes 1024, 2048, 4096.
        int64_t bits = r->announced_bits == 0 ? 1024 : r->announced_bits;
        while (bits <= last)
            bits *= 2;
        auto *map =
            static_cast<unsigned char *>(realloc(r->announced, static_cast<size_t>(bits / 8)));
        if (map == nullptr) out_of_memory("announce_blocks");
        // realloc leaves the added bytes undefined; uncleared, they could show blocks as named
        // that have no entry.
        memset(map + r->announced_bits / 8, 0, static_cast<size_t>((bits - r->announced_bits) / 8));
        r->announced = map;
        r->announced_bits = bits;
    }
    for (int64_t b = first; b <= last; ++b)
        r->announced[b / 8] |= static_cast<unsigned char>(1 << (b % 8));
}

ssize_t write_all(int fd, const void *data, size_t length) {
    auto *p = static_cast<const unsigned char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = o_write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

intent::~intent() {
    free(entries_);
}

// Replaces whatever an earlier read loaded. A log that cannot be opened, or is shorter than one
// entry, leaves count_ at 0, so no block is named.
void intent::read(const char *meta_path) {
    free(entries_);
    entries_ = nullptr;
    count_ = 0;
    char path[meta_path_size + 16];
    intent_path(path, sizeof path, meta_path);
    int fd = o_open_2(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(intent_entry))) {
        size_t want = static_cast<size_t>(st.st_size) / sizeof(intent_entry);
        entries_ = static_cast<intent_entry *>(malloc(want * sizeof(intent_entry)));
        if (entries_ == nullptr) out_of_memory("intent::read");
        size_t bytes = 0, total = want * sizeof(intent_entry);
        while (bytes < total) {
            ssize_t n = o_read(fd, reinterpret_cast<char *>(entries_) + bytes, total - bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes += static_cast<size_t>(n);
        }
        // Counts only whole entries actually read, so a partial one at the end is ignored.
        count_ = bytes / sizeof(intent_entry);
    }
    o_close(fd);
}

bool intent::names(int64_t block) const {
    for (size_t i = 0; i < count_; ++i)
        if (entries_[i].first <= block && block <= entries_[i].last) return true;
    return false;
}

bool intent::names_for_others(int64_t block) const {
    for (size_t i = 0; i < count_; ++i)
        if (entries_[i].first <= block && block <= entries_[i].last && !is_self(entries_[i]))
            return true;
    return false;
}

bool intent::has_others() const {
    for (size_t i = 0; i < count_; ++i)
        if (!is_self(entries_[i])) return true;
    return false;
}

bool intent::has_live_others() const {
    for (size_t i = 0; i < count_; ++i)
        if (!is_self(entries_[i]) && is_alive(entries_[i])) return true;
    return false;
}

void announce_blocks(open_file *record, int64_t first, int64_t last) {
    if (first > last) return;
    if (record->announcer != getpid()) {
        // A forked child: the entries so far are its parent's.
        if (record->announced != nullptr)
            memset(record->announced, 0, static_cast<size_t>(record->announced_bits / 8));
        record->announcer = getpid();
    }
    bool all = true;
    for (int64_t b = first; b <= last && all; ++b)
        all = test_bit(record, b);
    if (all) return;
    self_identity me = self();
    // Widened to whole windows so that nearby writes share an entry: blocks 70 to 130 are named as
    // 64 to 191.
    intent_entry entry{static_cast<uint32_t>(me.pid), 0, me.start, first - first % window,
                       last - last % window + window - 1};
    char path[meta_path_size + 16];
    intent_path(path, sizeof path, record->meta_path);
    // Shared, so several processes can append at once, each at the end through O_APPEND, while
    // withdraw_entries, which takes the lock exclusive, waits.
    meta_lock lock(record->inode, false);
    int fd = o_open_3(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    chkerr(fd, "announce: open intent record");
    chkerr(write_all(fd, &entry, sizeof entry), "announce: write intent record");
    chkerr(o_close(fd), "announce: close intent record");
    // Set only after the entry is written, and for the whole widened range, so later writes inside
    // it return early without touching the log.
    set_bits(record, entry.first, entry.last);
}

// current must match the log as it stands: an entry appended after it was read would be lost in
// the unlink or the rename. The bits are cleared even when current is empty, so the next write is
// named afresh.
void forget_entries(open_file *record, const intent &current) {
    if (record->announced != nullptr)
        memset(record->announced, 0, static_cast<size_t>(record->announced_bits / 8));
    if (current.count_ == 0) return;
    char path[meta_path_size + 16];
    intent_path(path, sizeof path, record->meta_path);
    size_t kept = 0;
    auto *keep = static_cast<intent_entry *>(malloc(current.count_ * sizeof(intent_entry)));
    if (keep == nullptr) out_of_memory("forget_entries");
    for (size_t i = 0; i < current.count_; ++i)
        if (!is_self(current.entries_[i]) && is_alive(current.entries_[i]))
            keep[kept++] = current.entries_[i];
    if (kept == 0) {
        o_unlink(path);
    } else if (kept < current.count_) {
        char temporary[meta_path_size + 48];
        // Written under another name and renamed over the log, so a reader opens either the old
        // list or the new one, never a half-written one.
        snprintf(temporary, sizeof temporary, "%s.%d.tmp", path, static_cast<int>(getpid()));
        int fd = o_open_3(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        chkerr(fd, "forget_entries: open intent record");
        chkerr(write_all(fd, keep, kept * sizeof(intent_entry)),
               "forget_entries: write intent record");
        chkerr(o_close(fd), "forget_entries: close intent record");
        if (rename(temporary, path) != 0) error("forget_entries: rename intent record");
    }
    free(keep);
}

void withdraw_entries(open_file *record) {
    // In a forked child that has announced nothing, the bits are still its parent's, so there is
    // nothing of its own to withdraw.
    if (record->announced == nullptr || record->announcer != getpid()) return;
    bool any = false;
    for (int64_t i = 0; i < record->announced_bits / 8 && !any; ++i)
        any = record->announced[i] != 0;
    if (!any) return;
    // Taken before the read, so that no announcement slips in between reading the log and
    // replacing it.
    meta_lock lock(record->inode, true);
    intent current;
    current.read(record->meta_path);
    forget_entries(record, current);
}

void remove_intent(const char *meta_path) {
    char path[meta_path_size + 16];
    intent_path(path, sizeof path, meta_path);
    o_unlink(path);
}

} // namespace varnostil
