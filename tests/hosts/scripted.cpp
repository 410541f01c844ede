// A host that runs a script of file operations given as arguments, for tests
// of several descriptors, processes and threads on one file:
//
//   open:ID:PATH           open PATH read-write (created if missing) as ID
//   write:ID:OFF:LEN:SEED  write LEN pattern bytes of SEED at OFF
//   read:ID:OFF:LEN:SEED   read LEN bytes at OFF; they must be SEED's pattern
//   writes:ID:OFF:LEN:SEED:N  N writes of LEN bytes at OFF, of SEED's and SEED+1's
//                          pattern by turns (the last is SEED + (N-1) % 2)
//   appends:PATH:LEN:N:CHAR   open PATH with O_APPEND, write N runs of LEN bytes
//                          of CHAR, each ending in a newline, and close it
//   close:ID               close ID
//   rawclose:ID            close ID behind the library (a raw system call)
//   rawopen:ID:PATH        open PATH read-write behind the library as ID
//   signal:PATH            create PATH (to tell a test or another host)
//   await:PATH             wait until PATH exists
//   threads:N:PATH:ROUNDS  N threads, each with its own descriptor of PATH,
//                          write and read back block t of every 16 for ROUNDS
//   fork:ID:OFF:LEN:SEED:END  a child writes as write: through the inherited ID
//                          and ends with END (exit or _exit); the host waits for it
//   exit | _exit           end here without closing what is open
//
// A failed operation prints what went wrong and ends the host with status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pattern.h"

namespace {

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = s.find(':', start);
        parts.push_back(s.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "scripted: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

bool write_at(int fd, off_t offset, const std::string &data) {
    return lseek(fd, offset, SEEK_SET) == offset &&
           write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

bool read_matches(int fd, off_t offset, const std::string &expected) {
    std::string got(expected.size(), '\0');
    if (lseek(fd, offset, SEEK_SET) != offset) return false;
    size_t done = 0;
    while (done < got.size()) {
        ssize_t n = read(fd, &got[done], got.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    if (got != expected) errno = EBADMSG;
    return got == expected;
}

struct thread_job {
    std::string path;
    int index;
    int rounds;
    bool ok = true;
};

void *thread_main(void *arg) {
    auto *job = static_cast<thread_job *>(arg);
    int fd = open(job->path.c_str(), O_RDWR);
    if (fd < 0) {
        job->ok = false;
        return nullptr;
    }
    for (int round = 0; round < job->rounds && job->ok; ++round) {
        for (int b = job->index; b < 64; b += 16) {
            off_t at = static_cast<off_t>(b) * 4096;
            std::string data = pattern::bytes(static_cast<uint64_t>(round), at, 4096);
            job->ok = job->ok && write_at(fd, at, data) && read_matches(fd, at, data);
        }
    }
    if (close(fd) != 0) job->ok = false;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    std::map<std::string, int> fds;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        auto p = split(step);
        const std::string &op = p[0];
        if (op == "open" && p.size() == 3) {
            int fd = open(p[2].c_str(), O_RDWR | O_CREAT, 0644);
            if (fd < 0) fail(step);
            fds[p[1]] = fd;
        } else if ((op == "write" || op == "read") && p.size() == 5) {
            off_t offset = strtoll(p[2].c_str(), nullptr, 10);
            size_t length = strtoull(p[3].c_str(), nullptr, 10);
            std::string data = pattern::bytes(strtoull(p[4].c_str(), nullptr, 10),
                                              static_cast<uint64_t>(offset), length);
            bool ok = op == "write" ? write_at(fds.at(p[1]), offset, data)
                                    : read_matches(fds.at(p[1]), offset, data);
            if (!ok) fail(step);
        } else if (op == "writes" && p.size() == 6) {
            off_t offset = strtoll(p[2].c_str(), nullptr, 10);
            size_t length = strtoull(p[3].c_str(), nullptr, 10);
            uint64_t seed = strtoull(p[4].c_str(), nullptr, 10);
            long n = strtol(p[5].c_str(), nullptr, 10);
            std::string data[2] = {pattern::bytes(seed, static_cast<uint64_t>(offset), length),
                                   pattern::bytes(seed + 1, static_cast<uint64_t>(offset), length)};
            for (long k = 0; k < n; ++k)
                if (!write_at(fds.at(p[1]), offset, data[k % 2]))
                    fail(step + " (write " + std::to_string(k) + ")");
        } else if (op == "appends" && p.size() == 5) {
            int fd = open(p[1].c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd < 0) fail(step);
            std::string line(strtoull(p[2].c_str(), nullptr, 10), p[4][0]);
            line.back() = '\n';
            long n = strtol(p[3].c_str(), nullptr, 10);
            for (long k = 0; k < n; ++k)
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    fail(step + " (append " + std::to_string(k) + ")");
            if (close(fd) != 0) fail(step);
        } else if (op == "rawclose" && p.size() == 2) {
            if (syscall(SYS_close, fds.at(p[1])) != 0) fail(step);
            fds.erase(p[1]);
        } else if (op == "rawopen" && p.size() == 3) {
            int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, p[2].c_str(), O_RDWR));
            if (fd < 0) fail(step);
            fds[p[1]] = fd;
        } else if (op == "close" && p.size() == 2) {
            if (close(fds.at(p[1])) != 0) fail(step);
            fds.erase(p[1]);
        } else if (op == "signal" && p.size() == 2) {
            int fd = static_cast<int>(
                syscall(SYS_openat, AT_FDCWD, p[1].c_str(), O_WRONLY | O_CREAT, 0644));
            if (fd < 0) fail(step);
            syscall(SYS_close, fd);
        } else if (op == "await" && p.size() == 2) {
            int waited = 0;
            while (access(p[1].c_str(), F_OK) != 0) {
                if (++waited > 3000) fail(step + " (timed out)");
                usleep(10000);
            }
        } else if (op == "threads" && p.size() == 4) {
            int n = atoi(p[1].c_str());
            std::vector<thread_job> jobs(static_cast<size_t>(n));
            std::vector<pthread_t> threads(static_cast<size_t>(n));
            for (int t = 0; t < n; ++t) {
                jobs[t] = {p[2], t, atoi(p[3].c_str())};
                pthread_create(&threads[t], nullptr, thread_main, &jobs[t]);
            }
            for (int t = 0; t < n; ++t)
                pthread_join(threads[t], nullptr);
            for (int t = 0; t < n; ++t)
                if (!jobs[t].ok) fail(step + " (thread " + std::to_string(t) + ")");
        } else if (op == "fork" && p.size() == 6) {
            off_t offset = strtoll(p[2].c_str(), nullptr, 10);
            size_t length = strtoull(p[3].c_str(), nullptr, 10);
            std::string data = pattern::bytes(strtoull(p[4].c_str(), nullptr, 10),
                                              static_cast<uint64_t>(offset), length);
            int fd = fds.at(p[1]);
            pid_t child = fork();
            if (child < 0) fail(step);
            if (child == 0) {
                bool ok = write_at(fd, offset, data);
                if (p[5] == "_exit") _exit(ok ? 0 : 1);
                exit(ok ? 0 : 1);
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                fail(step + " (child)");
        } else if (op == "exit") {
            exit(0);
        } else if (op == "_exit") {
            _exit(0);
        } else {
            errno = EINVAL;
            fail(step);
        }
    }
    return 0;
}
