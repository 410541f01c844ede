/*
 * Spreads file jobs over forked workers and gathers their results in the parent. The workers claim
 * indexes from a counter in a shared mapping and write fixed-size results into one pipe, while
 * another process reads ahead, following the same counter. The parent reads until every write end
 * is closed, which is how it learns that the workers have ended, and then reports each file
 * without a result as failed. Every index thus reaches on_result once, whatever becomes of its
 * worker.
 */
#include "command/worker_pool.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command/command_error.h"
#include "command/read_ahead.h"
#include "home/home.h"

namespace varnostil::command {

namespace {

// Writes of up to PIPE_BUF bytes to a pipe are atomic, so results from several workers cannot mix.
static_assert(sizeof(file_result) <= PIPE_BUF, "a result must reach the pipe in one write");

struct shared_counters {
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false}; // the read-ahead ends
};

[[noreturn]] void work(job_kind kind, const std::vector<walked_file> &files,
                       shared_counters *shared, int out) {
    // The files come in walk order, most of a directory's in a row.
    keep_directory_reach(true);
    for (;;) {
        // Each index is handed out once. The counter runs past the end, as each worker draws one
        // index too many: 3 files and 2 workers can leave it at 5.
        uint64_t i = shared->next.fetch_add(1);
        if (i >= files.size()) break;
        file_result r = do_file_job(kind, files[i], &shared->bytes);
        r.index = static_cast<uint32_t>(i);
        const char *p = reinterpret_cast<const char *>(&r);
        size_t left = sizeof r;
        while (left > 0) {
            ssize_t n = write(out, p, left);
            if (n < 0 && errno == EINTR) continue;
            // The parent gets no whole result for this file and reports it as failed.
            if (n <= 0) _exit(3);
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    end_file_jobs();
    // _exit runs no exit handlers and flushes none of the stdio buffers copied from the parent.
    _exit(0);
}

} // namespace

unsigned available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the affinity mask cannot be read, for instance because the kernel's mask is
    // larger than cpu_set_t.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

void run_file_jobs(job_kind kind, const std::vector<walked_file> &files, unsigned jobs,
                   const std::function<void(const file_result &)> &on_result,
                   const std::function<void(uint64_t bytes, size_t files)> &on_tick) {
    if (files.empty()) return;
    if (jobs == 0) jobs = available_cores();
    // More workers than files would find nothing to do: 3 files on 8 cores start 3.
    if (jobs > files.size()) jobs = static_cast<unsigned>(files.size());

    void *map = mmap(nullptr, sizeof(shared_counters), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw command_error(with_errno("cannot share counters", errno));
    auto *shared = new (map) shared_counters;
    // Output still buffered would be copied into the child and could be printed twice.
    fflush(nullptr);
    // One more process reads ahead of the workers (see read_ahead.h).
    pid_t parent = getpid();
    pid_t reader = fork();
    if (reader == 0) {
        // It ends with the command, whatever ends the command.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before prctl took effect, in which case no signal would come;
        // a changed parent id shows it.
        if (getppid() != parent) _exit(0);
        read_ahead(files, shared->next, shared->stop);
        _exit(0);
    }
    auto end_read_ahead = [&] {
        shared->stop.store(true);
        // If the fork failed, reader is -1 and the run goes on without reading ahead.
        if (reader > 0)
            while (waitpid(reader, nullptr, 0) < 0 && errno == EINTR) {
            }
    };
    int pipe_fds[2];
    // Made after the reader was forked, so that process holds no copy of the write end, which
    // would keep the parent from seeing the end of the pipe.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int e = errno;
        end_read_ahead();
        throw command_error(with_errno("cannot make a pipe", e));
    }
    // Room for the results of a while (see the gathering below); the
    // default size where the system allows no more.
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);

    fflush(nullptr);
    std::vector<pid_t> workers;
    for (unsigned w = 0; w < jobs; ++w) {
        pid_t pid = fork();
        if (pid < 0) {
            // Only a run with no worker at all fails; otherwise those already started share all
            // the files.
            if (workers.empty()) {
                int e = errno;
                close(pipe_fds[0]);
                close(pipe_fds[1]);
                end_read_ahead();
                throw command_error(with_errno("cannot start a worker", e));
            }
            break;
        }
        if (pid == 0) {
            close(pipe_fds[0]);
            work(kind, files, shared, pipe_fds[1]);
        }
        workers.push_back(pid);
    }
    // While the parent held its own write end, read would never report the end.
    close(pipe_fds[1]);

    std::vector<bool> seen(files.size(), false);
    size_t done = 0;
    std::vector<char> space(1024 * sizeof(file_result));
    char *buffer = space.data();
    const size_t room = space.size();
    size_t have = 0;
    for (;;) {
        struct pollfd p = {pipe_fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const size_t asked = room - have;
            ssize_t n = read(pipe_fds[0], buffer + have, asked);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<size_t>(n);
            // A read may end inside a result. Were a result 100 bytes, 250 bytes would give two,
            // and the last 50 would move to the front for the next read.
            size_t whole = have / sizeof(file_result);
            for (size_t i = 0; i < whole; ++i) {
                file_result r;
                memcpy(&r, buffer + i * sizeof r, sizeof r);
                if (r.index >= files.size() || seen[r.index]) continue;
                seen[r.index] = true;
                ++done;
                on_result(r);
            }
            memmove(buffer, buffer + whole * sizeof(file_result),
                    have - whole * sizeof(file_result));
            have -= whole * sizeof(file_result);
            // Results of small files come faster than one wake-up each is
            // worth: once the pipe is drained, the workers' writes wake
            // nobody while this process is not waiting on it, and it takes
            // what came meanwhile in one read.
            if (static_cast<size_t>(n) < asked) {
                struct timespec gather = {0, 2 * 1000 * 1000};
                nanosleep(&gather, nullptr);
            }
        }
        on_tick(shared->bytes.load(), done);
    }
    // Closed before the waits: if the loop ended on an error, a worker blocked on a full pipe now
    // fails instead of hanging the parent.
    close(pipe_fds[0]);
    end_read_ahead();
    for (pid_t pid : workers) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (seen[i]) continue;
        file_result r;
        r.index = static_cast<uint32_t>(i);
        r.what = outcome::failed;
        r.size = files[i].size;
        on_result(r);
    }
    on_tick(shared->bytes.load(), files.size());
    // Unmapped last, as the children, end_read_ahead and the final tick all use the counters.
    munmap(map, sizeof(shared_counters));
}

} // namespace varnostil::command
