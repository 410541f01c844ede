#include "command/file_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"

namespace varnostil::command {

namespace {

// What a directory holds, in walk order: its files, what could not be taken,
// and its subdirectories, each scanned on its own.
struct scanned_directory {
    struct entry {
        enum class kind { file, error, directory } what = kind::file;
        std::string path;
        std::string why;                       // error
        bool marks_device = false;             // error: the device was not seen whole
        dev_t device = 0;                      // file, error
        ino_t inode = 0;                       // file
        off_t size = 0;                        // file
        uid_t owner = 0;                       // file
        std::unique_ptr<scanned_directory> sub; // directory
    };
    std::string path;
    struct stat st {};
    std::vector<entry> entries;
    bool listed = false;       // read to its end
    struct timespec listed_at {}; // the coarse clock just before its open
    struct timespec changed {};   // its change time once opened
};

// Directories are scanned (listed, and each entry's status taken) by a few
// threads at once; the walk's result is then put together from them in walk
// order by one thread, exactly as one thread going through the tree makes
// it. A scan takes no lock but the queue's and touches only its own
// directory's entries.
class scan_pool {
  public:
    explicit scan_pool(const std::function<void(scanned_directory &)> &scan) : scan_(scan) {}

    void add(scanned_directory *d) {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(d);
        ++pending_;
        ready_.notify_one();
    }

    // Scans everything added, and everything the scans add, and returns when
    // all are done.
    void run(unsigned threads) {
        std::vector<std::thread> helpers;
        // A thread that cannot be made leaves its share to the others.
        try {
            for (unsigned i = 1; i < threads; ++i)
                helpers.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
        }
        work();
        for (std::thread &t : helpers)
            t.join();
    }

  private:
    void work() {
        for (;;) {
            scanned_directory *d;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                ready_.wait(hold, [this] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty()) return;
                d = queue_.back();
                queue_.pop_back();
            }
            scan_(*d);
            std::lock_guard<std::mutex> hold(mutex_);
            if (--pending_ == 0) ready_.notify_all();
        }
    }

    const std::function<void(scanned_directory &)> &scan_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<scanned_directory *> queue_;
    size_t pending_ = 0;
};

// Threads that scan directories: a few, where the process may use the cores.
unsigned scan_threads() {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n < 1) n = 1;
    return static_cast<unsigned>(n < 8 ? n : 8);
}

