#include "home/meta_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "blocks/md5.h"
#include "home/meta_trust.h"
#include "home/sync_order.h"
#include "home/write_intent.h"
#include "frame/descriptor_room.h"
#include "frame/fatal.h"
#include "frame/full_io.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

int64_t meta_length(int64_t slots) {
    return static_cast<int64_t>(block_size) + 16 * slots;
}

// The most slots a meta file of the record's file can hold as the library
// writes it: its slot count at some store, when the file may have been fully
// allocated (eight 512-byte units a block) or its allocation up to twice
// that, or twice what it is now, and 64 MiB more (a file system's
// preallocation, given back since; a compressing file system's allocation
// shrinks after the store). More was not written for this file: it counts as
// absent, and nobody pays to read it.
int64_t most_stored_slots(const open_file *record) {
    int64_t full = 16 * block_count(record->size());
    int64_t now = 2 * record->blocks();
    int64_t most = (full > now ? full : now) + (int64_t{64} << 20) / 512;
    return most < max_protected_slots ? most : max_protected_slots;
}

void note_seen(open_file *record, const struct stat &st) {
    record->meta_seen = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, true};
}

// Says once per process that a meta file could not be stored because of an
// entry this process may not replace.
void report_blocked(const char *meta_path) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    write_stderr("varnostil: an entry this user may not replace stands at ");
    write_stderr(meta_path);
    write_stderr("; not stored\n");
}

// A store this process cannot make now: no descriptor left (a host at its
// limit, at exit), or a metadata directory it may not write (a host that
// changed its credentials). Reported once, with the reason.
void report_not_stored(const char *meta_path, int error) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    write_stderr("varnostil: no meta file can be made at ");
    write_stderr(meta_path);
    write_stderr(error == EMFILE || error == ENFILE ? " (no file descriptor left)"
                 : error == EFBIG                    ? " (past the file size limit)"
                                                     : " (permission denied)");
    write_stderr("; not stored\n");
}

// Whether stored slots [from, to) of the meta file fd are all zero: holes are
// not read.
bool slots_zero(int fd, int64_t from, int64_t to) {
    off_t at = meta_length(from);
    const off_t end = meta_length(to);
    constexpr size_t chunk = 64 * 1024;
    scratch space(chunk);
    while (at < end) {
        off_t data = o_lseek(fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) return true; // no data past at: zero to the end
        if (data >= end) return true;
        if (data > at) at = data; // (a file system that cannot tell: all of it is data)
        size_t length = end - at < static_cast<off_t>(chunk) ? static_cast<size_t>(end - at) : chunk;
        ssize_t got = pread_full(fd, space.bytes(), length, at);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i)
            if (space.bytes()[i] != 0) return false;
        at += got;
    }
    return true;
}

// Whether a meta file whose first held slots are in the record is torn for a
// file of length blocks (see load_meta): a block without its slot in memory
// (the stored slots past held are zero), or a zero slot.
bool torn(const open_file *record, int64_t held, int64_t blocks) {
    if (held < blocks) return true;
    static const unsigned char zero[digest_size] = {};
    const unsigned char *slots = blocks > 0 ? record->slot(0) : nullptr;
    for (int64_t b = 0; b < blocks; ++b)
        if (memcmp(slots + b * static_cast<int64_t>(digest_size), zero, digest_size) == 0)
            return true;
    return false;
}

} // namespace

chosen_meta::~chosen_meta() {
    if (fd_ >= 0) o_close(fd_);
}

