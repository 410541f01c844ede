#include "home/lasting_identity.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include "home/meta_identity.h"
#include "frame/descriptor_room.h"
#include "frame/real_calls.h"
#include "frame/scratch.h"

namespace varnostil {

namespace {

constexpr const char *token_attribute = "user.varnostil.id";

// The kernel's struct fsuuid2 and its ioctl (Linux 6.5 and later, answered by
// the VFS itself for every file system that gives its superblock a UUID).
struct fs_uuid {
    uint8_t length;
    uint8_t uuid[16];
};
constexpr unsigned long get_fs_uuid = _IOR(0x15, 0, fs_uuid);
constexpr long btrfs_magic = 0x9123683e;

const char hex_digits[] = "0123456789abcdef";

void put_hex(char *out, const unsigned char *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// The device number as the kernel encodes it into st_dev for old stat calls,
// which is what file systems that make their f_fsid from the device use.
uint32_t encoded_device(dev_t dev) {
    unsigned ma = major(dev), mi = minor(dev);
    return (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
}

// The name of the file system of the open file fd (on device dev), or "".
void volume_from(int fd, dev_t dev, char out[40]) {
    out[0] = '\0';
    fs_uuid u{};
    bool uuid = o_ioctl(fd, get_fs_uuid, &u) == 0 && u.length > 0 && u.length <= 16;
    if (uuid) {
        bool zero = true;
        for (int i = 0; i < u.length; ++i)
            zero = zero && u.uuid[i] == 0;
        uuid = !zero;
    }
    // btrfs shows each subvolume on an anonymous device of its own, and
    // gives no UUID through the VFS: its statfs, answered locally, names it.
    struct statfs fs;
    bool have_fs = o_fstatfs(fd, &fs) == 0;
    // Any other file system on an anonymous device that gives no UUID (FUSE,
    // NFS) is not asked further: its f_fsid (where it has one) is not
    // documented to last.
    if (!uuid && major(dev) == 0 && !(have_fs && fs.f_type == btrfs_magic)) return;
    uint32_t fsid[2] = {0, 0};
    if (have_fs) memcpy(fsid, &fs.f_fsid, sizeof fsid);
    if (have_fs && fs.f_type == btrfs_magic && (fsid[0] | fsid[1]) != 0) {
        // One UUID for all subvolumes, whose inode numbers repeat: the
        // subvolume's fsid (the UUID folded with its root's number) tells them
        // and their snapshots apart.
        snprintf(out, 40, "b%08x%08x", fsid[0], fsid[1]);
        return;
    }
    if (uuid) {
        out[0] = 'u';
        put_hex(out + 1, u.uuid, u.length);
        return;
    }
    if (have_fs && (fsid[0] | fsid[1]) != 0 && !(fsid[1] == 0 && fsid[0] == encoded_device(dev)))
        snprintf(out, 40, "f%08x%08x", fsid[0], fsid[1]);
}

// File systems on block devices keep their device number while mounted: their
// names are asked once per process. The entries are written once, published
// by their state (signal handlers and the command's threads read them).
struct volume_entry {
    std::atomic<int> state; // 0 free, 1 being written, 2 ready
    dev_t dev;
    char volume[40];
};
volume_entry volume_cache[16];

bool cached_volume(dev_t dev, char out[40]) {
    if (major(dev) == 0) return false;
    for (auto &e : volume_cache) {
        int s = e.state.load(std::memory_order_acquire);
        if (s == 0) return false;
        if (s == 2 && e.dev == dev) {
            memcpy(out, e.volume, 40);
            return true;
        }
    }
    return false;
}

void keep_volume(dev_t dev, const char volume[40]) {
    if (major(dev) == 0) return;
    for (auto &e : volume_cache) {
        int free = 0;
        if (e.state.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
            e.dev = dev;
            memcpy(e.volume, volume, 40);
            e.state.store(2, std::memory_order_release);
            return;
        }
        if (free == 2 && e.dev == dev) return;
    }
}

void volume_of(int fd, dev_t dev, char out[40]) {
    if (cached_volume(dev, out)) return;
    volume_from(fd, dev, out);
    keep_volume(dev, out);
}

bool token_from_value(const char *value, ssize_t n, unsigned char out[16]) {
    return n == 32 && parse_token(value, 32, out);
}

bool read_token(int fd, unsigned char out[16]) {
    char value[64];
    return token_from_value(value, o_fgetxattr(fd, token_attribute, value, sizeof value), out);
}

// Gives the file a token of its own, unless another process just did: the
// token the file carries after the attempt, or false.
bool make_token(int fd, unsigned char out[16]) {
    unsigned char fresh[16];
    if (getrandom(fresh, sizeof fresh, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof fresh))
        return false;
    char text[33];
    format_token(text, fresh);
    if (o_fsetxattr(fd, token_attribute, text, 32, XATTR_CREATE) == 0) {
        memcpy(out, fresh, sizeof fresh);
        return true;
    }
    return errno == EEXIST && read_token(fd, out);
}

} // namespace

void format_token(char out[33], const unsigned char token[16]) {
    put_hex(out, token, 16);
}

bool parse_token(const char *text, size_t length, unsigned char out[16]) {
    if (length != 32) return false;
    for (size_t i = 0; i < 32; ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return false;
        if (i % 2 == 0)
            out[i / 2] = static_cast<unsigned char>(v << 4);
        else
            out[i / 2] = static_cast<unsigned char>(out[i / 2] | v);
    }
    return true;
}

void take_lasting_identity(open_file *record, bool make) {
    lasting_identity &l = record->lasting;
    if (l.taken && (!make || l.token_known || l.token_tried || !needs_token(l, record->birth.known)))
        return;
    // The common case asks nothing of the file: a file system on a block
    // device whose name this process knows, with birth times.
    if (!l.taken && cached_volume(record->device, l.volume) &&
        !needs_token(l, record->birth.known)) {
        l.token_known = false;
        l.taken = true;
        return;
    }
    struct stat st;
    int fd = -1;
    if (record->still_names(record->fd, &st))
        fd = record->fd;
    else if (record->reader_serves())
        fd = record->own_reader;
    if (fd < 0) return;
    if (!l.taken) {
        volume_of(fd, record->device, l.volume);
        l.token_known = needs_token(l, record->birth.known) && read_token(fd, l.token);
        l.taken = true;
    }
    if (!l.token_known && make && needs_token(l, record->birth.known) &&
        keeps_home_files(owner_of(record))) {
        l.token_known = make_token(fd, l.token);
        l.token_tried = true;
    }
}

lasting_identity lasting_identity_of(int fd, int dirfd, const char *path, bool follow,
                                     const struct stat &st, bool birth_known) {
    lasting_identity l{};
    l.taken = true;
    int own = -1;
    if (fd < 0 && !cached_volume(st.st_dev, l.volume)) {
        // Opened for the questions only where no answer is kept: a regular
        // file, without waiting and without following a link it was not
        // asked to follow, and only while it is still the file st describes.
        own = own_openat(dirfd, path,
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        struct stat now;
        if (own >= 0 && (o_fstat(own, &now) != 0 || now.st_dev != st.st_dev ||
                         now.st_ino != st.st_ino)) {
            o_close(own);
            own = -1;
        }
        if (own >= 0) volume_of(own, st.st_dev, l.volume);
    } else if (fd >= 0) {
        volume_of(fd, st.st_dev, l.volume);
    }
    if (needs_token(l, birth_known)) {
        int with = fd >= 0 ? fd : own;
        if (with >= 0) {
            l.token_known = read_token(with, l.token);
        } else if (dirfd == AT_FDCWD || path[0] == '/') {
            char value[64];
            ssize_t n = follow ? getxattr(path, token_attribute, value, sizeof value)
                               : lgetxattr(path, token_attribute, value, sizeof value);
            l.token_known = token_from_value(value, n, l.token);
        }
    }
    if (own >= 0) o_close(own);
    return l;
}

namespace {

// File systems kept on a local disk (or in memory), whose mount points open
// without a server to wait for.
bool local_type(const char *type) {
    static const char *const local[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs",
                                        "tmpfs", "bcachefs", "vfat", "exfat", "ntfs3", "jfs"};
    for (const char *t : local)
        if (strcmp(type, t) == 0) return true;
    return false;
}

// The mount point of one mount table line, unescaped in place ("\040" is a
// space): the fifth field. The file system type follows the " - " field.
bool mount_line(char *line, const char *wanted, char **point, char **type) {
    char *fields[16];
    int count = 0;
    for (char *p = line; *p != '\0' && count < 16;) {
        while (*p == ' ')
            *p++ = '\0';
        if (*p == '\0') break;
        fields[count++] = p;
        while (*p != '\0' && *p != ' ')
            ++p;
    }
    if (count < 7 || strcmp(fields[2], wanted) != 0) return false;
    int dash = -1;
    for (int i = 6; i < count; ++i)
        if (strcmp(fields[i], "-") == 0) {
            dash = i;
            break;
        }
    if (dash < 0 || dash + 1 >= count) return false;
    char *out = fields[4];
    for (char *in = fields[4]; *in != '\0';) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    *point = fields[4];
    *type = fields[dash + 1];
    return true;
}

} // namespace

bool volume_mounted_on(dev_t dev, const char *volume) {
    int fd = own_open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char wanted[32];
    snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
    // Read line by line into one buffer; a line longer than it (a mount point
    // near PATH_MAX) is passed over.
    constexpr size_t line_size = 4096 + 512;
    scratch buffer(line_size + 1024);
    char *line = buffer.chars();
    char *chunk = line + line_size;
    size_t used = 0;
    bool overlong = false, found = false;
    for (ssize_t n; !found && ((n = o_read(fd, chunk, 1024)) > 0 || (n < 0 && errno == EINTR));) {
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < line_size)
                    line[used++] = chunk[i];
                else
                    overlong = true;
                continue;
            }
            line[used] = '\0';
            char *point = nullptr, *type = nullptr;
            if (!overlong && mount_line(line, wanted, &point, &type)) {
                if (!local_type(type)) {
                    // Not a disk's file system: not a copy of one named by a UUID.
                } else {
                    int root = own_open(point, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
                    struct stat st;
                    if (root >= 0) {
                        char there[40];
                        if (o_fstat(root, &st) == 0 && st.st_dev == dev) {
                            volume_from(root, dev, there);
                            found = strcmp(there, volume) == 0;
                        }
                        o_close(root);
                    }
                }
            }
            used = 0;
            overlong = false;
        }
    }
    o_close(fd);
    return found;
}

uint64_t lasting_suffix(const lasting_identity &l, dev_t device) {
    const unsigned char *bytes = nullptr;
    size_t n = 0;
    if (l.volume[0] != '\0') {
        bytes = reinterpret_cast<const unsigned char *>(l.volume);
        n = strlen(l.volume);
    } else if (l.token_known) {
        bytes = l.token;
        n = sizeof l.token;
    }
    if (bytes == nullptr) return static_cast<uint64_t>(device);
    uint64_t h = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < n; ++i)
        h = (h ^ bytes[i]) * 1099511628211ull;
    return h | (uint64_t{1} << 63);
}

} // namespace varnostil