class walker {
  public:
    walker(walk_result &out, const std::string &home, bool note_listings)
        : out_(out), note_listings_(note_listings) {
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
            scanned_directory root;
            root.path = path;
            root.st = st;
            std::function<void(scanned_directory &)> scan = [&](scanned_directory &d) {
                scan_directory(d, *pool_);
            };
            scan_pool pool(scan);
            pool_ = &pool;
            pool.add(&root);
            pool.run(scan_threads());
            pool_ = nullptr;
            take(root);
        } else if (S_ISREG(st.st_mode)) {
            add(path, st.st_size, st.st_dev, st.st_ino, st.st_uid, nullptr);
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

    void add(std::string path, off_t size, dev_t device, ino_t inode, uid_t owner,
             const struct stat *dir) {
        // The library leaves the files of an owner whose lock file another
        // user holds unprotected: nothing can be done with them here either.
        if (!lock_usable(owner)) {
            fail(path, "left out: no usable lock file for its owner (another user's entry?)",
                 &device);
            return;
        }
        walked_file f{std::move(path), size, device, inode};
        f.named = dir == nullptr;
        if (dir != nullptr) {
            f.dir_device = dir->st_dev;
            f.dir_inode = dir->st_ino;
        }
        out_.files.push_back(std::move(f));
    }

    // The walk's result from a scanned directory, in walk order. What is
    // taken goes from the scan as it is taken, so the tree is not held twice.
    void take(scanned_directory &d) {
        if (note_listings_ && d.listed)
            out_.listed.push_back({d.path, d.st.st_dev, d.st.st_ino, d.changed, d.listed_at});
        for (scanned_directory::entry &e : d.entries) {
            switch (e.what) {
            case scanned_directory::entry::kind::file:
                add(std::move(e.path), e.size, e.device, e.inode, e.owner, &d.st);
                break;
            case scanned_directory::entry::kind::error:
                fail(e.path, e.why, e.marks_device ? &e.device : nullptr);
                break;
            case scanned_directory::entry::kind::directory:
                take(*e.sub);
                e.sub.reset();
                break;
            }
        }
        d.entries.clear();
        d.entries.shrink_to_fit();
    }

    // Comparing device and inode recognises the directory however its path is spelled.
    bool is_home(const struct stat &st) const {
        return have_home_ && st.st_dev == home_dev_ && st.st_ino == home_ino_;
    }

    // Lists directory d and takes each entry's status; its subdirectories go
    // to the pool. Runs on any of the pool's threads.
    void scan_directory(scanned_directory &d, scan_pool &pool) const {
        using entry = scanned_directory::entry;
        auto failed = [&](const std::string &path, const char *why) {
            entry x;
            x.what = entry::kind::error;
            x.path = path;
            x.why = why;
            x.marks_device = true;
            x.device = d.st.st_dev;
            d.entries.push_back(std::move(x));
        };
        auto error = [&](const std::string &path, int e) { failed(path, strerror(e)); };
        // Not the metadata directory, nor /proc, /sys and their kind: nothing
        // there is a file the library protects. A directory's own owner does
        // not matter: the files below it may be anyone's.
        if (is_home(d.st)) return;
        if (d.path.size() >= PATH_MAX) {
            error(d.path, ENAMETOOLONG);
            return;
        }
        // The clock the kernel stamps changes with, read before the listing
        // begins: whatever changes the directory after this moment is
        // stamped no earlier (see notice_moves).
        clock_gettime(CLOCK_REALTIME_COARSE, &d.listed_at);
        int fd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        // The path may lead elsewhere now: a directory on the way renamed and
        // a link put in its place since its parent was listed. What it leads
        // to is not listed as this directory (a gc would take the files it
        // hides for gone); the directory was not seen.
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != d.st.st_dev ||
                        opened.st_ino != d.st.st_ino)) {
            close(fd);
            failed(d.path, "changed while it was walked");
            return;
        }
        if (fd >= 0 && on_pseudo_file_system(fd, d.st)) {
            close(fd);
            return;
        }
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            int e = errno;
            if (fd >= 0) close(fd);
            error(d.path, e);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (struct dirent *found = readdir(dir)) {
            if (strcmp(found->d_name, ".") == 0 || strcmp(found->d_name, "..") == 0) continue;
            names.emplace_back(found->d_name);
        }
        if (errno != 0)
            error(d.path, errno);
        else
            d.listed = true;
        d.changed = opened.st_ctim;
        std::sort(names.begin(), names.end());
        std::string prefix = d.path.back() == '/' ? d.path : d.path + "/";
        for (const std::string &name : names) {
            struct stat child;
            if (fstatat(dirfd(dir), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
                error(prefix + name, errno);
                continue;
            }
            // Every file the jobs open is opened by its whole path.
            if (S_ISREG(child.st_mode) && prefix.size() + name.size() >= PATH_MAX) {
                error(prefix + name, ENAMETOOLONG);
                continue;
            }
            if (S_ISDIR(child.st_mode)) {
                entry x;
                x.what = entry::kind::directory;
                x.path = prefix + name;
                x.sub = std::make_unique<scanned_directory>();
                x.sub->path = x.path;
                x.sub->st = child;
                d.entries.push_back(std::move(x));
            } else if (S_ISREG(child.st_mode)) {
                entry x;
                x.what = entry::kind::file;
                x.path = prefix + name;
                x.device = child.st_dev;
                x.inode = child.st_ino;
                x.size = child.st_size;
                x.owner = child.st_uid;
                d.entries.push_back(std::move(x));
            }
        }
        closedir(dir);
        // Handed on once this directory's entries stand: nothing touches them
        // after.
        for (entry &e : d.entries)
            if (e.what == entry::kind::directory) pool.add(e.sub.get());
    }

    walk_result &out_;
    dev_t home_dev_ = 0;
    ino_t home_ino_ = 0;
    bool have_home_ = false;
    bool note_listings_ = false;
    scan_pool *pool_ = nullptr;
};

} // namespace

walk_result walk_paths(const std::vector<std::string> &paths, bool recursive,
                       const std::string &home, bool note_listings) {
    walk_result out;
    walker w(out, home, note_listings);
    for (const std::string &path : paths)
        w.top(path, recursive);
    return out;
}

int walked_directory::of(const walked_file &file) {
    size_t slash = file.path.rfind('/');
    std::string dir_path = slash == 0 ? "/" : file.path.substr(0, slash);
    if (fd_ >= 0 && device_ == file.dir_device && inode_ == file.dir_inode && path_ == dir_path)
        return fd_;
    let_go();
    int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat st;
    if (fstat(dir, &st) != 0 || st.st_dev != file.dir_device || st.st_ino != file.dir_inode) {
        close(dir);
        errno = ESTALE;
        return -1;
    }
    path_ = dir_path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    fd_ = dir;
    return fd_;
}

void walked_directory::let_go() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
}

} // namespace varnostil::command
