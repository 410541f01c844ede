#include "home/protectable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "home/meta_lock.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

bool pseudo_file_system(long type) {
    switch (static_cast<unsigned long>(type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case SECURITYFS_MAGIC:
    case 0x62656570: // configfs
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case 0x65735543: // fusectl
        return true;
    default:
        return false;
    }
}

// Whether the file is on one of the kernel's pseudo file systems. Those live
// on anonymous devices (major 0), whose numbers are given out again when a
// file system goes; a file system on a block device keeps its device number
// while it is mounted, so its answer is asked once per device and kept. The
// kept devices are atomics (the command asks from several threads): an empty
// slot holds 0, which no block device has.
template <typename Ask> bool pseudo_file(dev_t dev, Ask ask) {
    static std::atomic<dev_t> known[16];
    bool stable = major(dev) != 0;
    if (stable)
        for (auto &slot : known)
            if (slot.load(std::memory_order_relaxed) == dev) return false;
    struct statfs fs;
    if (ask(&fs) != 0) return false;
    bool pseudo = pseudo_file_system(fs.f_type);
    if (stable && !pseudo)
        for (auto &slot : known) {
            dev_t empty = 0;
            if (slot.compare_exchange_strong(empty, dev) || empty == dev) break;
        }
    return pseudo;
}

// Whether name may be one the library gives its files in the metadata
// directory: every such name starts with an inode number in 16 hexadecimal
// digits, or is a lock file's (".lock", ".lock.<uid>") or an event log's
// (".events.<uid>", ".events.<uid>.1"). A file of any other name is no file
// of the library's, wherever it lies, and needs no lookup.
bool library_shaped(const char *name) {
    if (strncmp(name, ".lock", 5) == 0 || strncmp(name, ".events.", 8) == 0) return true;
    for (int i = 0; i < 16; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Whether the file at path lies directly in the metadata directory. The
// directory the path leads through is that directory exactly when the entry
// of the path's last name in the metadata directory is the file itself: one
// lookup, instead of a status of each directory. (A link there under the
// same name that leads to the file counts as well; nothing but the library's
// own files belongs there.)
bool in_metadata_directory(const char *path, const struct stat &file) {
    path_buffer resolved_name, entry_name;
    char *resolved = resolved_name.chars();
    char *entry = entry_name.chars();
    if (strncmp(path, "/proc/self/fd/", 14) == 0 && strchr(path + 14, '/') == nullptr) {
        // A descriptor taken over after the fact: its name, as the kernel has
        // it. (A name under a directory's descriptor, /proc/self/fd/N/NAME,
        // has its last name already.)
        ssize_t n = o_readlink(path, resolved, path_buffer::size - 1);
        if (n <= 0) return false;
        resolved[n] = '\0';
        path = resolved;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    if (!library_shaped(name)) return false;
    const char *home = home_dir[0] != '\0' ? home_dir : "";
    int n = snprintf(entry, path_buffer::size, "%s/%s", home, name);
    if (n < 0 || static_cast<size_t>(n) >= path_buffer::size) return false;
    struct stat st;
    return o_stat(entry, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

} // namespace

bool protectable(int fd, const char *path, const struct stat &st) {
    return lock_usable(st.st_uid) &&
           !pseudo_file(st.st_dev, [fd](struct statfs *fs) { return o_fstatfs(fd, fs); }) &&
           !in_metadata_directory(path, st);
}

bool on_pseudo_file_system(int fd, const struct stat &st) {
    return pseudo_file(st.st_dev, [fd](struct statfs *fs) { return o_fstatfs(fd, fs); });
}

bool protectable_path(const char *path) {
    struct stat st;
    return o_stat(path, &st) == 0 && lock_usable(st.st_uid) &&
           !pseudo_file(st.st_dev, [path](struct statfs *fs) { return o_statfs(path, fs); }) &&
           !in_metadata_directory(path, st);
}

} // namespace varnostil
