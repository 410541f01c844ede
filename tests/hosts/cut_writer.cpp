// A host that works on one file in rounds until it is stopped, for tests that
// cut the power under it (the file system shut down without flushing its
// log): the cut comes at any moment of a round.
//
//   cut_writer FILE PATTERN SYNC ROUNDS READY
//
// PATTERN: overwrite (4096 bytes at a block of the first 64, one a round),
// unaligned (1000 bytes at an unaligned offset in the first 64 blocks),
// append (3000 bytes at the end), cut (cut to a length past block 192 and
// write up to 1 MiB again), rename (a new 200 KiB file written next to FILE
// and renamed over it), reopen (the file opened, one block of the first 64
// overwritten, and closed again, each round). SYNC: none, fsync, fdatasync, range
// (sync_file_range with SYNC_FILE_RANGE_WAIT_AFTER), syncfs, sync (after each
// write), osync, odsync (the descriptor opened O_SYNC, O_DSYNC), msync (the
// overwrites made through a shared map of the file, each followed by msync
// with MS_SYNC; overwrite and unaligned only). ROUNDS: how many
// rounds (0: until killed). READY: a file made once the file is open (so a
// test damages the file only after this host's open has checked it). The
// bytes of round r at offset o are pattern::byte_at(r, o). Any failure ends
// the host with status 1 (the file system goes away under it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "pattern.h"

namespace {

constexpr size_t bs = 4096;

[[noreturn]] void fail(const char *what) {
    perror(what);
    _exit(1);
}

void write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) fail("write");
        done += static_cast<size_t>(n);
    }
}

void synced(int fd, const std::string &sync) {
    if (sync == "fsync" && fsync(fd) != 0) fail("fsync");
    if (sync == "fdatasync" && fdatasync(fd) != 0) fail("fdatasync");
    if (sync == "range" &&
        sync_file_range(fd, 0, 0,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        fail("sync_file_range");
    if (sync == "syncfs" && syncfs(fd) != 0) fail("syncfs");
    if (sync == "sync") ::sync();
}

int open_flags(const std::string &sync) {
    if (sync == "osync") return O_SYNC;
    if (sync == "odsync") return O_DSYNC;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: cut_writer FILE PATTERN SYNC ROUNDS READY\n");
        return 2;
    }
    const std::string file = argv[1], pattern_name = argv[2], sync = argv[3];
    const long rounds = strtol(argv[4], nullptr, 10);
    const int flags = open_flags(sync);
    int fd = -1;
    if (pattern_name == "append")
        fd = open(file.c_str(), O_WRONLY | O_APPEND | flags);
    else if (pattern_name != "rename" && pattern_name != "reopen")
        fd = open(file.c_str(), O_RDWR | flags);
    if (pattern_name != "rename" && pattern_name != "reopen" && fd < 0) fail("open");
    // The overwrites through a map of the file's first 64 blocks.
    unsigned char *map = nullptr;
    if (sync == "msync") {
        if (pattern_name != "overwrite" && pattern_name != "unaligned") {
            fprintf(stderr, "msync goes with overwrite and unaligned only\n");
            return 2;
        }
        void *at = mmap(nullptr, 64 * bs, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) fail("mmap");
        map = static_cast<unsigned char *>(at);
    }
    int ready = open(argv[5], O_WRONLY | O_CREAT, 0644);
    if (ready < 0) fail("ready");
    close(ready);
    for (long r = 1; rounds == 0 || r <= rounds; ++r) {
        const uint64_t seed = static_cast<uint64_t>(r);
        if (pattern_name == "overwrite" || pattern_name == "unaligned") {
            bool whole = pattern_name == "overwrite";
            off_t at = whole ? static_cast<off_t>((r * 7) % 64 * bs)
                             : static_cast<off_t>((r * 1237 + 333) % (63 * bs));
            size_t length = whole ? bs : 1000;
            const std::string data = pattern::bytes(seed, static_cast<uint64_t>(at), length);
            if (map != nullptr) {
                memcpy(map + at, data.data(), length);
                off_t page = at - at % static_cast<off_t>(bs);
                if (msync(map + page, static_cast<size_t>(at + static_cast<off_t>(length) - page),
                          MS_SYNC) != 0)
                    fail("msync");
                continue;
            }
            if (lseek(fd, at, SEEK_SET) != at) fail("lseek");
            write_all(fd, data);
            synced(fd, sync);
        } else if (pattern_name == "reopen") {
            int f = open(file.c_str(), O_RDWR | flags);
            if (f < 0) fail("open");
            off_t at = static_cast<off_t>((r * 7) % 64 * bs);
            if (lseek(f, at, SEEK_SET) != at) fail("lseek");
            write_all(f, pattern::bytes(seed, static_cast<uint64_t>(at), bs));
            synced(f, sync);
            if (close(f) != 0) fail("close");
        } else if (pattern_name == "append") {
            off_t at = lseek(fd, 0, SEEK_END);
            if (at < 0) fail("lseek");
            write_all(fd, pattern::bytes(seed, static_cast<uint64_t>(at), 3000));
            synced(fd, sync);
        } else if (pattern_name == "cut") {
            off_t length = static_cast<off_t>(200 * bs + (r * 5113) % (50 * bs));
            if (ftruncate(fd, length) != 0) fail("ftruncate");
            synced(fd, sync);
            if (lseek(fd, length, SEEK_SET) != length) fail("lseek");
            write_all(fd, pattern::bytes(seed, static_cast<uint64_t>(length),
                                         static_cast<size_t>(256 * bs - length)));
            synced(fd, sync);
        } else if (pattern_name == "rename") {
            std::string temporary = file + ".new";
            int t = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | flags, 0644);
            if (t < 0) fail("open temporary");
            for (size_t at = 0; at < 200 * 1024; at += 8192)
                write_all(t, pattern::bytes(seed, at, 8192));
            synced(t, sync);
            if (close(t) != 0) fail("close temporary");
            if (rename(temporary.c_str(), file.c_str()) != 0) fail("rename");
        } else {
            fprintf(stderr, "unknown pattern %s\n", pattern_name.c_str());
            return 2;
        }
    }
    if (fd >= 0 && close(fd) != 0) fail("close");
    return 0;
}
