// Power cuts, made the way file-system test suites make them: a loop-mounted
// ext4 or xfs is shut down without flushing its log (only what reached the
// disk survives), then unmounted and mounted again. Whatever the file system
// kept is served by the library as it is (the same bytes as without it, and
// nothing on disk changed), never refused or rebuilt back; a block damaged
// outside the writer's reach is still never served as good, and rebuilt
// where the stored parity proves it. The metadata directory is on the same
// file system as the files, or on another one cut at the same moment.
//
// Needs root and loop devices: skipped with a message where mounting is
// refused. VARNOSTIL_CUTS sets the cuts per row (default 2).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "../hosts/pattern.h"
#include "harness.h"

using namespace harness;

namespace {

constexpr size_t bs = 4096;
// EXT4_IOC_SHUTDOWN and XFS_IOC_GOINGDOWN; flag 2: without flushing the log.
constexpr unsigned long shutdown_ioctl = 0x8004587d;
constexpr uint32_t no_log_flush = 2;

int cuts_per_row() {
    const char *n = getenv("VARNOSTIL_CUTS");
    int cuts = n != nullptr ? atoi(n) : 2;
    return cuts > 0 ? cuts : 1;
}

result quiet(const std::vector<std::string> &argv) {
    options o;
    o.preload = false;
    o.home.reset();
    return run(argv, o);
}

// One loop-mounted file system of its own.
struct loop_mount {
    std::string fs, image, dir;
    bool mounted = false;