int load_meta(open_file *record, off_t *stored_length, chosen_meta *chosen) {
    if (stored_length != nullptr) *stored_length = -1;
    // Only a trusted regular file at the name itself (see meta_trust.h).
    struct stat st;
    take_path_reach(record);
    file_owner trusted = owner_of(record);
    int fd;
    meta_owner owner{};
    bool owner_read = false;
    if (chosen != nullptr && chosen->unknown_) {
        chosen->unknown_ = false;
        return meta_unknown;
    }
    if (chosen != nullptr && chosen->fd_ >= 0) {
        // Opened as open_home_file opens it, and held to the same trust.
        fd = chosen->fd_;
        chosen->fd_ = -1;
        st = chosen->st_;
        owner = chosen->owner_;
        owner_read = true;
        if (!trusted_home_file(st, trusted)) {
            o_close(fd);
            return -1;
        }
    } else {
        fd = open_home_file(record->meta_path, O_RDONLY, trusted, &st);
        if (fd < 0) return error_of_the_moment(errno) ? meta_unknown : -1;
    }
    bool usable = st.st_size >= meta_length(0) &&
                  (st.st_size - meta_length(0)) % static_cast<off_t>(digest_size) == 0 &&
                  st.st_size <= meta_length(most_stored_slots(record));
    if (usable && !owner_read) owner = read_owner(fd, st, identity_of(record));
    // Whose it is could not be told now (its stamp not read, or the file's
    // birth time not had where the proof needs it).
    if (usable && (owner.unknown || (!owner.proven && record->birth.unanswered))) {
        o_close(fd);
        return meta_unknown;
    }
    // A meta file shown to be this file's, stored with its length, is used
    // whatever its slot count: the allocation the count follows changes behind
    // everyone's back (blocks preallocated and trimmed, extents shared by a
    // copy), and its digests and parity are still right. Others (of builds
    // that recorded no owner or no length) are recognised by their length.
    bool any_count = owner.proven && owner.length >= 0;
    if (!usable || !owner.belongs || (!any_count && st.st_size != meta_length(record->blocks()))) {
        o_close(fd);
        return -1;
    }
    // Stamped when its file system had another device number: brought up to
    // date, so that the next open finds it at once.
    if (owner.moved) restamp_owner(fd, identity_of(record), owner.length);
    // The file's permissions were narrowed since the store (chmod 600, or a
    // directory on its path closed): the meta file, which holds its content,
    // follows them now, and so do the file's other home files.
    if (keeps_home_files(trusted)) {
        if ((st.st_mode & 07777 & ~home_file_mode(trusted, st.st_gid == trusted.gid)) != 0)
            give_home_file(fd, trusted);
        narrow_home_files(record->meta_path, trusted);
    }
    int64_t slots = (st.st_size - meta_length(0)) / static_cast<off_t>(digest_size);
    int64_t table_slots = slots > record->blocks() ? slots : record->blocks();
    // In memory: the slots of the file's blocks. The stored slots past them
    // are zero in a meta file that describes the file (they take part in the
    // check all the same): only where one is not are they all held.
    int64_t held = block_count(record->size());
    if (held > slots) held = slots;
    if (held < slots && !slots_zero(fd, held, slots)) held = slots;
    record->reserve(held);
    if (record->capacity() > 0)
        memset(record->slot(0), 0, static_cast<size_t>(record->capacity()) * digest_size);
    size_t table = static_cast<size_t>(held) * digest_size;
    // Parity and table in one call; a short or interrupted one (the file
    // shrank, a signal) is made again part by part.
    struct iovec parts[2] = {{record->parity, block_size}, {record->slot(0), table}};
    ssize_t n = static_cast<ssize_t>(block_size), m = static_cast<ssize_t>(table);
    if (o_preadv(fd, parts, table > 0 ? 2 : 1, 0) != n + m) {
        n = pread_full(fd, record->parity, block_size, 0);
        chkerr(n, "load_meta: read parity block");
        m = table > 0 ? pread_full(fd, record->slot(0), table, static_cast<off_t>(block_size)) : 0;
        chkerr(m, "load_meta: read digest block");
    }
    // The file must still hold every stored slot: one that shrank under us
    // is not a usable meta file after all.
    struct stat now;
    bool read_whole = n == static_cast<ssize_t>(block_size) && m == static_cast<ssize_t>(table);
    bool seen = held == slots || o_fstat(fd, &now) == 0;
    bool unknown = read_whole && !seen && error_of_the_moment(errno);
    bool whole = read_whole && seen && (held == slots || now.st_size >= st.st_size);
    // A close that fails has still let the descriptor go (Linux), and a
    // read-only one has nothing left to write: not a failure, whatever it
    // says (a network file system reports a file another client replaced
    // meanwhile as ESTALE; what was read is that file's, whole).
    (void)o_close(fd);
    // A meta file stored without a sync (see store_meta) may come back from
    // a cut torn: shorter than written, or with zeros where a page never
    // reached the disk. Every block of the length it was stored for has a
    // slot, and no MD5 is 16 zero bytes: a slot missing or zero there is a
    // torn file, which counts as absent (the check then takes the file as it
    // is, as it does where a cut lost the meta file's name).
    if (whole && owner.length >= 0 && torn(record, held, block_count(owner.length))) whole = false;
    if (!whole) {
        memset(record->parity, 0, block_size);
        if (table > 0) memset(record->slot(0), 0, table);
        return unknown ? meta_unknown : -1;
    }
    // Every stored slot takes part in the check (those past the file's last
    // block must be zero); the next store writes the current slot count.
    record->set_slot_count(table_slots);
    if (stored_length != nullptr) *stored_length = owner.length;
    // The meta file on disk: past its length, blocks are explained by a
    // length change after a cut (nothing is, where it recorded none).
    record->durable_floor = owner.length >= 0 ? block_count(owner.length) : INT64_MAX;
    record->rewrote = 0;
    record->synced_runs = 0;
    note_seen(record, st);
    return 0;
}

