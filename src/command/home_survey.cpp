/*
 * Takes stock of the metadata directory and finds the meta files there whose file the walk did not
 * meet. survey_home sorts the directory's names by kind, covered_devices tells which file systems
 * the walk saw whole, and look_in_home notes which files live in the metadata directory itself.
 * unowned_metas puts these together with the walk's files and gives each meta file left over the
 * strongest reason it can show. The walk's incomplete_devices ties the steps together: later steps
 * add to it, and a device in it cannot serve as proof that a file is gone.
 */
#include "command/home_survey.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"
#include "frame/open_file.h"

namespace varnostil::command {

namespace {

// Signal 0 delivers nothing and only asks whether the process could be signalled. EPERM means that
// it exists but may not be signalled by this user, so it counts as alive.
bool process_alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}


// An inode number can be given to a new file once the old one is gone, and the birth time tells
// the two apart. Where either birth time is unknown, device and inode alone decide.
bool same_file(const file_identity &a, const file_identity &b) {
    if (a.device != b.device || a.inode != b.inode) return false;
    if (a.birth.known && b.birth.known)
        return a.birth.sec == b.birth.sec && a.birth.nsec == b.birth.nsec;
    return true;
}

} // namespace

// Decodes the octal escapes that mountinfo uses for spaces and the like: in "a\040b" the digits
// 040 are 32, a space, which gives "a b". The index moves on by three and the loop adds one, which
// passes all four characters of the escape.
std::string unescape_mount_field(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

home_survey survey_home(const std::string &home) {
    home_survey s;
    s.home = home;
    DIR *dir = opendir(home.c_str());
    if (dir == nullptr) {
        // A metadata directory that does not exist is a valid answer: exists stays false and the
        // lists stay empty. Other errors throw.
        if (errno == ENOENT) return s;
        throw command_error(with_errno(home, errno));
    }
    s.exists = true;
    std::vector<std::string> names;
    // Drops "." and ".." but keeps other names that begin with a dot, so that they are classified
    // too.
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && strcmp(e->d_name, "..") != 0))
            names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        home_name kind = classify_home_name(name.c_str());
        std::string path = home + "/" + name;
        switch (kind.kind) {
        case home_name_kind::meta: {
            meta_entry m;
            m.name = name;
            m.inode = kind.inode;
            // The flags keep a FIFO of this name from blocking the open and a link from being
            // followed. What is not a regular file, or does not open, is listed among the others.
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                m.bytes = st.st_size;
                m.has_owner = stored_owner(fd, &m.owner);
                s.meta_bytes += st.st_size;
                s.metas.push_back(m);
            } else {
                s.others.push_back(name);
            }
            if (fd >= 0) close(fd);
            break;
        }
        case home_name_kind::intent: {
            intent_entry_file f;
            f.name = name;
            f.inode = kind.inode;
            // The log is looked up by its meta file's path, which is the first meta_length
            // characters of the log's name.
            std::string meta_path = home + "/" + name.substr(0, kind.meta_length);
            // Read as the library reads it: trusted when it is its file
            // owner's, taken here to be the intent log's own owner.
            struct stat st;
            std::string intent_name = home + "/" + name;
            file_owner owner{0, 0, 0};
            if (lstat(intent_name.c_str(), &st) == 0) owner = {st.st_uid, st.st_gid, st.st_mode};
            intent current;
            current.read(meta_path.c_str(), owner);
            f.entries = current.count();
            f.live_writer = current.has_live_others();
            s.intents.push_back(f);
            break;
        }
        case home_name_kind::temporary:
            s.temporaries.push_back({name, kind.inode, kind.pid, process_alive(kind.pid)});
            break;
        case home_name_kind::displaced: {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                s.displaced.push_back(name);
                s.displaced_bytes += st.st_size;
            } else {
                s.others.push_back(name);
            }
            break;
        }
        case home_name_kind::lock:
            s.lock = true;
            break;
        case home_name_kind::events:
            s.event_logs.push_back(name);
            break;
        case home_name_kind::other:
            s.others.push_back(name);
            break;
        }
    }
    closedir(dir);
    return s;
}

