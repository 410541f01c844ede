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
#include <cstring>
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
    // Mounted through a loop device of its own each time. `mount -o loop`
    // would take again a loop device still attached to the image, and with
    // it the shut-down superblock whenever something still holds it (a mount
    // namespace made meanwhile by another program keeps a copy of every mount
    // there was): every open then fails with EIO, with or without the library.
    std::string device;
    std::string mount() {
        std::string why;
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            result l = quiet({"losetup", "--find", "--show", image});
            if (l.status != 0) {
                why = "losetup: " + l.err;
                continue;
            }
            device = l.out.substr(0, l.out.find('\n'));
            result m = quiet({"mount", device, dir});
            if (m.status != 0) {
                why = "mount: " + m.err;
                detach();
                continue;
            }
            mounted = true;
            if (alive()) return "";
            why = "the file system came back shut down";
            unmount();
        }
        return why;
    }
    // Whether the mounted file system takes a write (a shut-down one answers EIO).
    bool alive() const {
        std::string probe = dir + "/.alive";
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        bool ok = write(fd, "x", 1) == 1;
        close(fd);
        return unlink(probe.c_str()) == 0 && ok;
    }
    void detach() {
        if (device.empty()) return;
        quiet({"losetup", "-d", device});
        device.clear();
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
                detach();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        quiet({"umount", "-l", dir});
        mounted = false;
        detach();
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
        if (!root_.empty()) {
            unlink((root_ + "/updates.sql").c_str());
            rmdir(root_.c_str());
        }
    }
    void make_dirs() {
        work_ = data_.dir + "/work";
        home_ = (two_ ? meta_.dir : data_.dir) + "/home";
        mkdir(work_.c_str(), 0755);
        mkdir(home_.c_str(), 0700);
        // The directories themselves survive every cut.
        sync();
    }
    // The power goes: both file systems at once, then back, mounted again.
    // Whatever still runs on them (pid, -1: none) is ended once they are down.
    void cut_and_restart(pid_t running = -1) {
        data_.shut_down();
        if (two_) meta_.shut_down();
        if (running > 0) stop(running);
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
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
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

// Counts of what the cuts of a row met.
struct tally {
    int cuts = 0, repaired = 0, refused = 0;
};

class power_cut_rows
    : public power_cut,
      public ::testing::WithParamInterface<std::tuple<const char *, home_place, const char *, bool>> {
  protected:
    // One cut under cut_writer PATTERN SYNC on a 1 MiB file F, with one block
    // damaged behind the writer (damaged_block, -1: none) once its open has
    // checked the file; with second_cut, the power goes again while the
    // library's check of F after the first cut is under way.
    void one_cut(const std::string &pattern, const std::string &sync, bool full,
                 int64_t damaged_block, int delay_ms, bool second_cut, tally *t) {
        const std::string file = work_ + "/F", ready = work_ + "/ready";
        const std::string original = random_bytes(256 * bs, 77);
        unlink(ready.c_str());
        for (const std::string &name : list_dir(home_))
            unlink((home_ + "/" + name).c_str());
        put_durably(file, 0, original, true);
        // Protected, its meta file on disk.
        ASSERT_EQ(run({"cat", "F"}, under_library(full)).status, 0);
        pid_t writer = spawn({host("cut_writer"), "F", pattern, sync, "0", "ready"}, full);
        wait_for(ready, writer);
        if (damaged_block >= 0)
            put_durably(file, damaged_block * static_cast<off_t>(bs) + 123, "\xde\xad\xbe\xef");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        cut_and_restart(writer);
        ++t->cuts;
        const std::string kept = read_file(file);
        if (second_cut) {
            // What the first check after the cut writes (a rebuilt block, a
            // meta file stored, entries dropped) is cut off part way.
            pid_t check = spawn({"cat", "F"}, full);
            std::this_thread::sleep_for(std::chrono::microseconds(random_below(4000)));
            cut_and_restart(check);
            ++t->cuts;
        }
        // What the library must serve: what the file system kept, with the
        // damaged block as it was before the damage.
        std::string now = read_file(file);
        std::string expected = kept;
        bool damage_kept = false;
        if (damaged_block >= 0 && kept.size() >= static_cast<size_t>(damaged_block + 1) * bs) {
            size_t at = static_cast<size_t>(damaged_block) * bs;
            damage_kept = kept.compare(at, bs, original, at, bs) != 0;
            expected.replace(at, bs, original.substr(at, bs));
        }
        // A check cut off part way may have rebuilt the block already.
        EXPECT_TRUE(same_bytes(now, kept) || same_bytes(now, expected))
            << "the cut check changed what was kept";
        result r = run({"cat", "F"}, under_library(full));
        const std::string after = read_file(file);
        if (r.status == 0) {
            EXPECT_TRUE(same_bytes(r.out, expected)) << "served other bytes than were kept";
            EXPECT_TRUE(same_bytes(after, expected)) << "the library changed what was kept";
            if (damage_kept) ++t->repaired;
        } else {
            // Refused: only beside damage that cannot be rebuilt, and nothing
            // of the damaged block or beyond is served.
            ++t->refused;
            EXPECT_TRUE(damage_kept) << "refused what the file system kept: " << r.err;
            EXPECT_LE(r.out.size(), static_cast<size_t>(damaged_block > 0 ? damaged_block : 0) * bs);
            EXPECT_EQ(expected.compare(0, r.out.size(), r.out), 0);
            EXPECT_TRUE(same_bytes(after, now)) << "the library changed what was kept";
            // A writer that only grew the file leaves the stored parity whole:
            // the damage must have been rebuilt.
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
};

TEST_P(power_cut_rows, what_the_file_system_kept_is_served_as_it_is) {
    auto [fs, place, pattern_name, full] = GetParam();
    start(fs, place);
    if (IsSkipped()) return;
    const std::string pattern = pattern_name;
    // Every way a program makes its writes durable: after each write (fsync,
    // fdatasync, sync_file_range waiting for the write-out, syncfs, sync), by
    // the descriptor (O_SYNC, O_DSYNC), or, under the full library, overwrites
    // through a shared map with msync(MS_SYNC).
    std::vector<std::string> syncs = {"none",  "fsync", "fdatasync", "range",
                                      "syncfs", "sync", "osync",     "odsync"};
    if (full && pattern == "overwrite") syncs.push_back("msync");
    // The writer reaches blocks 0-63 (overwrites, reopens), past block 255
    // (appends), 192-255 (cuts), or makes a new file (renames): the damage
    // goes where it does not reach.
    const int64_t damage_at = pattern == "cut" ? 10 : pattern == "rename" ? -1 : 200;
    tally t;
    for (const std::string &sync : syncs) {
        for (int n = 0; n < cuts_per_row(); ++n) {
            SCOPED_TRACE(sync + " cut " + std::to_string(n));
            // Cut points: at once, while the writer works, or well into it;
            // every other cut with a damaged block.
            int delay_ms = n == 0 ? random_below(5) : random_below(400);
            one_cut(pattern, sync, full, n % 2 == 0 ? damage_at : -1, delay_ms, false, &t);
        }
    }
    printf("%s %s %s %s: %d cuts, %d with the damage rebuilt, %d refused beside damage\n", fs,
           place == home_place::same ? "same" : "other", pattern_name,
           full ? "full" : "eight", t.cuts, t.repaired, t.refused);
}

TEST_P(power_cut_rows, a_second_cut_during_the_check_after_a_cut) {
    auto [fs, place, pattern_name, full] = GetParam();
    const std::string pattern = pattern_name;
    if (pattern != "overwrite" && pattern != "append") GTEST_SKIP() << "overwrite and append only";
    start(fs, place);
    if (IsSkipped()) return;
    tally t;
    for (int n = 0; n < 2 * cuts_per_row(); ++n) {
        SCOPED_TRACE("cut " + std::to_string(n));
        one_cut(pattern, n % 2 == 0 ? "fsync" : "none", full, n % 4 < 2 ? 200 : -1,
                random_below(300), true, &t);
    }
    printf("%s %s %s %s, second cuts: %d cuts, %d with the damage rebuilt, %d refused\n", fs,
           place == home_place::same ? "same" : "other", pattern_name,
           full ? "full" : "eight", t.cuts, t.repaired, t.refused);
}

class power_cut_sqlite
    : public power_cut,
      public ::testing::WithParamInterface<std::tuple<const char *, home_place, const char *>> {};

// sqlite3 with synchronous=FULL updating a database under the full library
// (sqlite writes with pwrite, which only the full library sees); after
// every cut the database passes integrity_check through the library and
// without it, and the library serves what the file system kept.
TEST_P(power_cut_sqlite, the_database_survives_every_cut) {
    auto [fs, place, journal] = GetParam();
    start(fs, place);
    if (IsSkipped()) return;
    options lib = under_library(true);
    std::string setup = std::string("PRAGMA journal_mode=") + journal +
                        ";\nCREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);\n"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE "
                        "x<2000) INSERT INTO t SELECT x, randomblob(1000) FROM c;\n";
    lib.input = setup;
    result made = run({"sqlite3", "db"}, lib);
    if (made.status == 127) GTEST_SKIP() << "no sqlite3";
    ASSERT_EQ(made.status, 0) << made.err;
    std::string updates = "PRAGMA synchronous=FULL;\n";
    for (int i = 0; i < 20000; ++i)
        updates += "UPDATE t SET v=randomblob(" + std::to_string(500 + i % 1000) +
                   ") WHERE k=" + std::to_string(1 + (i * 7919) % 2000) + ";\n";
    write_file(root_ + "/updates.sql", updates);
    int cuts = 0;
    for (int n = 0; n < 2 * cuts_per_row(); ++n) {
        SCOPED_TRACE("cut " + std::to_string(n));
        pid_t writer = spawn({"sqlite3", "db", ".read " + root_ + "/updates.sql"}, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random_below(600)));
        cut_and_restart(writer);
        ++cuts;
        for (const char *name : {"db", "db-journal", "db-wal"}) {
            std::string path = work_ + "/" + name;
            if (!exists(path)) continue;
            std::string kept = read_file(path);
            result r = run({"cat", name}, under_library(true));
            EXPECT_EQ(r.status, 0) << name << ": " << r.err;
            EXPECT_TRUE(same_bytes(r.out, kept)) << name;
            EXPECT_TRUE(same_bytes(read_file(path), kept)) << name;
        }
        options check = under_library(true);
        check.input = "PRAGMA integrity_check;\n";
        result ok = run({"sqlite3", "db"}, check);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.out, "ok\n") << ok.err;
        options raw = check;
        raw.preload = false;
        result raw_ok = run({"sqlite3", "db"}, raw);
        EXPECT_EQ(raw_ok.out, "ok\n")
            << raw_ok.err << quiet({"sh", "-c", "grep vndur /proc/mounts; ls -la " + work_}).out;
    }
    printf("%s %s sqlite %s: %d cuts\n", fs, place == home_place::same ? "same" : "other",
           journal, cuts);
}

INSTANTIATE_TEST_SUITE_P(journals, power_cut_sqlite,
                         ::testing::Combine(::testing::Values("ext4", "xfs"),
                                            ::testing::Values(home_place::same, home_place::other),
                                            ::testing::Values("DELETE", "WAL")),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) == home_place::same ? "_home_same_"
                                                                              : "_home_other_") +
                                    std::get<2>(p.param);
                         });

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
                       ::testing::Values("overwrite", "unaligned", "append", "cut", "rename",
                                         "reopen"),
                       ::testing::Values(false)),
    row_name);

// The full library sees positioned writes, renames and the program's own
// syncs as well.
INSTANTIATE_TEST_SUITE_P(
    full_library, power_cut_rows,
    ::testing::Combine(::testing::Values("ext4", "xfs"), ::testing::Values(home_place::same),
                       ::testing::Values("overwrite", "append", "rename", "reopen"),
                       ::testing::Values(true)),
    row_name);

} // namespace