bool meta_torn(const open_file *record) {
    struct stat st;
    int fd = open_home_file(record->meta_path, O_RDONLY, owner_of(record), &st);
    if (fd < 0) return false;
    meta_owner owner = read_owner(fd, st, identity_of(record));
    bool torn = false;
    if (owner.proven && owner.length >= 0 && st.st_size >= meta_length(0)) {
        const int64_t blocks = block_count(owner.length);
        torn = (st.st_size - meta_length(0)) / static_cast<off_t>(digest_size) < blocks;
        constexpr int64_t chunk = 4096; // slots a read
        scratch space(static_cast<size_t>(chunk) * digest_size);
        static const unsigned char zero[digest_size] = {};
        for (int64_t b = 0; !torn && b < blocks; b += chunk) {
            int64_t count = blocks - b < chunk ? blocks - b : chunk;
            size_t length = static_cast<size_t>(count) * digest_size;
            if (pread_full(fd, space.bytes(), length, meta_length(b)) !=
                static_cast<ssize_t>(length))
                break;
            for (int64_t i = 0; i < count && !torn; ++i)
                torn = memcmp(space.bytes() + i * static_cast<int64_t>(digest_size), zero,
                              digest_size) == 0;
        }
    }
    o_close(fd);
    return torn;
}

bool meta_changed(const open_file *record) {
    struct stat st;
    if (o_lstat(record->meta_path, &st) != 0) return record->meta_seen.known;
    const meta_version &seen = record->meta_seen;
    return !seen.known || st.st_ino != seen.inode || st.st_mtim.tv_sec != seen.sec ||
           st.st_mtim.tv_nsec != seen.nsec;
}

stored_meta::stored_meta(const open_file *record) {
    struct stat st;
    fd_ = open_home_file(record->meta_path, O_RDONLY, owner_of(record), &st);
    if (fd_ < 0) return;
    if (st.st_size < meta_length(0) || (st.st_size - meta_length(0)) % digest_size != 0 ||
        st.st_size > meta_length(most_stored_slots(record)) ||
        !belongs_to(fd_, st, identity_of(record)))
        return;
    slots_ = (st.st_size - meta_length(0)) / static_cast<off_t>(digest_size);
}

stored_meta::~stored_meta() {
    if (fd_ >= 0) o_close(fd_);
}

