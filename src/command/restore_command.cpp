/*
 * Lists the blocks kept in a file's displaced log, or puts one of them back. The file's identity
 * leads to its meta path and so to the log, whose slots are parsed into entries that each say
 * whether they were stamped for this file. A restore then passes a chain of refusals, all before
 * the first write: unknown entry, foreign stamp, block past the end, file not intact. The write
 * itself goes through the interposed calls, and the file is checked once more for the closing
 * message.
 */
#include "command/restore_command.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "home/home.h"
#include "calls/calls.h"
#include "command/command_error.h"
#include "command/exit_codes.h"
#include "command/file_job.h"
#include "command/file_report.h"
#include "command/metadata_home.h"
#include "command/quoted_names.h"
#include "frame/full_io.h"
#include "frame/scratch.h"

namespace varnostil::command {

namespace {

// One entry of the log as its header tells it.
struct kept_entry {
    // The slot gives the position in the log and is used to find the bytes again; number is what
    // the user names and need not equal it.
    int64_t slot = 0; // where it lies in the log
    long long number = -1, block = -1, offset = -1;
    unsigned long long device = 0, inode = 0;
    long long born_sec = 0;
    unsigned born_nsec = 0;
    long long replaced_sec = 0;
    bool ours = false; // stamped with the file's device, inode and birth time
};

// Takes a zero-terminated header. The file and replaced lines are searched for, so other lines may
// stand between them. Block and offset must agree: block 3 is accepted only with offset 12288.
bool parse_header(const char *h, kept_entry &e) {
    if (sscanf(h, "varnostil displaced block\nentry %lld\nblock %lld\noffset %lld\n", &e.number,
               &e.block, &e.offset) != 3)
        return false;
    const char *file = strstr(h, "\nfile ");
    const char *replaced = strstr(h, "\nreplaced ");
    if (file == nullptr || replaced == nullptr) return false;
    if (sscanf(file, "\nfile %llu:%llu born %lld.%u", &e.device, &e.inode, &e.born_sec,
               &e.born_nsec) != 4)
        return false;
    // The result is not tested: the time is only shown, so an entry whose time cannot be read is
    // kept with 0.
    sscanf(replaced, "\nreplaced %lld", &e.replaced_sec);
    return e.number >= 0 && e.block >= 0 && e.offset == e.block * 4096;
}

bool stamped_for(const kept_entry &e, const file_identity &id) {
    if (e.device != static_cast<unsigned long long>(id.device) ||
        e.inode != static_cast<unsigned long long>(id.inode))
        return false;
    // A birth time recorded as 0 was not known when the bytes were kept.
    bool recorded = e.born_sec != 0 || e.born_nsec != 0;
    // When either side lacks a birth time, device and inode alone decide. With both known, seconds
    // and nanoseconds must match too, which tells a new file apart from an old one whose inode
    // number it reuses.
    if (!recorded || !id.birth.known) return true;
    return e.born_sec == id.birth.sec && e.born_nsec == id.birth.nsec;
}

// Local time, or the bare number of seconds when it cannot be converted.
std::string when(long long sec) {
    char out[64];
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr || strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(sec);
    return out;
}

// Runs the check job on this one file and returns its outcome as a word, which the caller compares
// with "intact" and prints.
std::string verdict_of(const std::string &path, const file_identity &id, off_t size) {
    walked_file f{path, size, id.device, id.inode};
    f.named = true;
    file_result r = do_file_job(job_kind::check, f, nullptr);
    return outcome_name(r.what, job_kind::check);
}

} // namespace

int restore_displaced(const command_options &options, std::optional<long long> wanted) {
    if (options.paths.size() != 1) throw command_error("restore takes one file");
    const std::string &path = options.paths[0];
    const std::string shown = shown_name(path);
    start_core(resolve_home(options.home));

    file_identity id;
    struct stat st;
    // An errno of 0 means that no system call gave a reason, so EINVAL stands in and the message
    // still ends in an error text.
    if (!identity_of_path(path.c_str(), true, &id, &st))
        throw command_error(with_errno(shown, errno == 0 ? EINVAL : errno));
    path_buffer meta;
    choose_meta_path(meta.chars(), id);
    std::string log = std::string(meta.chars()) + ".displaced";
    struct stat rst;
    int fd = open_home_file(log.c_str(), O_RDONLY | O_CLOEXEC, id.owner, &rst);
    if (fd < 0) {
        // A missing log is an ordinary answer and ends as a success, even when an entry was asked
        // for; other failures to open it are errors.
        if (errno == ENOENT) {
            printf("%s: no bytes kept (no displaced log)\n", shown.c_str());
            return exit_intact;
        }
        throw command_error(log + ": not the file's owner's; not used");
    }
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } guard{fd};
    if (!displaced_of(fd, rst, id))
        throw command_error(log + ": kept for another file (or not the library's); not used");

