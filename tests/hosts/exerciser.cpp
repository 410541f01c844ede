// A model-based random exerciser of the library, in the spirit of fsx: thousands
// of seeded operations on one file through open, close, read, write, lseek,
// truncate and ftruncate, every read compared with an in-memory model of the
// file, and after every close of the file's last descriptor its meta file
// compared with digests and parity computed here from the file's raw bytes.
// Every few hundred operations one whole block is damaged behind the library's
// back, and the next read covering it must return the model's bytes.
//
// It runs under the library but links nothing of it; its own looks at the file
// and the meta file go through raw system calls, which the library never sees.
//
//   host_exerciser SEED OPS FILE [HOME] [options]
//
//   HOME                the metadata directory (default: $VARNOSTIL_HOME)
//   --two               a second descriptor of FILE is opened and closed at
//                       random, both in use at once, closed in either order
//   --damage-every=N    damage a block about every N operations (default 300;
//                       0: never)
//   --lazy-damage       let writes land on a damaged block before any read has
//                       covered it (by default such a write first reads it)
//   --max-size=N        the file stays within about N bytes (default 1 MiB)
//   --no-errno          do not require errno untouched by successful calls
//   --trace             print every operation on standard error
//   --paranoid          compare the file's raw bytes with the model after every
//                       operation (slow; pins a fault to its operation)
//   --fixed-size        never change the file's length: writes stay inside it,
//                       no truncate, ftruncate, O_APPEND or O_TRUNC (so that
//                       the meta file keeps its length and is checked against)
//   --unseen-lengths    now and then a second process changes the file's length
//                       through doors the library does not see (a raw
//                       ftruncate, an O_APPEND write), with descriptors open or
//                       not; no damage is made until the file was closed since
//   --runs              now and then a run of small reads or writes in order
//                       (a few dozen calls of 1 to 5000 bytes on from where
//                       the descriptor is), as dd and line-by-line programs
//                       make them; damage may come between any two of them
//   --doors             also reach the file the other ways the full library
//                       sees: pread, pwrite, readv, writev, preadv(2),
//                       pwritev(2), openat, open64, dup, dup2, dup3, fcntl
//                       F_DUPFD, fallocate, posix_fallocate, copy_file_range
//                       and sendfile from a second file, streams (fopen,
//                       fwrite, fclose) and shared maps (a map written after
//                       its descriptor was closed included)
//   --resume            go on from FILE as an earlier run (perhaps killed) left
//                       it: the model starts as its raw bytes, and the first
//                       open through the library must serve them unchanged and
//                       leave a meta file that describes them exactly
//
// It prints one line, "operations N reads N repairs N meta-checks N
// mismatches N", and exits 0 only when there was no mismatch. It stops at the
// first mismatch, printing the operation number, the seed, what differed and the
// operations that led there. The same seed repeats the same run.
//
// Damage goes only into blocks the file system holds data for (writing into a
// hole would change the file's allocation, which the meta file's slot count
// follows).
//
// A long run by hand, from the build directory (a few minutes; add --two,
// --lazy-damage, or --max-size=32768 --damage-every=8 for other mixes):
//   mkdir -p /tmp/vh
//   export VARNOSTIL_HOME=/tmp/vh LD_PRELOAD=$PWD/libvarnostil.so
//   tests/hosts/host_exerciser 7 1000000 /tmp/vh.file
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <libgen.h>
#include <linux/falloc.h>
#include <openssl/evp.h>
#include <string>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t bs = 4096;
constexpr size_t max_io = 65536;
// errno is set to this before every call; a call that succeeds must leave it.
constexpr int errno_mark = 7411;

// ---- raw access, unseen by the library ----------------------------------