void stored_meta::read_slots(int64_t first, int64_t count, unsigned char *out) {
    size_t length = static_cast<size_t>(count) * digest_size;
    memset(out, 0, length);
    if (slots_ < 0 || first >= slots_) return;
    if (first + count > slots_) length = static_cast<size_t>(slots_ - first) * digest_size;
    pread_full(fd_, out, length, meta_length(first));
}

bool store_needs_data_first(const open_file *record, store_kind kind) {
    return record->size() != 0 && (kind != store_kind::as_written || record->rewrote ||
                                 record->durable_floor == INT64_MAX);
}

namespace {

// How long after its last change a file's data is taken to be on disk: the
// kernel writes dirty pages back once they are 30 seconds old (the default
// of vm.dirty_expire_centisecs), every 5 seconds; twice that and more.
constexpr time_t written_out_after = 120;

// Whether the file's data may still be only in the page cache.
bool changed_lately(block_io &data) {
    struct stat st;
    if (!data.file_stat(&st)) return true;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return st.st_ctim.tv_sec + written_out_after >= now.tv_sec;
}

} // namespace

bool store_meta(open_file *record, const meta_lock &lock, block_io &data, store_kind kind) {
    // Another user's process holds the lock: nothing is stored under it.
    if (lock.busy()) return false;
    // Nothing is stored over a meta file that could not be looked at.
    if (record->stores_withheld()) return false;
    // What a power cut may leave (see sync_order.h). A meta file of an empty
    // file describes nothing that a cut could contradict; any other has its
    // content on disk before its name (a torn one would hold the file to
    // digests it never had). One that only adds blocks past the length every
    // meta file on disk records is explained by the length after a cut
    // whichever of them the disk keeps. Any other is made durable only after
    // the data it describes, and its name before the entries go.
    bool generated = kind == store_kind::generated;
    bool whole = store_needs_data_first(record, kind) && !generated;
    bool growth = record->size() != 0 && !whole && !generated;
    bool data_first = whole || (generated && record->size() != 0 && changed_lately(data));
    // Where no meta file the disk may hold describes a byte of the file
    // (none, or one of an empty file) and nobody else stored one since, a
    // cut that loses this one, its name or part of its content, leaves the
    // file with no usable meta file, and the next check takes it as it is,
    // as it takes generated metadata that a cut lost. So neither its content
    // nor its name is synced: a torn one is told by its length and its zero
    // slots (see load_meta), which needs its owner stamp with the length.
    // Generated metadata is in the same case whatever stands at the name: a
    // file that had no usable meta file gets none again.
    bool described = generated ? false : record->durable_floor != 0 || meta_changed(record);
    // The data cannot be shown on disk (the file system failed or went away
    // under it): nothing is stored, and the entries keep standing for the
    // writes they name.
    // Data the program itself made durable after its last change (its own
    // fsync or fdatasync, see calls/sync_doors.cpp) is not written out again,
    // where the changes stored are all its own.
    bool synced_by_program = kind == store_kind::as_written && record->data_synced();
    if (data_first && !data.synced() && !synced_by_program && !data.sync_data()) return false;
    path_buffer temporary_path;
    char *temporary = temporary_path.chars();
    // The meta file holds the file's content in its parity (for a file of one
    // whole block, the block itself): it is no more open to others than the
    // file is, and it is the file owner's (see meta_trust.h).
    take_path_reach(record);
    file_owner owner = owner_of(record);
    if (!keeps_home_files(owner)) return false;
    // A meta file longer than the host's file size limit: writing it would
    // end the host (SIGXFSZ). Nothing is stored, and the entries stand.
    if (!own_file_may_reach(meta_length(record->blocks()))) {
        report_not_stored(record->meta_path, EFBIG);
        return false;
    }
    int fd = create_temporary_home_file(temporary, temporary_path.size, record->meta_path, owner);
    if (fd < 0 && errno == EEXIST) {
        report_blocked(record->meta_path);
        return false;
    }
    // Neither is the host's fault, nor a reason to end it: what is stored and
    // named stays as it is (the next open takes named blocks as they are).
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == EACCES || errno == EPERM)) {
        report_not_stored(record->meta_path, errno);
        return false;
    }
    chkerr(fd, "store_meta: open meta file");
    // A store that fails (a full file system, a size limit) leaves no
    // temporary file behind before it ends the process.
    auto written = [&](long result, const char *message) {
        if (result >= 0) return;
        if (fd >= 0) o_close(fd);
        o_unlink(temporary);
        error(message);
    };
    written(write_full(fd, record->parity, block_size), "store_meta: write parity block");
    // The slots past those held in memory are zero: the file is extended
    // over them rather than written (it reads the same, and takes no space
    // where the file system keeps holes).
    int64_t held = record->capacity() < record->blocks() ? record->capacity() : record->blocks();
    if (held > 0)
        written(write_full(fd, record->slot(0), static_cast<size_t>(held) * digest_size),
                "store_meta: write entire digest");
    if (held < record->blocks())
        written(o_ftruncate(fd, meta_length(record->blocks())), "store_meta: write entire digest");
    take_lasting_identity(record, true);
    bool stamped = stamp_owner(fd, identity_of(record), record->size());
    bool sync_content = record->size() != 0 && (described || !stamped);
    if (sync_content && !sync_descriptor_data(fd)) {
        o_close(fd);
        o_unlink(temporary);
        return false;
    }
    int closed = o_close(fd);
    fd = -1;
    written(closed, "store_meta: could not close");
    if (o_rename(temporary, record->meta_path) != 0) {
        int e = errno;
        o_unlink(temporary);
        // Another user's entry that this process may not replace (a sticky
        // directory), or a directory put at the name: nothing is stored, and
        // the host goes on. What stands there is never applied (it is not the
        // file owner's), so the file is taken as it is at its next open.
        if (e == EPERM || e == EACCES || e == EISDIR || e == ENOTEMPTY || e == EEXIST ||
            e == ENOTDIR) {
            report_blocked(record->meta_path);
            return false;
        }
        error("store_meta: could not rename meta file");
    }
    // Stored, but not known to last: the entries stay. Its name is synced
    // only where an earlier meta file on disk would contradict the data once
    // the entries are gone.
    bool lasting = !whole || !described || sync_home();
    if (lasting) note_durable_length(record, record->size(), growth);
    struct stat st;
    if (o_lstat(record->meta_path, &st) == 0) note_seen(record, st);
    if (!lasting) return false;
    narrow_home_files(record->meta_path, owner);
    return true;
}