// A path counts only if it resolves to the mount point of a file system's root, since a walk from
// a lower directory misses the rest. From the line "36 35 8:1 / /data" the map gets /data with
// device 8:1; a bind mount of a subdirectory has another root field and is passed over.
std::vector<dev_t> covered_devices(const std::vector<std::string> &paths, const walk_result &walk) {
    std::map<std::string, dev_t> roots; // mount point -> device, for mounts of a file system's root
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream in(line);
        std::string id, parent, numbers, root, point;
        if (!(in >> id >> parent >> numbers >> root >> point)) continue;
        if (root != "/") continue;
        unsigned major_number = 0, minor_number = 0;
        if (sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        // A later mount on the same point hides the earlier one.
        roots[unescape_mount_field(point)] = makedev(major_number, minor_number);
    }
    std::vector<dev_t> out;
    for (const std::string &path : paths) {
        char resolved[PATH_MAX];
        struct stat st;
        if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        auto it = roots.find(resolved);
        // Mounts passed over above can still lie on top of one in the map, so the device now seen
        // at the path must agree with it.
        if (it == roots.end() || it->second != st.st_dev) continue;
        if (walk.incomplete_devices.count(st.st_dev) != 0) continue;
        out.push_back(st.st_dev);
    }
    return out;
}

// The walk leaves the metadata directory out, so a file kept there would seem gone. The device and
// inode pairs collected here let unowned_metas tell that case.
home_entries look_in_home(const std::string &home, walk_result &walk) {
    home_entries out;
    DIR *dir = opendir(home.c_str());
    if (dir == nullptr) return out;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk.errors.push_back({home + "/" + e->d_name,
                                   "a directory in the metadata directory: not looked into"});
            walk.incomplete_devices.insert(st.st_dev);
            continue;
        }
        out.emplace(st.st_dev, st.st_ino);
    }
    closedir(dir);
    return out;
}

// Only walked files with the inode number from the meta file's name are tried as its owner. The
// result holds pointers into survey.metas, so the survey must outlive it and its metas must not be
// changed meanwhile.
std::vector<unowned_meta> unowned_metas(const home_survey &survey, walk_result &walk,
                                        const std::vector<dev_t> &covered,
                                        const home_entries &in_home) {
    std::multimap<ino_t, file_identity> by_inode;
    for (const walked_file &f : walk.files) {
        // Taken by the file's path again: a directory on the way renamed and
        // a link put in its place since the walk leads elsewhere, and the
        // file the walk saw would count as gone.
        file_identity id;
        // (A path named on the command line is taken as named, links followed.)
        if (identity_of_path(f.path.c_str(), f.named, &id, nullptr) && id.device == f.device &&
            id.inode == f.inode) {
            by_inode.emplace(id.inode, id);
            continue;
        }
        walk.errors.push_back({f.path, "changed while it was walked"});
        walk.incomplete_devices.insert(f.device);
    }
    std::vector<unowned_meta> out;
    for (const meta_entry &m : survey.metas) {
        std::string path = survey.home + "/" + m.name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            // A meta file that cannot be looked at now is left out of the result, not reported as
            // unowned.
            continue;
        }
        bool owned = false, reused = false;
        auto [begin, end] = by_inode.equal_range(m.inode);
        for (auto it = begin; it != end && !owned; ++it) {
            if (belongs_to(fd, st, it->second)) {
                owned = true;
            } else if (m.has_owner && it->second.device == m.owner.device &&
                       !same_file(it->second, m.owner)) {
                // A walked file has the stored owner's device and this inode number but is not
                // that owner. The search goes on, as a later candidate may still own the meta
                // file.
                reused = true;
            }
        }
        close(fd);
        if (owned) continue;
        // Not being met by the walk proves nothing by itself. For file_system_seen the stored
        // owner must be outside the metadata directory and on a covered device. incomplete_devices
        // is asked again because look_in_home and the loop over the walked files may add to it
        // after covered was made.
        orphan_kind kind = orphan_kind::unproven;
        if (reused)
            kind = orphan_kind::inode_reused;
        else if (m.has_owner && in_home.count({m.owner.device, m.owner.inode}) == 0 &&
                 std::find(covered.begin(), covered.end(), m.owner.device) != covered.end() &&
                 walk.incomplete_devices.count(m.owner.device) == 0)
            kind = orphan_kind::file_system_seen;
        out.push_back({&m, kind});
    }
    return out;
}

} // namespace varnostil::command
