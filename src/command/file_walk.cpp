/*
 * Turns the named paths into a flat list of regular files, recording failures on the way instead
 * of stopping at the first. top judges a named path, directory goes down depth first, and both
 * hand files to add. They share one walk_result, whose incomplete_devices later keeps
 * covered_devices from counting a partly read device as seen.
 */
#include "command/file_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/protectable.h"
#include "command/command_error.h"

namespace varnostil::command {

namespace {

class walker {
  public:
    // If home cannot be examined, have_home_ stays false and is_home matches nothing, rather than
    // comparing against zeros.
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
            out_.errors.push_back(with_errno(path, errno));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) {
                out_.errors.push_back(path + ": is a directory (give -r to go through it)");
                return;
            }
            directory(path, st);
        } else if (S_ISREG(st.st_mode)) {
            add(path, st);
        } else {
            out_.errors.push_back(path + ": not a regular file");
        }
    }

  private:
    // Duplicates are kept: a file both named and found below a named directory is listed twice.
    void add(const std::string &path, const struct stat &st) {
        out_.files.push_back({path, st.st_size, st.st_dev, st.st_ino});
    }

    // Comparing device and inode recognises the directory however its path is spelled.
    bool is_home(const struct stat &st) const {
        return have_home_ && st.st_dev == home_dev_ && st.st_ino == home_ino_;
    }

    void directory(const std::string &path, const struct stat &st) {
        // Not the metadata directory, nor /proc, /sys and their kind: nothing
        // there is a file the library protects.
        if (is_home(st) || !protectable_path(path.c_str())) return;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0) close(fd);
            out_.errors.push_back(with_errno(path, errno));
            out_.incomplete_devices.insert(st.st_dev);
            return;
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared first.
        errno = 0;
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            names.emplace_back(entry->d_name);
        }
        if (errno != 0) {
            out_.errors.push_back(with_errno(path, errno));
            out_.incomplete_devices.insert(st.st_dev);
        }
        // readdir promises no order; sorting makes the results come in the same order on each run.
        std::sort(names.begin(), names.end());
        // Keeps the root from giving "//etc" while "/srv" still gives "/srv/a".
        std::string prefix = path.back() == '/' ? path : path + "/";
        for (const std::string &name : names) {
            struct stat child;
            // A link is examined itself, so it is neither directory nor regular file below and is
            // passed over without an error. That also keeps links from leading the walk in
            // circles.
            if (fstatat(dirfd(dir), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
                out_.errors.push_back(with_errno(prefix + name, errno));
                out_.incomplete_devices.insert(st.st_dev);
                continue;
            }
            if (S_ISDIR(child.st_mode))
                directory(prefix + name, child);
            else if (S_ISREG(child.st_mode))
                add(prefix + name, child);
        }
        // Closes fd too, which the stream has owned since fdopendir; the loop above needs it open
        // for fstatat.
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