namespace {

// Earlier builds named a second meta file by the inode's name and the file's
// device number ("NAME-DEVICE", no device number has the top bit set), and a
// remount changes the device number. Where a file's inode name is held by
// another file system's meta file and neither of the file's own second names
// holds its meta file, the directory's "NAME-X" entries of such an X (other
// than the device the file is on now) are asked whether their stamps prove
// them the file's (its file system's name and birth time, or its token: see
// meta_identity.h); the lowest such X is the one, so that every process picks
// the same. True, with its path in out, when one is; second holds the
// file's own second name ("NAME-SUFFIX", meta_path_size bytes). The
// directory may be shared, and anyone who may create names there could make
// this search cost every such open what they like: it reads at most the
// first search_listing_bytes of the directory's listing and asks at most
// search_candidates names, and what lies past either counts as not found
// (the file is then taken as one without a meta file), never as anything
// shown.
// Whether the trusted meta file at name is not shown to be another file's;
// *unknown is set where that could not be looked at for the moment.
bool ours_at_name(const char *name, const file_identity &id, bool *unknown) {
    struct stat st;
    int fd = open_home_file(name, O_RDONLY, id.owner, &st);
    if (fd < 0 && error_of_the_moment(errno)) *unknown = true;
    if (fd < 0) return false;
    bool ours = belongs_to(fd, st, id);
    o_close(fd);
    return ours;
}

constexpr size_t search_listing_bytes = 64 * 1024;
constexpr int search_candidates = 8;

template <typename Ours>
bool find_device_named(char *out, const char *second, uint64_t device_now, Ours ours_at) {
    const char *slash = strrchr(second, '/');
    if (slash == nullptr) return false;
    const char *name = slash + 1;
    if (strlen(name) != 33) return false;
    const size_t base = 17; // "NAME-"
    int dir = own_open(home_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    path_buffer candidate_path, best_path;
    char *candidate = candidate_path.chars();
    char *best = best_path.chars();
    bool found = false;
    uint64_t best_x = 0;
    scratch listing(32768);
    size_t listed = 0;
    int asked = 0;
    while (listed < search_listing_bytes && asked < search_candidates) {
        ssize_t got = getdents64(dir, listing.bytes(), 32768);
        if (got <= 0) break;
        listed += static_cast<size_t>(got);
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(listing.bytes() + at);
            at += entry->d_reclen;
            const char *e = entry->d_name;
            if (strlen(e) != 33 || memcmp(e, name, base) != 0) continue;
            uint64_t x = 0;
            bool hex = true;
            for (int i = 17; i < 33 && hex; ++i) {
                char c = e[i];
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                hex = d >= 0;
                x = x << 4 | static_cast<uint64_t>(d < 0 ? 0 : d);
            }
            if (!hex || (x >> 63) != 0 || x == device_now || (found && x >= best_x)) continue;
            if (asked == search_candidates) break;
            ++asked;
            snprintf(candidate, meta_path_size, "%.*s%s", static_cast<int>(slash + 1 - second),
                     second, e);
            if (!ours_at(candidate)) continue;
            found = true;
            best_x = x;
            memcpy(best, candidate, strlen(candidate) + 1);
        }
    }
    o_close(dir);
    if (found) memcpy(out, best, strlen(best) + 1);
    return found;
}

} // namespace