    std::vector<kept_entry> entries;
    std::vector<char> header(4096);
    // The division drops an incomplete slot at the end, and the loop reads no more than
    // displaced_entries slots however long the log is.
    int64_t count = rst.st_size / static_cast<off_t>(displaced_entry_size);
    for (int64_t i = 0; i < count && i < displaced_entries; ++i) {
        // One byte of the buffer is left for the terminator that the string functions in
        // parse_header rely on. A slot that cannot be read or parsed is skipped, and the later
        // ones are still looked at.
        ssize_t n = pread_full(fd, header.data(), header.size() - 1,
                               static_cast<off_t>(i) * static_cast<off_t>(displaced_entry_size));
        if (n <= 0) continue;
        header[static_cast<size_t>(n)] = '\0';
        kept_entry e;
        e.slot = i;
        if (!parse_header(header.data(), e)) continue;
        e.ours = stamped_for(e, id);
        entries.push_back(e);
    }

    if (!wanted) {
        if (entries.empty()) printf("%s: no bytes kept\n", shown.c_str());
        for (const kept_entry &e : entries)
            printf("%s: entry %lld: block %lld, replaced %s%s\n", shown.c_str(), e.number, e.block,
                   when(e.replaced_sec).c_str(),
                   e.ours ? "" : " (stamped for another file: never put back)");
        return exit_intact;
    }

    const kept_entry *chosen = nullptr;
    // If two slots carry the same number, the later slot wins. The pointer stays valid because
    // entries no longer grows.
    for (const kept_entry &e : entries)
        if (e.number == *wanted) chosen = &e;
    if (chosen == nullptr)
        throw command_error(shown + ": no entry " + std::to_string(*wanted) + " kept");
    if (!chosen->ours)
        throw command_error(shown + ": entry " + std::to_string(*wanted) +
                            " was kept for another file (device, inode or birth time differ)");
    if (chosen->offset >= st.st_size)
        throw command_error(shown + ": block " + std::to_string(chosen->block) +
                            " lies past the file's end now");
    // Only onto a file the library finds in step with its meta file: a write
    // over a file with damage elsewhere would not be told from it.
    std::string before = verdict_of(path, id, st.st_size);
    if (before != "intact")
        throw command_error(shown + ": " + before +
                            "; check or repair it first (nothing was written)");

    std::vector<unsigned char> bytes(4096);
    // The kept bytes follow the 4096 bytes of header at the start of the slot.
    off_t at = static_cast<off_t>(chosen->slot) * static_cast<off_t>(displaced_entry_size) + 4096;
    if (pread_full(fd, bytes.data(), bytes.size(), at) != 4096)
        throw command_error(log + ": entry " + std::to_string(*wanted) + " is cut short");
    // The last block of a file may be short: with 10000 bytes, block 2 starts at 8192 and only
    // 1808 bytes are written, so the restore does not make the file longer.
    size_t length = static_cast<size_t>(
        st.st_size - chosen->offset < 4096 ? st.st_size - chosen->offset : 4096);

    // A write through the library: the bytes become the file's content, and
    // its digests and parity follow.
    int out = interposed_open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (out < 0) throw command_error(with_errno(shown, errno));
    struct stat now;
    // The path was opened anew, so it may lead to another file than the one identified and checked
    // above. Comparing the open descriptor settles this before anything is written.
    bool same = fstat(out, &now) == 0 && now.st_dev == id.device && now.st_ino == id.inode;
    bool written = same && interposed_lseek(out, chosen->offset, SEEK_SET) == chosen->offset &&
                   interposed_write(out, bytes.data(), length) == static_cast<ssize_t>(length);
    // Saved at once, since closing may change errno. A failed close counts as a failed write, but
    // its error is taken only when the write had succeeded, so the first cause is reported.
    int e = errno;
    if (interposed_close(out) != 0 && written) {
        written = false;
        e = errno;
    }
    if (!same) throw command_error(shown + ": replaced while it was being restored; not written");
    if (!written) throw command_error(with_errno(shown + ": writing block", e));
    printf("%s: block %lld put back from entry %lld (%s)\n", shown.c_str(), chosen->block,
           chosen->number, verdict_of(path, id, now.st_size).c_str());
    return exit_intact;
}

} // namespace varnostil::command
