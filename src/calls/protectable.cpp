#include "calls/protectable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "blocks/meta_lock.h"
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

// Whether the file at path lies directly in the metadata directory.
bool in_metadata_directory(const char *path) {
    path_buffer resolved_name, directory_name;
    char *resolved = resolved_name.chars();
    char *directory = directory_name.chars();
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        // A descriptor taken over after the fact: its name, as the kernel has it.
        ssize_t n = o_readlink(path, resolved, path_buffer::size - 1);
        if (n <= 0) return false;
        resolved[n] = '\0';
        path = resolved;
    }
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        strcpy(directory, ".");
    } else {
        size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        if (length >= path_buffer::size) return false;
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    struct stat dir_st, home_st;
    const char *home = home_dir[0] != '\0' ? home_dir : "/";
    return o_stat(directory, &dir_st) == 0 && o_stat(home, &home_st) == 0 &&
           dir_st.st_dev == home_st.st_dev && dir_st.st_ino == home_st.st_ino;
}

} // namespace

bool protectable(int fd, const char *path, const struct stat &st) {
    return lock_usable(st.st_uid) &&
           !pseudo_file(st.st_dev, [fd](struct statfs *fs) { return o_fstatfs(fd, fs); }) &&
           !in_metadata_directory(path);
}

bool protectable_path(const char *path) {
    struct stat st;
    return o_stat(path, &st) == 0 && lock_usable(st.st_uid) &&
           !pseudo_file(st.st_dev, [path](struct statfs *fs) { return o_statfs(path, fs); }) &&
           !in_metadata_directory(path);
}

} // namespace varnostil
