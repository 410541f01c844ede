#include "home/displaced_bytes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "home/lasting_identity.h"
#include "home/meta_identity.h"
#include "home/meta_trust.h"
#include "home/sync_order.h"
#include "frame/full_io.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

// File times come from a coarse clock (a tick of a few milliseconds): a change
// in the same tick as the store cannot be told from one before it, and counts
// as after.
bool not_before(const struct timespec &a, int64_t sec, long nsec) {
    return a.tv_sec > sec || (a.tv_sec == sec && a.tv_nsec >= nsec);
}

// Opens the log for reading and writing when it is one this process may
// trust and write (see meta_trust.h); anything else at the name (a link put
// there, a file of another user's) is removed where it can be and the log
// made afresh. -1 when no log can be had.
int open_displaced(const char *path, const file_owner &owner) {
    if (!keeps_home_files(owner)) return -1;
    struct stat st;
    int fd = open_home_file(path, O_RDWR, owner, &st);
    if (fd >= 0 && st.st_size > static_cast<off_t>(displaced_entries * displaced_entry_size)) {
        // Longer than the library ever keeps: not its record, and not one to
        // write into or remove. The rebuild then does not write.
        o_close(fd);
        return -1;
    }
    if (fd >= 0) {
        // Kept while the file was more open than it is now: it narrows first.
        if ((st.st_mode & 07777 & ~home_file_mode(owner, st.st_gid == owner.gid)) != 0)
            give_home_file(fd, owner);
        return fd;
    }
    if (errno != ENOENT) o_unlink(path);
    return create_home_file(path, O_RDWR, owner);
}

// The entry number in a header, or -1 when the header is not one.
long long entry_number(const char *header) {
    static const char first[] = "varnostil displaced block\nentry ";
    if (strncmp(header, first, sizeof first - 1) != 0) return -1;
    return strtoll(header + sizeof first - 1, nullptr, 10);
}

// Where the next entry goes and its number: after the last while there is
// room, else over the oldest.
void next_slot(int fd, off_t size, int64_t *slot, long long *number) {
    int64_t count = size / static_cast<off_t>(displaced_entry_size);
    if (count < displaced_entries) {
        *slot = count;
        *number = count;
    }
    char head[64];
    long long newest = -1;
    int64_t newest_slot = -1;
    for (int64_t i = 0; i < count && i < displaced_entries; ++i) {
        ssize_t n = pread_full(fd, head, sizeof head - 1,
                               static_cast<off_t>(i) * static_cast<off_t>(displaced_entry_size));
        if (n <= 0) continue;
        head[n] = '\0';
        long long e = entry_number(head);
        if (e > newest) {
            newest = e;
            newest_slot = i;
        }
    }
    if (count < displaced_entries) {
        if (newest >= *number) *number = newest + 1;
        return;
    }
    *slot = (newest_slot + 1) % displaced_entries;
    *number = newest + 1;
}

} // namespace

bool changed_since_store(const open_file *record, const struct stat &st) {
    const meta_version &seen = record->meta_seen;
    return !seen.known || not_before(st.st_ctim, seen.sec, seen.nsec);
}

bool keep_displaced(open_file *record, block_io &io, int64_t b, const struct stat &st) {
    scratch entry(displaced_entry_size);
    unsigned char *header = entry.bytes();
    unsigned char *bytes = header + block_size;
    off_t offset = b * static_cast<off_t>(block_size);
    if (io.read_at(bytes, block_size, offset) != static_cast<ssize_t>(block_size)) return false;

    path_buffer name;
    snprintf(name.chars(), name.size, "%s.displaced", record->meta_path);
    // It holds the file's bytes: no more open to others than the file is,
    // and it is the file owner's, as the meta file is.
    int fd = open_displaced(name.chars(), owner_of(record));
    if (fd < 0) return false;
    struct stat rs;
    int64_t slot = 0;
    long long number = 0;
    if (o_fstat(fd, &rs) == 0) next_slot(fd, rs.st_size, &slot, &number);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    memset(header, 0, block_size);
    snprintf(reinterpret_cast<char *>(header), block_size,
             "varnostil displaced block\nentry %lld\nblock %lld\noffset %lld\n"
             "file %llu:%llu born %lld.%09u\n"
             "replaced %lld.%09ld\nfile changed %lld.%09ld\nmeta stored %lld.%09ld\n",
             number, static_cast<long long>(b), static_cast<long long>(offset),
             static_cast<unsigned long long>(record->device),
             static_cast<unsigned long long>(record->inode),
             static_cast<long long>(record->birth.known ? record->birth.sec : 0),
             record->birth.known ? record->birth.nsec : 0u, static_cast<long long>(now.tv_sec),
             now.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
             static_cast<long long>(record->meta_seen.known ? record->meta_seen.sec : 0),
             record->meta_seen.known ? record->meta_seen.nsec : 0L);
    off_t at = static_cast<off_t>(slot) * static_cast<off_t>(displaced_entry_size);
    bool kept = own_file_may_reach(at + static_cast<off_t>(displaced_entry_size)) &&
                pwrite_full(fd, header, displaced_entry_size, at) >= 0;
    // Kept means on disk, with its name, before the rebuild writes over them.
    if (kept && (!sync_descriptor_data(fd) || !sync_home())) kept = false;
    if (o_close(fd) != 0) kept = false;
    return kept;
}

bool displaced_of(int fd, const struct stat &st, const file_identity &id) {
    if (!trusted_home_file(st, id.owner) ||
        st.st_size > static_cast<off_t>(displaced_entries * displaced_entry_size))
        return false;
    char head[512];
    ssize_t n = pread_full(fd, head, sizeof head - 1, 0);
    if (n <= 0) return false;
    head[n] = '\0';
    if (entry_number(head) < 0) return false;
    const char *line = strstr(head, "\nfile ");
    unsigned long long device = 0, inode = 0;
    if (line == nullptr || sscanf(line, "\nfile %llu:%llu ", &device, &inode) != 2) return false;
    return device == static_cast<unsigned long long>(id.device) &&
           inode == static_cast<unsigned long long>(id.inode);
}

void delete_displaced(const file_identity &id) {
    path_buffer meta;
    format_meta_path(meta.chars(), id.inode);
    uint64_t suffixes[2] = {lasting_suffix(id.lasting, id.device),
                            static_cast<uint64_t>(id.device)};
    for (int i = 0; i < 3; ++i) {
        path_buffer name;
        if (i == 0)
            snprintf(name.chars(), name.size, "%s.displaced", meta.chars());
        else if (i == 2 && suffixes[1] == suffixes[0])
            break;
        else
            snprintf(name.chars(), name.size, "%s-%016lx.displaced", meta.chars(),
                     static_cast<unsigned long>(suffixes[i - 1]));
        struct stat st;
        int fd = open_home_file(name.chars(), O_RDONLY, id.owner, &st);
        if (fd < 0) continue;
        bool ours = displaced_of(fd, st, id);
        o_close(fd);
        if (ours) o_unlink(name.chars());
    }
}

} // namespace varnostil