    std::string make(const std::string &type, const std::string &base) {
        fs = type;
        image = base + ".img";
        dir = base;
        mkdir(dir.c_str(), 0755);
        if (truncate(image.c_str(), 0) != 0) {
            int f = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
            if (f >= 0) close(f);
        }
        if (truncate(image.c_str(), 512ll << 20) != 0) return "cannot make " + image;
        result m = type == "xfs" ? quiet({"mkfs.xfs", "-q", "-f", image})
                                 : quiet({"mkfs.ext4", "-q", "-F", image});
        if (m.status != 0) return "mkfs." + type + ": " + m.err;
        return mount();
    }
    std::string mount() {
        result m = quiet({"mount", "-o", "loop", image, dir});
        if (m.status != 0) return "mount: " + m.err;
        mounted = true;
        return "";
    }
    // The cut: the file system stops where it stands.
    void shut_down() {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        uint32_t flag = no_log_flush;
        EXPECT_EQ(ioctl(fd, shutdown_ioctl, &flag), 0) << "shutdown " << fs;
        close(fd);
    }
    void unmount() {
        if (!mounted) return;
        for (int i = 0; i < 50; ++i) {
            if (quiet({"umount", dir}).status == 0) {
                mounted = false;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        quiet({"umount", "-l", dir});
        mounted = false;
    }
    void remove() {
        unmount();
        unlink(image.c_str());
        rmdir(dir.c_str());
    }
};

enum class home_place { same, other };

class power_cut : public ::testing::Test {
  protected:
    void start(const std::string &fs, home_place place) {
        if (geteuid() != 0) GTEST_SKIP() << "power cuts need root (loop mounts)";
        char base[] = "/tmp/vndur-cut-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        root_ = base;
        std::string why = data_.make(fs, root_ + "/data");
        if (why.empty() && place == home_place::other) why = meta_.make(fs, root_ + "/meta");
        if (!why.empty()) GTEST_SKIP() << "no loop-mounted " << fs << " here: " << why;
        two_ = place == home_place::other;
        make_dirs();
        seed_ = std::random_device{}();
        rng_.seed(seed_);
        printf("seed %u\n", seed_);
    }
    void TearDown() override {
        meta_.remove();
        data_.remove();
        if (!root_.empty()) rmdir(root_.c_str());
    }
    void make_dirs() {
        work_ = data_.dir + "/work";
        home_ = (two_ ? meta_.dir : data_.dir) + "/home";
        mkdir(work_.c_str(), 0755);
        mkdir(home_.c_str(), 0700);
    }
    // The power goes: both file systems at once, then back, mounted again.
    void cut_and_restart() {
        data_.shut_down();
        if (two_) meta_.shut_down();
        data_.unmount();
        if (two_) meta_.unmount();
        ASSERT_EQ(data_.mount(), "");
        if (two_) {
            ASSERT_EQ(meta_.mount(), "");
        }
    }

    options under_library(bool full) const {
        options o;
        o.home = home_;
        o.cwd = work_;
        if (full) o.env["LD_PRELOAD"] = full_library();
        return o;
    }
    // Starts argv under the library without waiting for it.
    pid_t spawn(const std::vector<std::string> &argv, bool full) const {
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(work_.c_str()) != 0) _exit(120);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            setenv("VARNOSTIL_HOME", home_.c_str(), 1);
            setenv("LD_PRELOAD", full ? full_library().c_str() : library().c_str(), 1);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }
    static void stop(pid_t pid) {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    // Raw bytes, made durable (the state before the cut that the cut keeps).
    static void put_durably(const std::string &path, off_t offset, const std::string &bytes,
                            bool whole = false) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | (whole ? O_TRUNC : 0), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    void wait_for(const std::string &path, pid_t pid) {
        for (int i = 0; i < 3000 && access(path.c_str(), F_OK) != 0; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the writer ended early";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int random_below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    loop_mount data_, meta_;
    bool two_ = false;
    std::string root_, work_, home_;
    unsigned seed_ = 0;
    std::mt19937 rng_;
};

struct row {
    std::string pattern, sync;
};

class power_cut_rows
    : public power_cut,
      public ::testing::WithParamInterface<std::tuple<const char *, home_place, const char *, bool>> {
};

// What a file holds after the cut, read without the library and through it.
// damaged: the block damaged before the cut (-1: none), original its bytes.
struct outcome {
    bool served = false, repaired = false;
};

TEST_P(power_cut_rows, what_the_file_system_kept_is_served_as_it_is) {
    auto [fs, place, pattern_name, full] = GetParam();
    start(fs, place);
    if (IsSkipped()) return;
    const std::string pattern = pattern_name;
    const char *syncs[] = {"none", "fsync", "fdatasync", "osync", "odsync"};
    // The writer reaches blocks 0-63 (overwrites), past block 255 (appends),
    // 192-255 (cuts), or makes a new file (renames): the damage goes where it
    // does not reach.
    const int64_t damaged_block = pattern == "cut" ? 10 : pattern == "rename" ? -1 : 200;
    int cuts = 0, refused = 0, repaired = 0;
    const std::string original = random_bytes(256 * bs, 77);
    for (const char *sync : syncs) {
        for (int n = 0; n < cuts_per_row(); ++n) {
            SCOPED_TRACE(std::string(sync) + " cut " + std::to_string(n));
            const std::string file = work_ + "/F", ready = work_ + "/ready";
            unlink(ready.c_str());
            for (const std::string &name : list_dir(home_))
                unlink((home_ + "/" + name).c_str());
            put_durably(file, 0, original, true);
            // Protected, its meta file on disk.
            ASSERT_EQ(run({"cat", "F"}, under_library(full)).status, 0);
            bool damage = damaged_block >= 0 && n % 2 == 0;
            pid_t writer =
                spawn({host("cut_writer"), "F", pattern, sync, "0", "ready"}, full);
            wait_for(ready, writer);
            if (damage)
                put_durably(file, damaged_block * static_cast<off_t>(bs) + 123, "\xde\xad\xbe\xef");
            // Cut points: at once, while the writer works, or well into it.
            int delay_ms = n == 0 ? random_below(5) : random_below(400);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            cut_and_restart();
            stop(writer);
            ++cuts;

            const std::string kept = read_file(file);
            // What the library must serve: what the file system kept, with
            // the damaged block as it was before the damage.
            std::string expected = kept;
            bool damage_kept = false;
            if (damage && kept.size() >= static_cast<size_t>(damaged_block + 1) * bs) {
                size_t at = static_cast<size_t>(damaged_block) * bs;
                damage_kept = kept.compare(at, bs, original, at, bs) != 0;
                expected.replace(at, bs, original.substr(at, bs));
            }
            result r = run({"cat", "F"}, under_library(full));
            const std::string after = read_file(file);
            if (r.status == 0) {
                EXPECT_TRUE(same_bytes(r.out, expected)) << "served other bytes than were kept";
                EXPECT_TRUE(same_bytes(after, expected)) << "the library changed what was kept";
                if (damage_kept) ++repaired;
            } else {
                // Refused: only beside damage that cannot be rebuilt, and
                // nothing of the damaged block or beyond is served.
                ++refused;
                EXPECT_TRUE(damage_kept) << "refused what the file system kept: " << r.err;
                EXPECT_LE(r.out.size(), static_cast<size_t>(damaged_block) * bs);
                EXPECT_EQ(expected.compare(0, r.out.size(), r.out), 0);
                EXPECT_TRUE(same_bytes(after, kept)) << "the library changed what was kept";
                // A writer that only grew the file leaves the stored parity
                // whole: the damage must have been rebuilt.
                EXPECT_NE(pattern, "append") << "damage behind an appender was not rebuilt";
            }
            // And again, from the records the first read left.
            result again = run({"cat", "F"}, under_library(full));
            EXPECT_EQ(again.status, r.status);
            if (again.status == 0) {
                EXPECT_TRUE(same_bytes(again.out, expected));
            }
            unlink(file.c_str());
            unlink((file + ".new").c_str());
        }
    }
    printf("%s %s %s %s: %d cuts, %d with the damage rebuilt, %d refused beside damage\n", fs,
           place == home_place::same ? "same" : "other", pattern_name,
           full ? "full" : "eight", cuts, repaired, refused);
}

std::string row_name(
    const ::testing::TestParamInfo<std::tuple<const char *, home_place, const char *, bool>> &p) {
    return std::string(std::get<0>(p.param)) +
           (std::get<1>(p.param) == home_place::same ? "_home_same_" : "_home_other_") +
           std::get<2>(p.param) + (std::get<3>(p.param) ? "_full" : "");
}

INSTANTIATE_TEST_SUITE_P(
    patterns, power_cut_rows,
    ::testing::Combine(::testing::Values("ext4", "xfs"),
                       ::testing::Values(home_place::same, home_place::other),
                       ::testing::Values("overwrite", "unaligned", "append", "cut", "rename"),
                       ::testing::Values(false)),
    row_name);

} // namespace
