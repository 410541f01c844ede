/*
 * Starts programs in child processes with or without the library preloaded, then inspects the
 * files and meta files they leave. The fixture's under() and plain() fill in options and pass them
 * to run(), which does the forking, piping and reaping. To check a file's metadata, meta_path()
 * finds the meta file, expected_meta() recomputes its content from the raw bytes, and describes()
 * compares the two; meta_in_step() joins these steps. The fixture methods share root, home and
 * work, so SetUp() has to fill those first.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char **environ;

namespace harness {

std::string library() {
    return VARNOSTIL_LIBRARY;
}
std::string full_library() {
    return VARNOSTIL_FULL_LIBRARY;
}
// For "fileops" the result is VARNOSTIL_HOSTS followed by "/host_fileops".
std::string host(const std::string &name) {
    std::string path = VARNOSTIL_HOSTS;
    path.append("/host_").append(name);
    return path;
}

// A host ended by a signal leaves status at -1 and sets signal. Failures in the child show up only
// as exit codes: 126 when the working directory can't be entered, 127 when the program can't be
// executed.
result run(const std::vector<std::string> &argv, const options &opt) {
    int in[2], out[2], err[2];
    // Close-on-exec, so a host started at the same time from another thread
    // never holds this one's pipes open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive
        // the exec while the original pipe ends do not.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // Both variables are cleared first, so values inherited from the test runner can't reach
        // the host. The entries of opt.env are applied last and override the settings above them.
        unsetenv("VARNOSTIL_HOME");
        unsetenv("LD_PRELOAD");
        if (opt.home) setenv("VARNOSTIL_HOME", opt.home->c_str(), 1);
        if (opt.preload) setenv("LD_PRELOAD", library().c_str(), 1);
        for (auto &[k, v] : opt.env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the host's ends: while it held a write end of an output
    // pipe, read would never report end of file and the loop below would run until the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed the input and collect both outputs without blocking on either.
    size_t fed = 0;
    // With no input the write end is closed at once, so the host reads end of file immediately.
    if (opt.input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        // A blocking write of a large input could stall here while the host is itself stalled on a
        // full output pipe.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    result r;
    int open_outputs = 2;
    time_t deadline = time(nullptr) + opt.timeout_seconds;
    timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    bool killed = false;
    // The loop ends when both outputs reach end of file, not when the host exits; a descendant
    // that still holds an output keeps it going.
    while (open_outputs > 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int wait_ms = 1000;
        if (opt.kill_after_us >= 0 && !killed) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsed =
                (now.tv_sec - started.tv_sec) * 1000000L + (now.tv_nsec - started.tv_nsec) / 1000;
            if (elapsed >= opt.kill_after_us) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                // Rounded up to whole milliseconds: 1500 microseconds left give 2 ms. Rounding
                // down would turn the last fraction into a zero wait and spin.
                wait_ms = static_cast<int>((opt.kill_after_us - elapsed + 999) / 1000);
            }
        }
        // An output already closed is -1 here, which poll skips. The input end comes last so that
        // a count of 2 leaves it out once it is closed.
        int n = poll(fds, in[1] >= 0 ? 3 : 2, wait_ms);
        // On timeout whatever is still in the pipes is dropped; the waitpid below reaps the killed
        // host and its signal lands in the result.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive without POLLIN. It must still lead to a read, because the read
            // returning 0 is what closes the descriptor and counts the output as finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in[1], opt.input.data() + fed, opt.input.size() - fed);
            // The pipe may accept only part of the input, so fed marks where the next write
            // resumes. Closing after the last byte gives the host its end of file.
            if (put > 0) fed += static_cast<size_t>(put);
            if (put < 0 || fed == opt.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

// A missing file gives the same empty string as an empty one; exists() tells them apart.
std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// A failed ASSERT returns from this function only, so the caller goes on with the failure
// recorded.
void write_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// The file must already exist, and offset plus the length of bytes must stay within it, since
// pwrite past the end would lengthen the file.
void overwrite(const std::string &path, off_t offset, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on each
// run, and a shorter string is a prefix of a longer one.
std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(length, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Uses lstat, so a dangling symbolic link counts as existing, whereas file_size() and mtime_ns()
// follow links.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The lock file serializes processes and holds nothing of any file.
        if (name != "." && name != ".." && name != ".lock" && name.rfind(".lock.", 0) != 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

long long mtime_ns(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The lock file is opened without being created, so -1 also results when it is not there yet.
int hold_meta_lock(const std::string &home, const std::string &file, short type) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return -1;
    int fd = open((home + "/.lock." + std::to_string(st.st_uid)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // Each file locks one byte, placed by its inode number, so files of one owner can be locked
    // independently. The mask keeps 62 bits, so the offset is never negative and adding the length
    // can't overflow.
    lock.l_start = static_cast<off_t>(st.st_ino & 0x3fffffffffffffffULL);
    lock.l_len = 1;
    // An open-file-description lock belongs to this open rather than to the process, so it
    // conflicts even with other locks taken in the same process. The call doesn't wait: a
    // conflicting lock gives -1.
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    // When one string is a prefix of the other, i stops at the shorter length: "abc" against
    // "abcd" reports byte 3.
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return ::testing::AssertionFailure() << "lengths " << actual.size() << " and "
                                         << expected.size() << ", first difference at byte " << i;
}

std::string meta_path(const std::string &home, const std::string &file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return home + "/(missing)";
    char name[64];
    // The inode number is padded to 16 hex digits, so inode 255 gives "/00000000000000ff".
    snprintf(name, sizeof name, "/%016lx", static_cast<unsigned long>(st.st_ino));
    std::string plain = home + name;
    // The plain name is the first file's of that inode number: a file of
    // another file system with the same number (one a program opened under
    // the library, such as a system file the interpreter read) may hold it,
    // and this file's meta file then carries its device after a "-".
    char owner[128];
    ssize_t n = getxattr(plain.c_str(), "user.varnostil.owner", owner, sizeof owner - 1);
    // No plain file, or one without a stamp, settles on the plain name.
    if (n <= 0) return plain;
    owner[n] = '\0';
    // Parsing stops at the first colon, so a stamp starting "801:ff:" yields device 0x801.
    unsigned long device = strtoul(owner, nullptr, 16);
    if (device == static_cast<unsigned long>(st.st_dev)) return plain;
    // The file's own second name: its suffix is the device number, or one
    // made from the file system's name where it has one. Found by its stamp
    // (device and inode), as the library finds it.
    snprintf(name, sizeof name, "%016lx-", static_cast<unsigned long>(st.st_ino));
    std::string prefix = name;
    snprintf(name, sizeof name, "%lx:%lx:", static_cast<unsigned long>(st.st_dev),
             static_cast<unsigned long>(st.st_ino));
    // The closing colon makes the inode match whole: "801:ff:" does not match "801:ff0:".
    std::string stamp = name;
    if (DIR *d = opendir(home.c_str())) {
        std::string found;
        while (dirent *e = readdir(d)) {
            std::string entry = e->d_name;
            // Exactly 16 characters must follow the dash, which keeps out longer names such as one
            // with ".intent" appended.
            if (entry.compare(0, prefix.size(), prefix) != 0 || entry.size() != prefix.size() + 16)
                continue;
            std::string candidate = home + "/" + entry;
            ssize_t m = getxattr(candidate.c_str(), "user.varnostil.owner", owner, sizeof owner - 1);
            if (m > 0 && std::string(owner, static_cast<size_t>(m)).compare(0, stamp.size(), stamp) == 0) {
                found = candidate;
                break;
            }
        }
        closedir(d);
        if (!found.empty()) return found;
    }
    // No entry carries the stamp, so this returns the device-based name, whether or not such a
    // file exists.
    snprintf(name, sizeof name, "/%016lx-%016lx", static_cast<unsigned long>(st.st_ino),
             static_cast<unsigned long>(st.st_dev));
    return home + name;
}

// The layout is one 4096-byte parity block, then a 16-byte MD5 slot per block, with unused slots
// zero. A 10000-byte file has 3 blocks; if st_blocks is 24 there are 24 slots and 4096 + 384 =
// 4480 bytes. A sparse file may have fewer st_blocks than blocks, hence the larger of the two.
std::string expected_meta(const std::string &file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return {};
    std::string data = read_file(file);
    const size_t bs = 4096;
    size_t blocks = (data.size() + bs - 1) / bs;
    size_t slots =
        static_cast<size_t>(st.st_blocks) > blocks ? static_cast<size_t>(st.st_blocks) : blocks;
    std::string meta(bs + 16 * slots, '\0');
    for (size_t b = 0; b < blocks; ++b) {
        size_t len = std::min(bs, data.size() - b * bs);
        // Only whole blocks enter the parity. A partial last block, 1808 bytes for a 10000-byte
        // file, is covered by its digest alone, taken over its real length.
        if (len == bs)
            for (size_t i = 0; i < bs; ++i)
                meta[i] ^= data[b * bs + i];
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        EVP_Digest(data.data() + b * bs, len, digest, &dlen, EVP_md5(), nullptr);
        memcpy(&meta[bs + 16 * b], digest, 16);
    }
    return meta;
}

void process_test::damage(const std::string &name, off_t offset, size_t count) {
    std::string target = !name.empty() && name[0] == '/' ? name : path(name);
    std::string old = read_file(target);
    // Checked up front because dd would otherwise write past the end and lengthen the file.
    ASSERT_LE(static_cast<size_t>(offset) + count, old.size()) << name;
    std::string bytes = old.substr(static_cast<size_t>(offset), count);
    for (auto &c : bytes)
        c = static_cast<char>(~c);
    options opt;
    opt.input = bytes;
    // A block size of 1 makes seek count bytes, and notrunc keeps what follows the damaged range.
    result r = plain({"dd", "of=" + target, "bs=1", "seek=" + std::to_string(offset),
                      "conv=notrunc", "status=none"},
                     opt);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(read_file(target), old) << name;
}

::testing::AssertionResult describes(const std::string &meta, const std::string &file) {
    std::string expected = expected_meta(file);
    const size_t bs = 4096;
    size_t blocks = (file_size(file) + bs - 1) / bs;
    // Only a size that covers all blocks and ends on a slot boundary adjusts the expectation. For
    // 3 blocks the least is 4096 + 48 = 4144 bytes; a 4224-byte meta file has 8 slots and is
    // accepted if the last 5 are zero. Other sizes stay unequal and fail below.
    if (meta.size() != expected.size() && meta.size() >= bs + 16 * blocks &&
        (meta.size() - bs) % 16 == 0)
        expected.resize(meta.size(), '\0');
    return same_bytes(meta, expected);
}

::testing::AssertionResult process_test::meta_in_step(const std::string &name) const {
    std::string meta_file = meta_of(name);
    if (!exists(meta_file)) {
        // What the metadata directory holds instead, for the failure's reader.
        std::string listing;
        if (DIR *d = opendir(home.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.' || strncmp(e->d_name, ".lock", 5) == 0)
                    listing.append(" ").append(e->d_name);
            closedir(d);
        }
        return ::testing::AssertionFailure()
               << "no meta file for " << name << " (" << meta_file << "); the directory holds:" << listing;
    }
    ::testing::AssertionResult same = describes(read_file(meta_file), path(name));
    if (!same) same << " (meta file of " << name << ")";
    return same;
}

void process_test::SetUp() {
    // Under TMPDIR when it is set, so that the suite can run on any file system.
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnostil-test-XXXXXX";
    // mkdtemp replaces the X's in place, so root is taken from tmpl only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
    root = tmpl;
    home = root + "/home";
    work = root + "/work";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
}

void process_test::TearDown() {
    // The directory is kept only when the test failed and VARNOSTIL_KEEP is set. Calling run()
    // directly leaves cwd empty, so rm does not start inside the tree it deletes.
    if (!HasFailure() || getenv("VARNOSTIL_KEEP") == nullptr) {
        options opt;
        opt.preload = false;
        run({"rm", "-rf", root}, opt);
    }
}

// A home or cwd chosen by the caller is kept, but preload is forced on whatever the caller set.
result process_test::under(const std::vector<std::string> &argv, options opt) {
    if (!opt.home) opt.home = home;
    if (opt.cwd.empty()) opt.cwd = work;
    opt.preload = true;
    return run(argv, opt);
}

// Home gets no default here, so VARNOSTIL_HOME stays unset unless the caller gives one.
result process_test::plain(const std::vector<std::string> &argv, options opt) {
    if (opt.cwd.empty()) opt.cwd = work;
    opt.preload = false;
    return run(argv, opt);
}

} // namespace harness
