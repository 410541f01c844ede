#include "home/writer_presence.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/meta_lock.h"
#include "frame/descriptor_room.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr uint32_t slot_mask = 0x7fffffff;

// One owner's slot: the descriptor that holds its lock (kept above the
// host's range), the lock file it is of, and whether a slot could not be
// taken at all in this process.
struct held_slot {
    uid_t owner = 0;
    int fd = -1;
    uint32_t slot = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool refused = false;
    unsigned generation = 0;
    uint64_t home = 0; // home_dir's name when the slot was taken, hashed
};

// Root writes the files of several users; a process rarely writes for more
// than a few. Owners beyond these get no slot, and are judged as before.
constexpr int most_owners = 8;
held_slot slots[most_owners];
int slot_count = 0;
// The host needed the descriptors (see give_up_presence), in this generation.
bool given_up = false;
unsigned given_up_generation = 0;

// The metadata directory's name, hashed (FNV-1a): told apart from another
// without a system call.
uint64_t home_name_hash() {
    uint64_t h = 14695981039346656037ull;
    for (const char *c = home_dir; c != nullptr && *c != '\0'; ++c)
        h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    return h;
}

// Whether h's descriptor is still the one this process opened (the host may
// have closed it, or put another file at its number): one fstat, at each
// entry the process makes.
bool still_ours(const held_slot &h) {
    if (h.fd < 0) return false;
    struct stat st;
    return o_fstat(h.fd, &st) == 0 && st.st_dev == h.device && st.st_ino == h.inode;
}

// Whether the lock file at the owner's name is still the one h holds a byte
// of: asked when the metadata directory named by home_dir changed since the
// slot was taken (a lock file replaced in place is not looked for; its
// slots only look free to others, as a writer without a slot does).
bool still_at_name(const held_slot &h) {
    if (h.home == home_name_hash()) return true;
    path_buffer path;
    lock_path(path.chars(), path.size, h.owner);
    struct stat st;
    return o_lstat(path.chars(), &st) == 0 && st.st_dev == h.device && st.st_ino == h.inode;
}

uint32_t random_slot() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        v = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec) * 2654435761u ^
            static_cast<uint32_t>(getpid()) * 40503u;
    }
    v &= slot_mask;
    return v != 0 ? v : 1;
}

// 0: taken; otherwise the fcntl's errno.
int lock_slot(int fd, uint32_t slot) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = presence_base + static_cast<off_t>(slot);
    lock.l_len = 1;
    return o_fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// The child's copies of its parent's descriptors hold the parent's slots:
// they go, so that the parent's slots are free once the parent ends.
void let_parent_slots_go() {
    for (int i = 0; i < slot_count; ++i) {
        if (slots[i].fd >= 0) o_close(slots[i].fd);
        slots[i].fd = -1;
        slots[i].slot = 0;
        slots[i].refused = false;
    }
}

// Takes a slot for h. A process keeps one number: where the host closed the
// descriptor, the same number is taken again, or none (its entries of that
// number must stay its own).
void take(held_slot &h) {
    int fd = open_lock_file(h.owner);
    if (fd < 0) {
        // A full descriptor table or memory may pass; nothing else does.
        h.refused = errno != EMFILE && errno != ENFILE && errno != ENOMEM;
        return;
    }
    int high = copy_above_host(fd);
    o_close(fd);
    struct stat st;
    if (high < 0 || o_fstat(high, &st) != 0) {
        if (high >= 0) o_close(high);
        return;
    }
    int attempts = h.slot != 0 ? 1 : 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        uint32_t slot = h.slot != 0 ? h.slot : random_slot();
        int e = lock_slot(high, slot);
        if (e == 0) {
            h.fd = high;
            h.slot = slot;
            h.device = st.st_dev;
            h.inode = st.st_ino;
            h.home = home_name_hash();
            return;
        }
        // Held by another process: another number. Anything else (no locks
        // on this file system) will not change.
        if (e != EAGAIN && e != EACCES) {
            h.refused = e != ENOLCK && e != EINTR;
            break;
        }
    }
    o_close(high);
}

} // namespace

uint32_t presence_slot(uid_t owner) {
    int saved = errno;
    static bool hooked = false;
    if (!hooked) {
        set_child_fork_work(let_parent_slots_go);
        hooked = true;
    }
    if (given_up && given_up_generation == fork_generation()) return 0;
    held_slot *h = nullptr;
    for (int i = 0; i < slot_count && h == nullptr; ++i)
        if (slots[i].owner == owner) h = &slots[i];
    if (h == nullptr) {
        if (slot_count == most_owners) return 0;
        h = &slots[slot_count++];
        h->owner = owner;
    }
    if (h->generation != fork_generation()) {
        // A fork the handlers did not see (a raw clone): the descriptor is the parent's.
        if (h->fd >= 0) o_close(h->fd);
        h->fd = -1;
        h->slot = 0;
        h->refused = false;
        h->generation = fork_generation();
    }
    if (h->fd >= 0 && !still_ours(*h)) h->fd = -1; // closed or replaced by the host: not ours to close
    if (h->fd >= 0 && !still_at_name(*h)) {
        // Another lock file: a number of its own there.
        o_close(h->fd);
        h->fd = -1;
        h->slot = 0;
        h->refused = false;
    }
    if (h->fd < 0 && !h->refused) take(*h);
    errno = saved;
    return h->fd >= 0 ? h->slot : 0;
}

bool give_up_presence() {
    bool closed = false;
    for (int i = 0; i < slot_count; ++i) {
        held_slot &h = slots[i];
        if (h.fd >= 0 && h.generation == fork_generation() && still_ours(h)) {
            o_close(h.fd);
            closed = true;
        }
        h.fd = -1;
    }
    given_up = true;
    given_up_generation = fork_generation();
    return closed;
}

bool presence_descriptor(int fd) {
    if (fd < 0) return false;
    for (int i = 0; i < slot_count; ++i)
        if (slots[i].fd == fd && slots[i].generation == fork_generation()) return still_ours(slots[i]);
    return false;
}

presence_probe::~presence_probe() {
    if (fd_ >= 0) o_close(fd_);
}

presence_probe::answer presence_probe::ask(uint32_t slot) {
    if (slot == 0) return answer::unknown;
    int saved = errno;
    if (!tried_) {
        tried_ = true;
        fd_ = open_lock_file(owner_);
    }
    answer out = answer::unknown;
    if (fd_ >= 0) {
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = presence_base + static_cast<off_t>(slot & slot_mask);
        lock.l_len = 1;
        if (o_fcntl(fd_, F_OFD_GETLK, &lock) == 0)
            out = lock.l_type == F_UNLCK ? answer::free : answer::held;
    }
    errno = saved;
    return out;
}

} // namespace varnostil