int raw_open(const char *path, int flags) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0));
}
void raw_close(int fd) {
    syscall(SYS_close, fd);
}
bool raw_pread(int fd, unsigned char *buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        long n = syscall(SYS_pread64, fd, buffer + done, length - done,
                         offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
bool raw_pwrite(int fd, const unsigned char *buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        long n = syscall(SYS_pwrite64, fd, buffer + done, length - done,
                         offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
// The whole content of path and its status; false when it cannot be read.
bool raw_whole(const char *path, std::vector<unsigned char> *content, struct stat *st) {
    int fd = raw_open(path, O_RDONLY);
    if (fd < 0) return false;
    bool ok = syscall(SYS_fstat, fd, st) == 0;
    if (ok) {
        content->resize(static_cast<size_t>(st->st_size));
        ok = raw_pread(fd, content->data(), content->size(), 0);
    }
    raw_close(fd);
    return ok;
}

void md5(unsigned char out[16], const unsigned char *data, size_t length) {
    unsigned int n = 0;
    EVP_Digest(data, length, out, &n, EVP_md5(), nullptr);
}

// ---- seeded choices ------------------------------------------------------

struct random_source {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

struct descriptor {
    int fd = -1;
    off_t position = 0;
    int access = O_RDWR;
    bool append = false;
    bool readable() const { return fd >= 0 && access != O_WRONLY; }
    bool writable() const { return fd >= 0 && access != O_RDONLY; }
};

const char *access_name(int access) {
    return access == O_RDONLY ? "r" : access == O_WRONLY ? "w" : "rw";
}

struct settings {
    uint64_t seed = 0;
    uint64_t operations = 0;
    std::string file;
    std::string home;
    bool two = false;
    uint64_t damage_every = 300;
    bool lazy_damage = false;
    off_t max_size = 1 << 20;
    bool check_errno = true;
    bool trace = false;
    bool paranoid = false;
    bool resume = false;
    bool fixed_size = false;
    bool unseen_lengths = false;
    bool doors = false;
    bool runs = false;
    std::string command; // the whole command line, to repeat the run
};

class exerciser {
  public:
    explicit exerciser(const settings &s) : set_(s), rng_{s.seed} {}
    int run();

  private:
    settings set_;
    random_source rng_;
    std::vector<unsigned char> model_; // what the file must hold
    descriptor slot_[2];
    int64_t damaged_ = -1;               // the damaged block no read has covered yet
    std::vector<unsigned char> garbage_; // what was written into it
    uint64_t op_ = 0, reads_ = 0, repairs_ = 0, meta_checks_ = 0, mismatches_ = 0;
    uint64_t next_damage_ = 0;
    bool unseen_since_close_ = false; // a length changed unseen since the last close
    // A run of small calls in order (--runs): calls left, their length, and
    // whether they write.
    uint64_t run_left_ = 0;
    size_t run_length_ = 0;
    bool run_writes_ = false;
    int run_slot_ = -1;
    std::deque<std::string> recent_;
    std::vector<unsigned char> buffer_, data_;
    std::vector<unsigned char> source_; // what the second file holds (--doors)
    int source_fd_ = -1;

    off_t size() const { return static_cast<off_t>(model_.size()); }
    int open_count() const { return (slot_[0].fd >= 0) + (slot_[1].fd >= 0); }

    void note(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool errno_kept(const char *call, int e);

    off_t pick_offset();
    size_t pick_length();
    off_t pick_length_for_truncate();
    void fill(size_t length);
    int pick_slot(bool need_read, bool need_write);
    int pick_open_flags(bool allow_trunc);

    bool op_read(int s, bool seek);
    bool op_write(int s, bool seek, bool append_now);
    bool op_lseek(int s);
    bool op_ftruncate(int s);
    bool op_truncate();
    bool op_reopen(int s);
    bool op_second();
    bool op_damage();
    bool op_unseen();
    bool op_dup(int s);
    bool op_allocate(int s);
    bool op_copy(int s);
    bool op_stream();
    bool op_map();
    bool make_source();
    ssize_t door_read(descriptor &d, off_t at, size_t length, bool *moves);
    ssize_t door_write(descriptor &d, off_t at, size_t length, bool *moves);

    bool read_at(int s, off_t at, size_t length, const char *why);
    bool prove_before_write(bool *done);
    bool open_slot(int s, int flags);
    bool close_slot(int s);
    bool after_length_change(off_t length);
    bool covered(off_t at, size_t n) const;
    bool proved(off_t at, size_t n);
    bool check_meta(const char *when, bool may_be_absent = false);
    bool check_content(const char *when, std::vector<unsigned char> *raw, struct stat *st);
    bool final_pass();
    bool resume();
    bool step();
};

void exerciser::note(const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    char full[300];
    snprintf(full, sizeof full, "%6" PRIu64 " %s", op_, line);
    if (set_.trace) fprintf(stderr, "%s\n", full);
    recent_.emplace_back(full);
    if (recent_.size() > 24) recent_.pop_front();
}

bool exerciser::fail(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ++mismatches_;
    fprintf(stderr, "MISMATCH at operation %" PRIu64 " (seed %" PRIu64 "): %s\n", op_, set_.seed,
            line);
    fprintf(stderr, "file size %lld, damaged block %lld; the operations before it:\n",
            static_cast<long long>(size()), static_cast<long long>(damaged_));
    for (const std::string &r : recent_)
        fprintf(stderr, "  %s\n", r.c_str());
    fprintf(stderr, "to repeat it with every operation shown: %s --trace\n", set_.command.c_str());
    return false;
}

bool exerciser::errno_kept(const char *call, int e) {
    if (!set_.check_errno || e == errno_mark) return true;
    return fail("%s succeeded but errno changed from %d to %d (%s)", call, errno_mark, e,
                strerror(e));
}

// Offsets that favour block boundaries, the end of the file and holes past it.
off_t exerciser::pick_offset() {
    off_t s = size();
    off_t at;
    switch (rng_.below(10)) {
    case 0:
    case 1:
    case 2:
        at = bs * static_cast<off_t>(rng_.below(static_cast<uint64_t>(s / bs) + 2));
        break;
    case 3:
        at = bs * static_cast<off_t>(rng_.below(static_cast<uint64_t>(s / bs) + 2)) - 2 +
             static_cast<off_t>(rng_.below(5));
        break;
    case 4:
        at = s;
        break;
    case 5:
        at = s + static_cast<off_t>(rng_.below(3 * bs));
        break;
    default:
        at = static_cast<off_t>(rng_.below(static_cast<uint64_t>(s) + 1));
    }
    if (at < 0) at = 0;
    if (at > set_.max_size)
        at = static_cast<off_t>(rng_.below(static_cast<uint64_t>(set_.max_size)));
    return at;
}

size_t exerciser::pick_length() {
    if (run_left_ > 0) return run_length_;
    size_t n;
    switch (rng_.below(20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        n = static_cast<size_t>(bs) * (1 + rng_.below(16));
        break;
    case 6:
    case 7:
    case 8:
    case 9:
        n = 1 + rng_.below(64);
        break;
    case 10:
    case 11:
        n = static_cast<size_t>(bs) * (1 + rng_.below(16)) - 2 + rng_.below(5);
        break;
    default:
        n = 1 + rng_.below(max_io);
    }
    return std::clamp<size_t>(n, 1, max_io);
}

off_t exerciser::pick_length_for_truncate() {
    off_t s = size();
    switch (rng_.below(8)) {
    case 0:
        return 0;
    case 1:
        return s;
    case 2:
        return std::max<off_t>(0, s - 1 - static_cast<off_t>(rng_.below(bs)));
    case 3:
        return std::min<off_t>(set_.max_size, s + 1 + static_cast<off_t>(rng_.below(4 * bs)));
    case 4:
    case 5: {
        off_t limit = std::min<off_t>(set_.max_size, s + 4 * bs);
        return bs * static_cast<off_t>(rng_.below(static_cast<uint64_t>(limit / bs) + 1));
    }
    default:
        return static_cast<off_t>(
            rng_.below(static_cast<uint64_t>(std::min<off_t>(set_.max_size, s + 4 * bs)) + 1));
    }
}

// Data to write: random bytes, now and then zeros or a short repeating pattern.
void exerciser::fill(size_t length) {
    data_.resize(length);
    switch (rng_.below(10)) {
    case 0:
        std::fill(data_.begin(), data_.end(), 0);
        break;
    case 1: {
        unsigned char c = static_cast<unsigned char>(rng_.next());
        for (size_t i = 0; i < length; ++i)
            data_[i] = static_cast<unsigned char>(c + i % 7);
        break;
    }
    default:
        for (size_t i = 0; i < length; i += 8) {
            uint64_t v = rng_.next();
            memcpy(data_.data() + i, &v, std::min<size_t>(8, length - i));
        }
    }
}

int exerciser::pick_slot(bool need_read, bool need_write) {
    int candidates[2], n = 0;
    for (int s = 0; s < 2; ++s) {
        const descriptor &d = slot_[s];
        if (d.fd < 0 || (need_read && !d.readable()) || (need_write && !d.writable())) continue;
        candidates[n++] = s;
    }
    if (n == 0) return -1;
    return candidates[rng_.below(static_cast<uint64_t>(n))];
}

int exerciser::pick_open_flags(bool allow_trunc) {
    int flags;
    unsigned r = static_cast<unsigned>(rng_.below(100));
    if (r < 70)
        flags = O_RDWR;
    else if (r < 82)
        flags = O_RDONLY;
    else
        flags = O_WRONLY;
    if (set_.fixed_size) return flags;
    if (flags != O_RDONLY && rng_.chance(12)) flags |= O_APPEND;
    if (allow_trunc && flags != O_RDONLY && rng_.chance(6)) flags |= O_TRUNC;
    return flags;
}

bool exerciser::covered(off_t at, size_t n) const {
    if (damaged_ < 0 || n == 0) return false;
    off_t start = damaged_ * bs;
    return at < start + bs && at + static_cast<off_t>(n) > start;
}

// A read covering the damaged block returned the model's bytes: the block must
// now be repaired on disk as well.
bool exerciser::proved(off_t at, size_t n) {
    if (!covered(at, n)) return true;
    int fd = raw_open(set_.file.c_str(), O_RDONLY);
    unsigned char block[bs];
    bool ok = fd >= 0 && raw_pread(fd, block, bs, damaged_ * bs);
    if (fd >= 0) raw_close(fd);
    if (!ok) return fail("cannot read block %lld without the library", (long long)damaged_);
    if (memcmp(block, model_.data() + damaged_ * bs, bs) != 0)
        return fail("a read over damaged block %lld returned the right bytes, but the block was "
                    "not repaired on disk",
                    (long long)damaged_);
    ++repairs_;
    note("repair of block %lld proved", (long long)damaged_);
    damaged_ = -1;
    return true;
}

bool exerciser::read_at(int s, off_t at, size_t length, const char *why) {
    descriptor &d = slot_[s];
    if (at >= 0) {
        errno = errno_mark;
        off_t r = lseek(d.fd, at, SEEK_SET);
        int e = errno;
        if (r != at)
            return fail("lseek(fd %d, %lld, SEEK_SET) returned %lld (%s)", d.fd, (long long)at,
                        (long long)r, strerror(e));
        if (!errno_kept("lseek", e)) return false;
        d.position = at;
    }
    at = d.position;
    note("%s fd %d (%s) at %lld, %zu bytes", why, d.fd, access_name(d.access), (long long)at,
         length);
    buffer_.assign(length, 0xa5);
    bool moves = true;
    errno = errno_mark;
    ssize_t n = set_.doors ? door_read(d, at, length, &moves) : read(d.fd, buffer_.data(), length);
    int e = errno;
    ++reads_;
    if (!d.readable()) {
        if (n != -1 || e != EBADF)
            return fail("read of a write-only descriptor returned %zd (%s), expected -1 EBADF", n,
                        strerror(e));
        return true;
    }
    size_t expected = at < size() ? std::min<size_t>(length, static_cast<size_t>(size() - at)) : 0;
    if (n != static_cast<ssize_t>(expected))
        return fail("read(fd %d, %zu) at %lld returned %zd (%s), expected %zu", d.fd, length,
                    (long long)at, n, n < 0 ? strerror(e) : "-", expected);
    if (!errno_kept("read", e)) return false;
    if (expected > 0 && memcmp(buffer_.data(), model_.data() + at, expected) != 0) {
        size_t i = 0;
        while (buffer_[i] == model_[static_cast<size_t>(at) + i])
            ++i;
        off_t where = at + static_cast<off_t>(i);
        return fail("read at %lld of %zu bytes differs from the model first at byte %lld (block "
                    "%lld): got 0x%02x, expected 0x%02x",
                    (long long)at, expected, (long long)where, (long long)(where / bs), buffer_[i],
                    model_[static_cast<size_t>(where)]);
    }
    if (moves) d.position = at + static_cast<off_t>(n);
    return proved(at, expected);
}

// Without --lazy-damage, a write that touches the damaged block is preceded by
// a read of it through a readable descriptor, so that the repair is proved
// before the block changes; false when no descriptor can read.
bool exerciser::prove_before_write(bool *done) {
    *done = false;
    int s = pick_slot(true, false);
    if (s < 0) return true;
    descriptor &d = slot_[s];
    off_t saved = d.position;
    if (!read_at(s, damaged_ * bs, bs, "read before write")) return false;
    errno = errno_mark;
    off_t r = lseek(d.fd, saved, SEEK_SET);
    int e = errno;
    if (r != saved)
        return fail("lseek(fd %d, %lld) returned %lld", d.fd, (long long)saved, (long long)r);
    if (!errno_kept("lseek", e)) return false;
    d.position = saved;
    *done = true;
    return true;
}

bool exerciser::op_read(int s, bool seek) {
    return read_at(s, seek ? pick_offset() : -1, pick_length(), "read");
}

bool exerciser::op_write(int s, bool seek, bool append_now) {
    descriptor &d = slot_[s];
    size_t length = pick_length();
    off_t requested = seek ? pick_offset() : d.position;
    if (set_.fixed_size) {
        if (size() == 0) return true;
        length = std::min(length, static_cast<size_t>(size()));
        if (requested + static_cast<off_t>(length) > size()) {
            requested = size() - static_cast<off_t>(length);
            seek = true;
        }
        append_now = false;
    }
    bool append = d.append || append_now;
    off_t at = append ? size() : requested;
    if (at + static_cast<off_t>(length) > set_.max_size) {
        if (append) return op_ftruncate(s); // the file is full: cut it instead
        at = requested = std::max<off_t>(0, set_.max_size - static_cast<off_t>(length));
        seek = true;
    }
    fill(length);
    if (damaged_ >= 0 && !set_.lazy_damage && d.writable()) {
        off_t first = std::min(at, size()) / bs;
        off_t last = (at + static_cast<off_t>(length) - 1) / bs;
        if (damaged_ >= first && damaged_ <= last) {
            bool done;
            if (!prove_before_write(&done)) return false;
            if (!done) {
                note("write at %lld skipped: it would touch the damaged block", (long long)at);
                return true;
            }
        }
    }
    if (seek || append_now) {
        errno = errno_mark;
        off_t r = lseek(d.fd, requested, SEEK_SET);
        int e = errno;
        if (r != requested)
            return fail("lseek(fd %d, %lld) returned %lld", d.fd, (long long)requested,
                        (long long)r);
        if (!errno_kept("lseek", e)) return false;
        d.position = requested;
    }
    int flags = 0;
    if (append_now) {
        flags = fcntl(d.fd, F_GETFL);
        fcntl(d.fd, F_SETFL, flags | O_APPEND);
    }
    note("write fd %d (%s%s) at %lld, %zu bytes", d.fd, access_name(d.access),
         append ? ", append" : "", (long long)at, length);
    bool moves = true;
    errno = errno_mark;
    ssize_t n = set_.doors && !append_now ? door_write(d, d.position, length, &moves)
                                          : write(d.fd, data_.data(), length);
    int e = errno;
    if (append_now) fcntl(d.fd, F_SETFL, flags);
    if (!d.writable()) {
        if (n != -1 || e != EBADF)
            return fail("write through a read-only descriptor returned %zd (%s), expected -1 EBADF",
                        n, strerror(e));
        return true;
    }
    if (n != static_cast<ssize_t>(length))
        return fail("write(fd %d, %zu) at %lld returned %zd (%s)", d.fd, length, (long long)at, n,
                    n < 0 ? strerror(e) : "-");
    if (!errno_kept("write", e)) return false;
    if (at + static_cast<off_t>(length) > size())
        model_.resize(static_cast<size_t>(at) + length, 0);
    memcpy(model_.data() + at, data_.data(), length);
    if (moves) d.position = at + static_cast<off_t>(length);
    return true;
}

bool exerciser::op_lseek(int s) {
    descriptor &d = slot_[s];
    int whence;
    off_t offset, expected;
    switch (rng_.below(3)) {
    case 0:
        whence = SEEK_SET;
        offset = pick_offset();
        expected = offset;
        break;
    case 1:
        whence = SEEK_CUR;
        offset = static_cast<off_t>(rng_.below(2 * bs)) - bs;
        if (d.position + offset < 0) offset = -d.position;
        expected = d.position + offset;
        break;
    default:
        whence = SEEK_END;
        offset = static_cast<off_t>(rng_.below(2 * bs)) - bs;
        if (size() + offset < 0) offset = -size();
        expected = size() + offset;
    }
    const char *name = whence == SEEK_SET ? "SET" : whence == SEEK_CUR ? "CUR" : "END";
    note("lseek fd %d %lld SEEK_%s", d.fd, (long long)offset, name);
    errno = errno_mark;
    off_t r =
        set_.doors && rng_.chance(50) ? lseek64(d.fd, offset, whence) : lseek(d.fd, offset, whence);
    int e = errno;
    if (r != expected)
        return fail("lseek(fd %d, %lld, SEEK_%s) returned %lld, expected %lld", d.fd,
                    (long long)offset, name, (long long)r, (long long)expected);
    if (!errno_kept("lseek", e)) return false;
    d.position = r;
    return true;
}

// The model after the file was cut or extended to length.
bool exerciser::after_length_change(off_t length) {
    model_.resize(static_cast<size_t>(length), 0);
    if (damaged_ >= 0 && damaged_ >= length / bs) {
        // The damaged block is gone or no longer whole; the checks at the next
        // close show whether the library handled it.
        note("damaged block %lld cut away", (long long)damaged_);
        damaged_ = -1;
    }
    return true;
}

bool exerciser::op_ftruncate(int s) {
    descriptor &d = slot_[s];
    off_t length = pick_length_for_truncate();
    note("ftruncate fd %d (%s) to %lld", d.fd, access_name(d.access), (long long)length);
    errno = errno_mark;
    int r = set_.doors && rng_.chance(50) ? ftruncate64(d.fd, length) : ftruncate(d.fd, length);
    int e = errno;
    if (!d.writable()) {
        if (r != -1 || (e != EINVAL && e != EBADF))
            return fail("ftruncate of a read-only descriptor returned %d (%s)", r, strerror(e));
        return true;
    }
    if (r != 0)
        return fail("ftruncate(fd %d, %lld) failed: %s", d.fd, (long long)length, strerror(e));
    if (!errno_kept("ftruncate", e)) return false;
    return after_length_change(length);
}

bool exerciser::op_truncate() {
    off_t length = pick_length_for_truncate();
    note("truncate path to %lld (%d descriptors open)", (long long)length, open_count());
    errno = errno_mark;
    int r = set_.doors && rng_.chance(50) ? truncate64(set_.file.c_str(), length)
                                          : truncate(set_.file.c_str(), length);
    int e = errno;
    if (r != 0) return fail("truncate(path, %lld) failed: %s", (long long)length, strerror(e));
    if (!errno_kept("truncate", e)) return false;
    after_length_change(length);
    // With no descriptor open, the library stored the meta file itself; an
    // emptied file may instead lose it (the next open generates it anew).
    return open_count() > 0 || check_meta("truncate with no descriptor open", length == 0);
}

bool exerciser::open_slot(int s, int flags) {
    errno = errno_mark;
    int fd = -1;
    switch (set_.doors ? rng_.below(4) : 0) {
    case 0:
        fd = open(set_.file.c_str(), flags, 0644);
        break;
    case 1:
        fd = open64(set_.file.c_str(), flags, 0644);
        break;
    case 2:
        fd = openat(AT_FDCWD, set_.file.c_str(), flags, 0644);
        break;
    default: {
        // Relative to a descriptor of the file's directory.
        std::string dir = set_.file, base = set_.file;
        int dirfd = open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        errno = errno_mark;
        fd = openat(dirfd, basename(base.data()), flags, 0644);
        int e = errno;
        close(dirfd);
        errno = e;
    }
    }
    int e = errno;
    note("open slot %d %s%s%s -> fd %d", s, access_name(flags & O_ACCMODE),
         flags & O_APPEND ? " append" : "", flags & O_TRUNC ? " trunc" : "", fd);
    if (fd < 0) return fail("open failed: %s", strerror(e));
    if (!errno_kept("open", e)) return false;
    slot_[s] = {fd, 0, flags & O_ACCMODE, (flags & O_APPEND) != 0};
    if (flags & O_TRUNC) {
        model_.clear();
        damaged_ = -1;
    }
    return true;
}

bool exerciser::close_slot(int s) {
    descriptor &d = slot_[s];
    note("close slot %d fd %d", s, d.fd);
    errno = errno_mark;
    int r = close(d.fd);
    int e = errno;
    d.fd = -1;
    if (r != 0) return fail("close failed: %s", strerror(e));
    if (!errno_kept("close", e)) return false;
    if (open_count() > 0) return true;
    unseen_since_close_ = false;
    // A file emptied by a length change has no meta file until it is written
    // or opened again.
    return check_meta("close of the last descriptor", model_.empty());
}

bool exerciser::op_reopen(int s) {
    if (!close_slot(s)) return false;
    if (open_count() == 0 && rng_.chance(25) && !op_truncate()) return false;
    if (set_.unseen_lengths && open_count() == 0 && damaged_ < 0 && rng_.chance(30) && !op_unseen())
        return false;
    return open_slot(s, pick_open_flags(true));
}

// Another process changes the file's length behind the library: it cuts or
// grows the file with a raw ftruncate, or appends with a raw O_APPEND write.
bool exerciser::op_unseen() {
    bool append = rng_.chance(50);
    off_t length =
        append ? size() + 1 + static_cast<off_t>(rng_.below(3 * bs)) : pick_length_for_truncate();
    if (length > set_.max_size) length = set_.max_size;
    size_t grown = length > size() ? static_cast<size_t>(length - size()) : 0;
    if (append) fill(grown);
    note("another process %s to %lld behind the library", append ? "appends" : "sets the length",
         (long long)length);
    pid_t child = fork();
    if (child < 0) return fail("fork: %s", strerror(errno));
    if (child == 0) {
        // Raw system calls only: nothing of the library runs in the child.
        int fd = raw_open(set_.file.c_str(), O_WRONLY | (append ? O_APPEND : 0));
        bool ok = fd >= 0;
        if (ok && append) {
            size_t done = 0;
            while (ok && done < grown) {
                long n = syscall(SYS_write, fd, data_.data() + done, grown - done);
                ok = n > 0;
                if (ok) done += static_cast<size_t>(n);
            }
        } else if (ok) {
            ok = syscall(SYS_ftruncate, fd, length) == 0;
        }
        syscall(SYS_exit_group, ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the other process could not change the length");
    if (append) {
        model_.insert(model_.end(), data_.begin(), data_.begin() + static_cast<long>(grown));
    } else {
        after_length_change(length);
    }
    unseen_since_close_ = true;
    return true;
}

bool exerciser::op_second() {
    if (open_count() == 1) return open_slot(slot_[0].fd >= 0 ? 1 : 0, pick_open_flags(true));
    return close_slot(static_cast<int>(rng_.below(2)));
}

// Garbage over one whole block, written behind the library's back. Only a
// block the file system holds data for: writing into a hole would change the
// file's allocation, which the slot count follows.
bool exerciser::op_damage() {
    int fd = raw_open(set_.file.c_str(), O_WRONLY);
    if (fd < 0) return fail("cannot open the file without the library: %s", strerror(errno));
    int64_t whole = size() / bs;
    damaged_ = -1;
    for (int attempt = 0; attempt < 8 && damaged_ < 0; ++attempt) {
        int64_t b = static_cast<int64_t>(rng_.below(static_cast<uint64_t>(whole)));
        long data = syscall(SYS_lseek, fd, b * bs, SEEK_DATA);
        long hole = syscall(SYS_lseek, fd, b * bs, SEEK_HOLE);
        if (data == b * bs && hole >= (b + 1) * bs) damaged_ = b;
    }
    if (damaged_ < 0) {
        raw_close(fd);
        note("no allocated block to damage");
        return true;
    }
    const unsigned char *now = model_.data() + damaged_ * bs;
    garbage_.assign(now, now + bs);
    if (rng_.chance(50)) {
        for (size_t i = 0; i < static_cast<size_t>(bs); i += 8) {
            uint64_t v = rng_.next();
            memcpy(garbage_.data() + i, &v, 8);
        }
    } else {
        unsigned flips = 1 + static_cast<unsigned>(rng_.below(4));
        for (unsigned i = 0; i < flips; ++i)
            garbage_[rng_.below(bs)] ^= static_cast<unsigned char>(1 + rng_.below(255));
    }
    if (memcmp(garbage_.data(), now, bs) == 0) garbage_[0] ^= 0xff;
    note("damage block %lld behind the library", (long long)damaged_);
    bool ok = raw_pwrite(fd, garbage_.data(), bs, damaged_ * bs);
    int e = errno;
    raw_close(fd);
    if (!ok) return fail("cannot damage block %lld: %s", (long long)damaged_, strerror(e));
    return true;
}

// The file's raw bytes against the model; raw receives them (the damaged block
// not yet read taken as the model's bytes).
bool exerciser::check_content(const char *when, std::vector<unsigned char> *out, struct stat *st) {
    std::vector<unsigned char> &raw = *out;
    if (!raw_whole(set_.file.c_str(), &raw, st))
        return fail("%s: cannot read the file without the library", when);
    if (raw.size() != model_.size())
        return fail("%s: the file holds %zu bytes, the model %zu", when, raw.size(), model_.size());
    if (damaged_ >= 0) {
        // Not yet read: still garbage, or already repaired.
        unsigned char *b = raw.data() + damaged_ * bs;
        if (memcmp(b, garbage_.data(), bs) != 0 && memcmp(b, model_.data() + damaged_ * bs, bs))
            return fail("%s: damaged block %lld holds neither the damage nor the model's bytes",
                        when, (long long)damaged_);
        memcpy(b, model_.data() + damaged_ * bs, bs);
    }
    if (raw != model_) {
        size_t i = 0;
        while (raw[i] == model_[i])
            ++i;
        return fail("%s: the file differs from the model first at byte %zu (block %zu)", when, i,
                    i / bs);
    }
    return true;
}

// The meta file against what a generation from the file's raw bytes stores:
// the XOR of all whole blocks, then the MD5 of each block (the trailing partial
// block over its own bytes), as many slots as the file's 512-byte allocation
// units when those outnumber its blocks, the slots past the last block zero.
// The file system may change the allocation as the file is closed (ext4 starts
// writing a file out at the close that follows its truncation, and may then add
// an extent block), and a meta file only read keeps its count, so any count
// that covers the blocks serves.
bool exerciser::check_meta(const char *when, bool may_be_absent) {
    std::vector<unsigned char> raw;
    struct stat st;
    if (!check_content(when, &raw, &st)) return false;
    size_t blocks = (raw.size() + bs - 1) / bs;
    auto slot_count = [&](blkcnt_t units) {
        return static_cast<size_t>(units) > blocks ? static_cast<size_t>(units) : blocks;
    };
    size_t slots = slot_count(st.st_blocks);
    std::vector<unsigned char> expected(bs + 16 * slots, 0);
    for (size_t b = 0; b < blocks; ++b) {
        size_t length = std::min<size_t>(bs, raw.size() - b * bs);
        const unsigned char *block = raw.data() + b * bs;
        if (length == static_cast<size_t>(bs))
            for (size_t i = 0; i < static_cast<size_t>(bs); ++i)
                expected[i] ^= block[i];
        md5(expected.data() + bs + 16 * b, block, length);
    }
    char meta_path[4096];
    snprintf(meta_path, sizeof meta_path, "%s/%016lx", set_.home.c_str(),
             static_cast<unsigned long>(st.st_ino));
    // A file of another file system with the same inode number may hold the
    // plain name; this file's meta file then carries its device after a "-".
    char owner[128];
    ssize_t owner_length =
        syscall(SYS_getxattr, meta_path, "user.varnostil.owner", owner, sizeof owner - 1);
    if (owner_length > 0) {
        owner[owner_length] = '\0';
        if (strtoul(owner, nullptr, 16) != static_cast<unsigned long>(st.st_dev))
            snprintf(meta_path, sizeof meta_path, "%s/%016lx-%016lx", set_.home.c_str(),
                     static_cast<unsigned long>(st.st_ino), static_cast<unsigned long>(st.st_dev));
    }
    std::vector<unsigned char> meta;
    struct stat mst;
    if (!raw_whole(meta_path, &meta, &mst)) {
        if (may_be_absent && errno == ENOENT) {
            note("meta check (%s): no meta file, as may be", when);
            return true;
        }
        return fail("%s: no meta file %s (%s)", when, meta_path, strerror(errno));
    }
    ++meta_checks_;
    // A meta file read since its last store keeps the slot count it was
    // stored with (the allocation it follows may have changed since): any
    // count that covers the file's blocks, the slots past them zero.
    if (meta.size() != expected.size() && meta.size() >= bs + 16 * blocks &&
        (meta.size() - bs) % 16 == 0) {
        slots = (meta.size() - bs) / 16;
        expected.resize(bs + 16 * slots);
    }
    note("meta check (%s): %zu bytes, %zu slots", when, raw.size(), slots);
    if (meta.size() != expected.size())
        return fail("%s: meta file of %zu bytes (%zu slots), expected %zu slots (size %zu, "
                    "st_blocks %lld)",
                    when, meta.size(), (meta.size() - std::min<size_t>(meta.size(), bs)) / 16,
                    slots, raw.size(), (long long)st.st_blocks);
    if (memcmp(meta.data(), expected.data(), bs) != 0) {
        size_t i = 0;
        while (meta[i] == expected[i])
            ++i;
        return fail("%s: the meta file's parity differs first at byte %zu", when, i);
    }
    for (size_t k = 0; k < slots; ++k)
        if (memcmp(meta.data() + bs + 16 * k, expected.data() + bs + 16 * k, 16) != 0)
            return fail("%s: the meta file's slot %zu differs (%zu blocks, %zu slots)", when, k,
                        blocks, slots);
    return true;
}

// The reads and writes of --doors: the plain call, a positioned one, or the
// buffers split into up to three pieces; moves tells whether the descriptor's
// offset moved on (the positioned calls leave it).
namespace {

int split(size_t length, random_source &rng, unsigned char *base, struct iovec *iov) {
    size_t first = static_cast<size_t>(rng.below(length + 1));
    size_t second = static_cast<size_t>(rng.below(length - first + 1));
    iov[0] = {base, first};
    iov[1] = {base + first, second};
    iov[2] = {base + first + second, length - first - second};
    return 3;
}

} // namespace

ssize_t exerciser::door_read(descriptor &d, off_t at, size_t length, bool *moves) {
    struct iovec iov[3];
    unsigned char *b = buffer_.data();
    unsigned kind = static_cast<unsigned>(rng_.below(6));
    *moves = kind == 0 || kind == 2 || kind == 4;
    static const char *names[] = {"read", "pread", "readv", "preadv", "preadv2(-1)", "preadv2"};
    note("  by %s", names[kind]);
    errno = errno_mark;
    switch (kind) {
    case 0:
        return read(d.fd, b, length);
    case 1:
        return pread64(d.fd, b, length, at);
    case 2:
        return readv(d.fd, iov, split(length, rng_, b, iov));
    case 3:
        return preadv(d.fd, iov, split(length, rng_, b, iov), at);
    case 4:
        return preadv2(d.fd, iov, split(length, rng_, b, iov), -1, 0);
    default:
        return preadv2(d.fd, iov, split(length, rng_, b, iov), at, 0);
    }
}

ssize_t exerciser::door_write(descriptor &d, off_t at, size_t length, bool *moves) {
    struct iovec iov[3];
    unsigned char *b = data_.data();
    unsigned kind = static_cast<unsigned>(rng_.below(6));
    *moves = kind == 0 || kind == 2 || kind == 4;
    static const char *names[] = {"write",   "pwrite",       "writev",
                                  "pwritev", "pwritev2(-1)", "pwritev2"};
    note("  by %s", names[kind]);
    errno = errno_mark;
    switch (kind) {
    case 0:
        return write(d.fd, b, length);
    case 1:
        return pwrite64(d.fd, b, length, at);
    case 2:
        return writev(d.fd, iov, split(length, rng_, b, iov));
    case 3:
        return pwritev(d.fd, iov, split(length, rng_, b, iov), at);
    case 4:
        return pwritev2(d.fd, iov, split(length, rng_, b, iov), -1, 0);
    default:
        return pwritev2(d.fd, iov, split(length, rng_, b, iov), at, 0);
    }
}

// The slot's descriptor is replaced by a copy of it (same open file, same
// offset) and the original closed: the copy must share the file's record.
bool exerciser::op_dup(int s) {
    descriptor &d = slot_[s];
    int target = d.fd == 300 + s ? 302 + s : 300 + s;
    unsigned kind = static_cast<unsigned>(rng_.below(5));
    static const char *names[] = {"dup", "dup2", "dup3", "F_DUPFD", "F_DUPFD_CLOEXEC"};
    errno = errno_mark;
    int n = kind == 0   ? dup(d.fd)
            : kind == 1 ? dup2(d.fd, target)
            : kind == 2 ? dup3(d.fd, target, O_CLOEXEC)
            : kind == 3 ? fcntl(d.fd, F_DUPFD, 100)
                        : fcntl(d.fd, F_DUPFD_CLOEXEC, 100);
    int e = errno;
    note("%s of fd %d -> %d", names[kind], d.fd, n);
    if (n < 0) return fail("%s(fd %d) failed: %s", names[kind], d.fd, strerror(e));
    if (!errno_kept(names[kind], e)) return false;
    int old = d.fd;
    d.fd = n;
    errno = errno_mark;
    if (close(old) != 0) return fail("close of the original fd %d failed", old);
    return errno_kept("close", errno);
}

// Space allocated, punched or zeroed.
bool exerciser::op_allocate(int s) {
    descriptor &d = slot_[s];
    off_t at = pick_offset();
    if (at >= set_.max_size) at = 0;
    off_t length = 1 + static_cast<off_t>(rng_.below(6 * bs));
    if (at + length > set_.max_size) length = set_.max_size - at;
    if (set_.fixed_size) {
        if (size() == 0) return true;
        at = std::min(at, size() - 1);
        length = std::min(length, size() - at);
    }
    unsigned kind =
        static_cast<unsigned>(rng_.below(set_.fixed_size ? 2 : 5)) + (set_.fixed_size ? 1 : 0);
    static const char *names[] = {"fallocate", "fallocate KEEP_SIZE", "fallocate PUNCH_HOLE",
                                  "fallocate ZERO_RANGE", "posix_fallocate"};
    static const int modes[] = {0, FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                FALLOC_FL_ZERO_RANGE, 0};
    bool zeroes = kind == 2 || kind == 3;
    if (zeroes && damaged_ >= 0 && !set_.lazy_damage && d.writable() && covered(at, length)) {
        bool done;
        if (!prove_before_write(&done)) return false;
        if (!done) return true;
    }
    note("%s fd %d (%s) at %lld, %lld bytes", names[kind], d.fd, access_name(d.access),
         (long long)at, (long long)length);
    errno = errno_mark;
    int r;
    if (kind == 4) {
        r = posix_fallocate(d.fd, at, length);
        if (r != 0) {
            errno = r;
            r = -1;
        }
    } else {
        r = fallocate(d.fd, modes[kind], at, length);
    }
    int e = errno;
    if (!d.writable()) {
        if (r != -1 || e != EBADF)
            return fail("%s of a read-only descriptor returned %d (%s)", names[kind], r,
                        strerror(e));
        return true;
    }
    if (r != 0 && e == EOPNOTSUPP) {
        note("  not supported here");
        return true;
    }
    if (r != 0) return fail("%s failed: %s", names[kind], strerror(e));
    if (!errno_kept(names[kind], e)) return false;
    off_t end = at + length;
    bool grows = kind != 1 && kind != 2 && end > size();
    if (zeroes) {
        off_t stop = kind == 2 ? std::min(end, size()) : end;
        if (grows) model_.resize(static_cast<size_t>(end), 0);
        if (stop > at) memset(model_.data() + at, 0, static_cast<size_t>(stop - at));
    } else if (grows) {
        model_.resize(static_cast<size_t>(end), 0);
    }
    return !zeroes || proved(at, static_cast<size_t>(length));
}

// A copy into the file inside the kernel, from the second file.
bool exerciser::op_copy(int s) {
    descriptor &d = slot_[s];
    if (!d.writable() || d.append || source_.empty()) return true;
    off_t from = static_cast<off_t>(rng_.below(source_.size()));
    size_t length = std::min(pick_length(), source_.size() - static_cast<size_t>(from));
    unsigned kind = static_cast<unsigned>(rng_.below(3));
    off_t at = kind == 1 ? pick_offset() : d.position;
    if (set_.fixed_size) {
        if (size() == 0) return true;
        length = std::min(length, static_cast<size_t>(size()));
        at = std::min(at, size() - static_cast<off_t>(length));
    }
    if (at + static_cast<off_t>(length) > set_.max_size)
        at = std::max<off_t>(0, set_.max_size - static_cast<off_t>(length));
    if (damaged_ >= 0 && !set_.lazy_damage &&
        covered(std::min(at, size()),
                length + static_cast<size_t>(std::max<off_t>(0, at - size())))) {
        bool done;
        if (!prove_before_write(&done)) return false;
        if (!done) return true;
    }
    if (kind != 1 && at != d.position) {
        // The copy lands at the descriptor's offset: it is moved there.
        if (lseek(d.fd, at, SEEK_SET) != at) return fail("lseek before a copy failed");
        d.position = at;
    }
    static const char *names[] = {"copy_file_range", "copy_file_range at", "sendfile"};
    note("%s from %lld into fd %d at %lld, %zu bytes", names[kind], (long long)from, d.fd,
         (long long)at, length);
    off_t in = from, out = at;
    errno = errno_mark;
    ssize_t n = kind == 0   ? copy_file_range(source_fd_, &in, d.fd, nullptr, length, 0)
                : kind == 1 ? copy_file_range(source_fd_, &in, d.fd, &out, length, 0)
                            : sendfile(d.fd, source_fd_, &in, length);
    int e = errno;
    if (n < 0) return fail("%s failed: %s", names[kind], strerror(e));
    if (!errno_kept(names[kind], e)) return false;
    if (at + n > size()) model_.resize(static_cast<size_t>(at + n), 0);
    memcpy(model_.data() + at, source_.data() + from, static_cast<size_t>(n));
    if (kind != 1) d.position = at + n;
    return proved(at, static_cast<size_t>(n));
}

// With every descriptor closed: the file written through a stream.
bool exerciser::op_stream() {
    unsigned kind = static_cast<unsigned>(rng_.below(10));
    const char *mode = kind < 7 || set_.fixed_size ? "r+" : kind < 9 ? "a" : "w";
    note("fopen %s", mode);
    FILE *f = fopen(set_.file.c_str(), mode);
    if (f == nullptr) return fail("fopen %s failed: %s", mode, strerror(errno));
    if (mode[0] == 'w') {
        model_.clear();
        damaged_ = -1;
    }
    unsigned writes = 1 + static_cast<unsigned>(rng_.below(4));
    for (unsigned i = 0; i < writes; ++i) {
        size_t length = pick_length();
        off_t at = size();
        if (mode[0] == 'r') {
            at = pick_offset();
            if (set_.fixed_size) {
                if (size() == 0) break;
                length = std::min(length, static_cast<size_t>(size()));
                at = std::min(at, size() - static_cast<off_t>(length));
            }
            if (at + static_cast<off_t>(length) > set_.max_size)
                at = std::max<off_t>(0, set_.max_size - static_cast<off_t>(length));
            if (fseeko(f, at, SEEK_SET) != 0) return fail("fseeko failed");
        } else if (at + static_cast<off_t>(length) > set_.max_size) {
            break;
        }
        fill(length);
        note("  fwrite at %lld, %zu bytes", (long long)at, length);
        if (fwrite(data_.data(), 1, length, f) != length) return fail("fwrite failed");
        if (at + static_cast<off_t>(length) > size())
            model_.resize(static_cast<size_t>(at) + length, 0);
        memcpy(model_.data() + at, data_.data(), length);
        if (rng_.chance(30)) fflush(f);
    }
    if (fclose(f) != 0) return fail("fclose failed: %s", strerror(errno));
    if (damaged_ >= 0 && !proved(damaged_ * bs, bs)) return false;
    return check_meta("after a stream");
}

// With every descriptor closed: the file written through a shared map, whose
// descriptor is closed before the stores at times.
bool exerciser::op_map() {
    if (size() == 0) return true;
    const off_t page = 4096;
    int fd = open(set_.file.c_str(), O_RDWR);
    if (fd < 0) return fail("open for a map failed: %s", strerror(errno));
    off_t offset = static_cast<off_t>(rng_.below(static_cast<uint64_t>(size()))) / page * page;
    size_t length = 1 + static_cast<size_t>(rng_.below(
                            static_cast<uint64_t>(std::min<off_t>(size() - offset, 16 * bs))));
    bool close_first = rng_.chance(50);
    note("mmap at %lld, %zu bytes%s", (long long)offset, length,
         close_first ? ", descriptor closed first" : "");
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (p == MAP_FAILED) return fail("mmap failed: %s", strerror(errno));
    if (close_first) close(fd);
    unsigned stores = 1 + static_cast<unsigned>(rng_.below(4));
    for (unsigned i = 0; i < stores; ++i) {
        size_t at = static_cast<size_t>(rng_.below(length));
        size_t n = std::min<size_t>(length - at, 1 + rng_.below(3 * bs));
        fill(n);
        memcpy(static_cast<unsigned char *>(p) + at, data_.data(), n);
        memcpy(model_.data() + offset + at, data_.data(), n);
    }
    if (munmap(p, length) != 0) return fail("munmap failed: %s", strerror(errno));
    if (!close_first) close(fd);
    if (damaged_ >= 0 && !proved(damaged_ * bs, bs)) return false;
    return check_meta("after a map");
}

// The second file, written through the library: the source of the copies.
bool exerciser::make_source() {
    std::string path = set_.file + ".src";
    source_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (source_fd_ < 0) return fail("cannot make %s: %s", path.c_str(), strerror(errno));
    source_.resize(256 * 1024);
    for (size_t i = 0; i < source_.size(); i += 8) {
        uint64_t v = rng_.next();
        memcpy(source_.data() + i, &v, 8);
    }
    if (write(source_fd_, source_.data(), source_.size()) != static_cast<ssize_t>(source_.size()))
        return fail("cannot write %s", path.c_str());
    return true;
}

// One operation, chosen by the seed.
bool exerciser::step() {
    if (set_.damage_every > 0 && op_ >= next_damage_ && damaged_ < 0 && size() >= bs &&
        !unseen_since_close_) {
        next_damage_ = op_ + set_.damage_every / 2 + rng_.below(set_.damage_every);
        return op_damage();
    }
    if (open_count() == 0) return open_slot(0, pick_open_flags(false));
    if (set_.doors && rng_.chance(12)) {
        int s = pick_slot(false, false);
        unsigned kind = static_cast<unsigned>(rng_.below(20));
        if (kind < 5) return op_dup(s);
        if (kind < 10) return op_allocate(s);
        if (kind < 16) return op_copy(s);
        // Streams and maps with every descriptor closed.
        for (int i = 0; i < 2; ++i)
            if (slot_[i].fd >= 0 && !close_slot(i)) return false;
        return kind < 18 ? op_stream() : op_map();
    }
    if (set_.runs && run_left_ == 0 && rng_.chance(3)) {
        static const size_t lengths[] = {1000, 4096, 512, 1, 5000, 100};
        run_length_ = lengths[rng_.below(sizeof lengths / sizeof lengths[0])];
        run_left_ = 8 + rng_.below(60);
        run_writes_ = rng_.chance(50);
        run_slot_ = pick_slot(!run_writes_, run_writes_);
    }
    if (run_left_ > 0) {
        // One descriptor for the whole run, while it lasts.
        --run_left_;
        int s = run_slot_;
        const descriptor &d = slot_[s < 0 ? 0 : s];
        if (s >= 0 && (run_writes_ ? d.writable() : d.readable()))
            return run_writes_ ? op_write(s, false, false) : op_read(s, false);
        run_left_ = 0;
    }
    unsigned r = static_cast<unsigned>(rng_.below(100));
    if (set_.unseen_lengths && damaged_ < 0 && rng_.chance(4)) return op_unseen();
    if (set_.two && r >= 92) return op_second();
    r %= 92;
    int s;
    if (r < 30) { // read at a chosen place
        s = pick_slot(!rng_.chance(3), false);
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_read(s, true);
    }
    if (r < 38) { // read on from where the descriptor is
        s = pick_slot(true, false);
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_read(s, false);
    }
    if (r < 62) {
        s = pick_slot(false, !rng_.chance(3));
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_write(s, true, false);
    }
    if (r < 66) {
        s = pick_slot(false, true);
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_write(s, false, false);
    }
    if (r < 71) { // O_APPEND set with fcntl for one write
        s = pick_slot(false, true);
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_write(s, false, true);
    }
    if (set_.fixed_size && r >= 66 && r < 85 && r != 75) { // writes in place of length changes
        s = pick_slot(false, true);
        return s < 0 ? op_reopen(pick_slot(false, false)) : op_write(s, true, false);
    }
    if (r < 76) return op_lseek(pick_slot(false, false));
    if (r < 81) {
        s = pick_slot(false, !rng_.chance(5));
        return op_ftruncate(s < 0 ? pick_slot(false, false) : s);
    }
    if (r < 85) return op_truncate();
    return op_reopen(pick_slot(false, false));
}

// Everything closed, then the whole file read once more through a fresh open.
bool exerciser::final_pass() {
    for (int s = 0; s < 2; ++s)
        if (slot_[s].fd >= 0 && !close_slot(s)) return false;
    if (!open_slot(0, O_RDONLY)) return false;
    for (off_t at = 0; at < size(); at += static_cast<off_t>(max_io))
        if (!read_at(0, -1, max_io, "final read")) return false;
    if (!read_at(0, -1, max_io, "final read at the end")) return false;
    return close_slot(0);
}

// The file as an earlier run left it, killed perhaps in the middle of a write
// or of the library's own work: whatever it holds now is the model, and the
// library must serve exactly that, change nothing, and describe it exactly.
bool exerciser::resume() {
    struct stat st;
    if (!raw_whole(set_.file.c_str(), &model_, &st)) return fail("resume: cannot read the file");
    note("resume from %zu bytes", model_.size());
    if (!open_slot(0, O_RDONLY)) return false;
    for (off_t at = 0; at < size(); at += static_cast<off_t>(max_io))
        if (!read_at(0, -1, max_io, "read after resume")) return false;
    // The close compares the raw bytes with the model and the meta file with them.
    if (!close_slot(0)) return false;
    return open_slot(0, O_RDWR);
}

int exerciser::run() {
    bool ok;
    struct stat st;
    if (set_.resume && lstat(set_.file.c_str(), &st) == 0) {
        ok = resume();
    } else {
        errno = errno_mark;
        int r = unlink(set_.file.c_str());
        int e = errno;
        if (r != 0 && e != ENOENT) {
            fprintf(stderr, "cannot remove %s: %s\n", set_.file.c_str(), strerror(e));
            return 2;
        }
        ok = open_slot(0, O_RDWR | O_CREAT | O_EXCL);
    }
    if (ok && set_.doors) ok = make_source();
    next_damage_ = set_.damage_every / 2 + rng_.below(set_.damage_every + 1);
    while (ok && op_ < set_.operations) {
        ok = step();
        if (ok && set_.paranoid) {
            std::vector<unsigned char> raw;
            struct stat st;
            ok = check_content("after the operation", &raw, &st);
        }
        ++op_;
    }
    if (ok) final_pass();
    printf("operations %" PRIu64 " reads %" PRIu64 " repairs %" PRIu64 " meta-checks %" PRIu64
           " mismatches %" PRIu64 "\n",
           op_, reads_, repairs_, meta_checks_, mismatches_);
    fflush(stdout);
    return mismatches_ == 0 ? 0 : 1;
}

bool parse_number(const char *text, uint64_t *out) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = v;
    return true;
}

int usage() {
    fprintf(stderr, "usage: host_exerciser SEED OPS FILE [HOME] [--two] [--damage-every=N] "
                    "[--lazy-damage] [--max-size=N] [--no-errno] [--trace] [--paranoid] "
                    "[--fixed-size] [--unseen-lengths] [--doors] [--resume]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    settings set;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) set.command += ' ';
        set.command += argv[i];
    }
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        uint64_t v;
        if (a == "--two") {
            set.two = true;
        } else if (a == "--lazy-damage") {
            set.lazy_damage = true;
        } else if (a == "--no-errno") {
            set.check_errno = false;
        } else if (a == "--trace") {
            set.trace = true;
        } else if (a == "--paranoid") {
            set.paranoid = true;
        } else if (a == "--resume") {
            set.resume = true;
        } else if (a == "--doors") {
            set.doors = true;
        } else if (a == "--runs") {
            set.runs = true;
        } else if (a == "--fixed-size") {
            set.fixed_size = true;
        } else if (a == "--unseen-lengths") {
            set.unseen_lengths = true;
        } else if (a.rfind("--damage-every=", 0) == 0 && parse_number(argv[i] + 15, &v)) {
            set.damage_every = v;
        } else if (a.rfind("--max-size=", 0) == 0 && parse_number(argv[i] + 11, &v) && v >= 8192) {
            set.max_size = static_cast<off_t>(v);
        } else if (a.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() < 3 || positional.size() > 4 || !parse_number(positional[0], &set.seed) ||
        !parse_number(positional[1], &set.operations))
        return usage();
    set.file = positional[2];
    const char *home = positional.size() == 4 ? positional[3] : getenv("VARNOSTIL_HOME");
    if (home == nullptr) return usage();
    set.home = home;
    exerciser x(set);
    return x.run();
}
