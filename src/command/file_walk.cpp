#include "command/file_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"

namespace varnostil::command {

namespace {

class walker {
  public:
    walker(walk_result &out, const std::string &home) : out_(out) {
        struct stat st;
        if (stat(home.c_str(), &st) == 0) {
            home_dev_ = st.st_dev;
            home_ino_ = st.st_ino;
            have_home_ = true;
        }
    }

    void top(const std::string &path, bool recursive) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            fail(path, strerror(errno));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) {
                out_.errors.push_back({path, "is a directory (give -r to go through it)"});
                return;
            }
            directory(path, st);
        } else if (S_ISREG(st.st_mode)) {
            add(path, st, nullptr);
        } else {
            out_.errors.push_back({path, "not a regular file"});
        }
    }

  private:
    // What could not be seen is said, and its device was not seen whole.
    void fail(const std::string &path, const std::string &why, const dev_t *device = nullptr) {
        out_.errors.push_back({path, why});
        if (device != nullptr) out_.incomplete_devices.insert(*device);
    }

    void add(const std::string &path, const struct stat &st, const struct stat *dir) {
        // The library leaves the files of an owner whose lock file another
        // user holds unprotected: nothing can be done with them here either.
        if (!lock_usable(st.st_uid)) {
            fail(path, "left out: no usable lock file for its owner (another user's entry?)",
                 &st.st_dev);
            return;
        }
        walked_file f{path, st.st_size, st.st_dev, st.st_ino};
        f.named = dir == nullptr;
        if (dir != nullptr) {
            f.dir_device = dir->st_dev;
            f.dir_inode = dir->st_ino;
        }
        out_.files.push_back(f);
    }

    bool is_home(const struct stat &st) const {
        return have_home_ && st.st_dev == home_dev_ && st.st_ino == home_ino_;
    }

    void directory(const std::string &path, const struct stat &st) {
        // Not the metadata directory, nor /proc, /sys and their kind: nothing
        // there is a file the library protects. A directory's own owner does
        // not matter: the files below it may be anyone's.
        if (is_home(st)) return;
        if (path.size() >= PATH_MAX) {
            fail(path, strerror(ENAMETOOLONG), &st.st_dev);
            return;
        }
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && on_pseudo_file_system(fd, st)) {
            close(fd);
            return;
        }
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) close(fd);
            fail(path, strerror(errno), &st.st_dev);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            names.emplace_back(entry->d_name);
        }
        if (errno != 0) fail(path, strerror(errno), &st.st_dev);
        std::sort(names.begin(), names.end());
        std::string prefix = path.back() == '/' ? path : path + "/";
        for (const std::string &name : names) {
            struct stat child;
            if (fstatat(dirfd(dir), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(prefix + name, strerror(errno), &st.st_dev);
                continue;
            }
            // Every file the jobs open is opened by its whole path.
            if (S_ISREG(child.st_mode) && prefix.size() + name.size() >= PATH_MAX) {
                fail(prefix + name, strerror(ENAMETOOLONG), &st.st_dev);
                continue;
            }
            if (S_ISDIR(child.st_mode))
                directory(prefix + name, child);
            else if (S_ISREG(child.st_mode))
                add(prefix + name, child, &st);
        }
        closedir(dir);
    }

    walk_result &out_;
    dev_t home_dev_ = 0;
    ino_t home_ino_ = 0;
    bool have_home_ = false;
};

} // namespace

walk_result walk_paths(const std::vector<std::string> &paths, bool recursive,
                       const std::string &home) {
    walk_result out;
    walker w(out, home);
    for (const std::string &path : paths)
        w.top(path, recursive);
    return out;
}

} // namespace varnostil::command
