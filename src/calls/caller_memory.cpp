#include "calls/caller_memory.h"

#include <cerrno>
#include <cstdint>
#include <sys/uio.h>
#include <unistd.h>

#include "frame/library_lock.h"

namespace varnostil {

namespace {

constexpr uintptr_t page = 4096;
// Pages probed per system call: the iovecs live on the stack.
constexpr size_t probes = 32;

// This process's id, asked of the kernel again only in a forked child.
pid_t own_pid() {
    static pid_t pid = 0;
    static unsigned generation = 0;
    unsigned now = fork_generation();
    if (pid == 0 || generation != now) {
        pid = getpid();
        generation = now;
    }
    return pid;
}

} // namespace

size_t readable_prefix(const void *data, size_t length) {
    if (length == 0) return 0;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t end = start + length < start ? UINTPTR_MAX : start + length;
    // One byte of every page the buffer touches is copied from this process
    // to itself: the kernel stops at the first page it cannot read.
    unsigned char sink[probes];
    iovec local = {sink, probes};
    iovec remote[probes];
    uintptr_t at = start;
    while (at < end) {
        size_t count = 0;
        for (uintptr_t p = at; p < end && count < probes; ++count) {
            remote[count] = {reinterpret_cast<void *>(p), 1};
            uintptr_t next = (p & ~(page - 1)) + page;
            p = next > p ? next : end;
        }
        local.iov_len = count;
        int saved = errno;
        ssize_t n = process_vm_readv(own_pid(), &local, 1, remote, count, 0);
        int e = errno;
        errno = saved;
        // Without the call (an old kernel, a sandbox that forbids it) the
        // buffer is taken as readable, as before.
        if (n < 0 && e != EFAULT) return length;
        if (n < 0) n = 0;
        if (static_cast<size_t>(n) < count)
            return static_cast<size_t>(reinterpret_cast<uintptr_t>(remote[n].iov_base) - start);
        uintptr_t last = reinterpret_cast<uintptr_t>(remote[count - 1].iov_base);
        uintptr_t next = (last & ~(page - 1)) + page;
        if (next <= last) break;
        at = next;
    }
    return length;
}

} // namespace varnostil