void choose_meta_path(char *out, const file_identity &id, chosen_meta *kept) {
    format_meta_path(out, id.inode);
    path_buffer second_path, legacy_path;
    char *second = second_path.chars();
    char *legacy = legacy_path.chars();
    uint64_t suffix = lasting_suffix(id.lasting, id.device);
    int n = snprintf(second, meta_path_size, "%s-%016lx", out, static_cast<unsigned long>(suffix));
    if (n < 0 || static_cast<size_t>(n) >= meta_path_size) return;
    // Earlier builds named the second name by the device number alone.
    int legacy_n = -1;
    if (suffix != static_cast<uint64_t>(id.device))
        legacy_n = snprintf(legacy, meta_path_size, "%s-%016lx", out,
                            static_cast<unsigned long>(id.device));
    // Which file holds the inode's own name: none (or a FIFO or other stray
    // entry), a file of this file system (this one, or one removed before it
    // took the number), a meta file of no recorded owner, or a file of another
    // file system. Only which name to use is decided from what stands there;
    // nothing of it is applied.
    bool held_elsewhere = false;
    // Where the metadata directory keeps no user attributes, no meta file
    // names its file system, and a file of another one with this inode number
    // may have stored at the inode's own name: that name is never used (what
    // stands there, an earlier build's, is applied to no file), and each
    // file's meta file takes its second name, of its own file system.
    bool bare = false;
    // Opened as open_home_file opens a home file, so that a load may read it. Only
    // an entry the file's owner could use decides anything: what another user
    // put there (stamped for another file system, say) never moves the file's
    // home files to a name of that user's choosing; it counts as a free name.
    if (kept != nullptr) kept->unknown_ = false;
    int fd = own_open(out, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    // Where what stands at the name cannot be told now, the name stays the
    // inode's own (where nearly every meta file is), and the load says so.
    if (fd < 0 && kept != nullptr && error_of_the_moment(errno)) {
        kept->unknown_ = true;
        return;
    }
    if (fd >= 0) {
        struct stat st;
        bool seen = o_fstat(fd, &st) == 0;
        if (!seen && kept != nullptr && error_of_the_moment(errno)) {
            o_close(fd);
            kept->unknown_ = true;
            return;
        }
        bool trusted = seen && trusted_home_file(st, id.owner);
        meta_owner owner{};
        if (trusted) {
            owner = read_owner(fd, st, id);
            held_elsewhere = owner.stamped && !owner.same_file_system;
            bare = owner.unstampable;
        }
        if (!held_elsewhere && trusted && !bare && kept != nullptr) {
            if (kept->fd_ >= 0) o_close(kept->fd_);
            kept->fd_ = fd;
            kept->st_ = st;
            kept->owner_ = owner;
            return;
        }
        o_close(fd);
        if (!held_elsewhere && trusted && !bare) return;
    }
    if (!held_elsewhere && !bare) bare = !home_keeps_stamps();
    bool unknown = false;
    auto ours_at = [&](const char *name) { return ours_at_name(name, id, &unknown); };
    if (bare) {
        // Its own second names only: another device's name cannot be proven
        // this file's without a stamp.
        if (legacy_n > 0 && static_cast<size_t>(legacy_n) < meta_path_size &&
            !ours_at(second) && ours_at(legacy))
            memcpy(out, legacy, static_cast<size_t>(legacy_n) + 1);
        else
            memcpy(out, second, static_cast<size_t>(n) + 1);
        if (unknown && kept != nullptr) kept->unknown_ = true;
        return;
    }
    // The name is another file system's file's, or free: this file's meta file
    // may still be under a second name from when it was not.
    if (!held_elsewhere && !ours_at(second)) {
        if (legacy_n > 0 && static_cast<size_t>(legacy_n) < meta_path_size && ours_at(legacy))
            memcpy(out, legacy, static_cast<size_t>(legacy_n) + 1);
        if (unknown && kept != nullptr) kept->unknown_ = true;
        return;
    }
    if (held_elsewhere && !ours_at(second)) {
        if (legacy_n > 0 && static_cast<size_t>(legacy_n) < meta_path_size && ours_at(legacy)) {
            memcpy(out, legacy, static_cast<size_t>(legacy_n) + 1);
            if (unknown && kept != nullptr) kept->unknown_ = true;
            return;
        }
        // Named by the device number the file had then: found by its stamp.
        if (find_device_named(out, second, static_cast<uint64_t>(id.device), ours_at)) {
            if (unknown && kept != nullptr) kept->unknown_ = true;
            return;
        }
    }
    memcpy(out, second, static_cast<size_t>(n) + 1);
    if (unknown && kept != nullptr) kept->unknown_ = true;
}

void settle_meta_path(open_file *record, chosen_meta *kept) {
    take_lasting_identity(record, true);
    choose_meta_path(record->meta_path, identity_of(record), kept);
}

bool missing_meta_warns = true;

namespace {

void warn_not_deleted() {
    write_stderr("the unlink to delete meta didn't work\n");
}

} // namespace

void delete_meta_for(const file_identity &owner, missing_meta missing) {
    path_buffer meta_path;
    char *path = meta_path.chars();
    choose_meta_path(path, owner);
    struct stat st;
    int fd = open_home_file(path, O_RDONLY, owner.owner, &st);
    bool ours = fd >= 0 && belongs_to(fd, st, owner);
    if (fd >= 0) o_close(fd);
    if (!ours) {
        // Nothing of this file's owner stored for it (a meta file of another
        // file's, or another user's entry, is left alone).
        if (missing == missing_meta::warns && missing_meta_warns) warn_not_deleted();
        return;
    }
    if (o_unlink(path) != 0 && errno != ENOENT) warn_not_deleted();
    // A removal the host asked for (the file emptied) is made durable: a cut
    // must not bring back a meta file of the content that went, to hold the
    // new content to it.
    else if (missing == missing_meta::warns)
        (void)sync_home();
    remove_intent(path, owner.owner);
}

void delete_meta(open_file *record, missing_meta missing) {
    delete_meta_for(identity_of(record), missing);
    record->meta_seen.known = false;
    if (missing == missing_meta::warns) note_no_meta(record);
}

} // namespace varnostil
