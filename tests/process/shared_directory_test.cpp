// One metadata directory shared by two users, as /tmp is: another user
// plants files at the predictable names, holds locks, or does nothing while
// the victim narrows a file's permissions. In each case the victim's file is
// left as the victim made it, the victim's host goes on, and nothing of the
// victim's reaches the other user.
#include <cinttypes>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../hosts/pattern.h"
#include "harness.h"

using namespace harness;

namespace {

constexpr uid_t victim = 4242;
constexpr uid_t attacker = 4343;
constexpr size_t bs = 4096;

struct intent_entry {
    uint32_t pid;
    uint32_t unused;
    uint64_t start;
    int64_t first;
    int64_t last;
};

class shared_directory : public process_test {
  protected:
    void SetUp() override {
        process_test::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run hosts as two other users";
        // The layout of /tmp: the directory open to all, and sticky.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    }

    // Runs argv under the library (or without it) as uid, in its own group.
    result as(uid_t uid, const std::vector<std::string> &argv, bool preload = true,
              options opt = {}) {
        std::vector<std::string> all{"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return preload ? under(all, opt) : plain(all, opt);
    }

    // A file of the victim's, 8 blocks of a pattern, mode 0644, its meta file
    // made by the victim's own reading (when made is true).
    std::string victim_file(const std::string &name, bool made = true, mode_t mode = 0644) {
        std::string content = pattern::bytes(7, 0, 8 * bs);
        write_file(path(name), content);
        EXPECT_EQ(chown(path(name).c_str(), victim, victim), 0);
        EXPECT_EQ(chmod(path(name).c_str(), mode), 0);
        if (made) {
            auto r = as(victim, {"cat", name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(exists(meta_of(name)));
        }
        return content;
    }

    // The victim overwrites block b of name with 'w' bytes through dd under the
    // library; content follows.
    result victim_writes(const std::string &name, int b, std::string &content) {
        options input;
        input.input = std::string(bs, 'w');
        content.replace(static_cast<size_t>(b) * bs, bs, std::string(bs, 'w'));
        return as(victim,
                  {"dd", "of=" + name, "bs=4096", "seek=" + std::to_string(b), "conv=notrunc",
                   "status=none"},
                  true, input);
    }

    // Puts a file at path as uid would (owned by uid, with mode).
    void plant(const std::string &at, const std::string &content, uid_t uid, mode_t mode) {
        write_file(at, content);
        ASSERT_EQ(chown(at.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    }

    // The owner attribute the library gives a meta file of the file at path.
    static std::string owner_attribute(const std::string &file) {
        struct statx sx;
        EXPECT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
        char value[96];
        uint64_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (sx.stx_mask & STATX_BTIME)
            snprintf(value, sizeof value, "%" PRIx64 ":%" PRIx64 ":%" PRId64 ".%09" PRIu32, device,
                     static_cast<uint64_t>(sx.stx_ino), static_cast<int64_t>(sx.stx_btime.tv_sec),
                     sx.stx_btime.tv_nsec);
        else
            snprintf(value, sizeof value, "%" PRIx64 ":%" PRIx64 ":-", device,
                     static_cast<uint64_t>(sx.stx_ino));
        return value;
    }

    // A meta file that would make the library write forged bytes into block
    // 3 of the file: the parity and digests of the file with that block
    // replaced, stamped as the file's own.
    void plant_forged_meta(const std::string &name, uid_t uid) {
        std::string forged = read_file(path(name));
        forged.replace(3 * bs, bs, std::string(bs, 'X'));
        write_file(path("forged"), forged);
        std::string meta = expected_meta(path("forged"));
        ASSERT_EQ(unlink(path("forged").c_str()), 0);
        plant(meta_of(name), meta, uid, 0644);
        std::string attr = owner_attribute(path(name));
        setxattr(meta_of(name).c_str(), "user.varnostil.owner", attr.data(), attr.size(), 0);
    }

    static std::string entries(const std::vector<intent_entry> &list) {
        return std::string(reinterpret_cast<const char *>(list.data()),
                           list.size() * sizeof(intent_entry));
    }

    // A process id that names no process now.
    static uint32_t dead_pid() {
        pid_t child = fork();
        if (child == 0) _exit(0);
        waitpid(child, nullptr, 0);
        return static_cast<uint32_t>(child);
    }

    // Field 22 of /proc/PID/stat: the process's start time.
    static uint64_t start_of(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i)
            rest >> field;
        return std::stoull(field);
    }

    static mode_t mode_of(const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
};

// 1 and 2: a meta file planted, or renamed over the victim's, never applies:
// the victim reads the file as it is and nothing of the forgery reaches it.
TEST_F(shared_directory, a_planted_meta_file_is_never_applied) {
    for (uid_t reader : {victim, uid_t{0}}) {
        SCOPED_TRACE(reader == 0 ? "read by root" : "read by its owner");
        std::string name = "planted" + std::to_string(reader);
        std::string content = victim_file(name, false);
        plant_forged_meta(name, attacker);
        auto r = as(reader, {"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        EXPECT_TRUE(same_bytes(read_file(path(name)), content));
        struct stat st;
        ASSERT_EQ(lstat(meta_of(name).c_str(), &st), 0);
        if (reader == 0) {
            // Root may replace it, and does, with the file owner's own.
            EXPECT_EQ(st.st_uid, victim);
            EXPECT_TRUE(meta_in_step(name));
        } else {
            // The owner may not replace another's entry in a sticky directory:
            // the file goes unprotected, and says so.
            EXPECT_EQ(st.st_uid, attacker);
            EXPECT_NE(r.err.find("may not replace"), std::string::npos) << r.err;
        }
    }
}

TEST_F(shared_directory, a_meta_file_renamed_over_the_victims_is_never_applied) {
    std::string content = victim_file("F");
    std::string stored = read_file(meta_of("F"));
    write_file(home + "/mine", read_file(meta_of("F")));
    ASSERT_EQ(chown((home + "/mine").c_str(), attacker, attacker), 0);
    // In a sticky directory the rename over the victim's entry is refused...
    auto mv = as(attacker, {"mv", "-f", home + "/mine", meta_of("F")}, false);
    EXPECT_NE(mv.status, 0);
    EXPECT_EQ(read_file(meta_of("F")), stored);
    // ...and a directory open to all without the sticky bit is refused by
    // the library before the host starts.
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    auto r = as(victim, {"cat", "F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: fs_init: VARNOSTIL_HOME"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is writable by other users and not sticky"), std::string::npos);
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_EQ(read_file(meta_of("F")), stored);
}

// 3: another user's intent log naming every block never covers damage.
TEST_F(shared_directory, another_users_intent_log_never_covers_damage) {
    std::string content = victim_file("F");
    std::string stored = read_file(meta_of("F"));
    plant(meta_of("F") + ".intent", entries({{dead_pid(), 0, 1, 0, int64_t{1} << 62}}), attacker,
          0644);
    for (off_t at : {0L, 3L * 4096, 6L * 4096})
        damage("F", at + 5);
    std::string damaged = read_file(path("F"));
    auto r = as(victim, {"cat", "F"});
    EXPECT_NE(r.status, 0) << "three damaged blocks are refused";
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(meta_of("F")), stored) << "the damage is not stored as good";
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
}

// 4: entries that cannot stand for a running process of the owner's never
// turn repair off, even in the owner's own intent log: the first check drops them
// (having taken the blocks they name as they are, as for a writer that
// ended), and damage afterwards is repaired.
TEST_F(shared_directory, entries_of_no_running_process_never_turn_repair_off) {
    // A live process of the attacker's, to be named with its real start time.
    pid_t other = fork();
    if (other == 0) {
        if (setgid(attacker) != 0 || setuid(attacker) != 0) _exit(1);
        pause();
        _exit(0);
    }
    usleep(100000);
    struct named {
        const char *what;
        intent_entry entry;
    };
    for (named n : {named{"pid 0", {0, 0, 0, 0, 63}}, named{"pid 1", {1, 0, start_of(1), 0, 63}},
                    named{"pid 0xffffffff", {0xffffffffu, 0, 0, 0, 63}},
                    named{"another user's process",
                          {static_cast<uint32_t>(other), 0, start_of(other), 0, 63}}}) {
        SCOPED_TRACE(n.what);
        std::string name = std::string("F") + std::to_string(n.entry.pid);
        std::string content = victim_file(name);
        plant(meta_of(name) + ".intent", entries({n.entry}), victim, 0600);
        auto first = as(victim, {"cat", name});
        EXPECT_EQ(first.status, 0) << first.err;
        damage(name, 2 * bs + 9);
        auto r = as(victim, {"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        EXPECT_TRUE(same_bytes(read_file(path(name)), content)) << "the block is rebuilt";
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// 5: no other user can take the lock the victim's processes wait for.
TEST_F(shared_directory, another_user_cannot_hold_the_victims_lock) {
    std::string content = victim_file("F");
    std::string lock = home + "/.lock." + std::to_string(victim);
    ASSERT_TRUE(exists(lock));
    EXPECT_EQ(mode_of(lock), 0600u);
    // The attacker holds a POSIX lock on the whole of every lock file it can
    // open, until told to stop.
    std::string script =
        "import fcntl, os, sys, time\n"
        "held = []\n"
        "for p in sys.argv[1:-1]:\n"
        "    try:\n"
        "        f = open(p, 'a+'); fcntl.lockf(f, fcntl.LOCK_EX); held.append(f)\n"
        "    except OSError as e:\n"
        "        print(p, e.errno)\n"
        "open(sys.argv[-1], 'w').close()\n"
        "time.sleep(20)\n";
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    std::string ready = path("ready");
    pid_t holder = fork();
    if (holder == 0) {
        setgid(attacker);
        setuid(attacker);
        execlp("python3", "python3", "-c", script.c_str(), lock.c_str(), (home + "/.lock").c_str(),
               ready.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 2000 && !exists(ready); ++i)
        usleep(5000);
    ASSERT_TRUE(exists(ready));
    damage("F", 5 * bs + 1);
    options patient;
    patient.timeout_seconds = 15;
    auto r = as(victim, {"cat", "F"}, true, patient);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
}

// 6: whatever another user puts at the victim's lock name, the victim's host
// never waits on it nor works without a lock: the file is left unprotected
// (and the host says so), read and written as the host asks.
TEST_F(shared_directory, a_lock_name_taken_by_another_user_leaves_the_files_alone) {
    struct plant_kind {
        const char *what;
        int kind;
    };
    std::string lock = home + "/.lock." + std::to_string(victim);
    for (plant_kind p : {plant_kind{"a file of theirs", 0}, plant_kind{"a directory", 1},
                         plant_kind{"a link to the victim's own file", 2}}) {
        SCOPED_TRACE(p.what);
        std::string name = std::string("F") + std::to_string(p.kind);
        std::string content = victim_file(name, false);
        if (p.kind == 0) plant(lock, "", attacker, 0600);
        if (p.kind == 1) {
            ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
            ASSERT_EQ(chown(lock.c_str(), attacker, attacker), 0);
        }
        if (p.kind == 2) {
            ASSERT_EQ(symlink(path(name).c_str(), lock.c_str()), 0);
            ASSERT_EQ(lchown(lock.c_str(), attacker, attacker), 0);
        }
        options patient;
        patient.timeout_seconds = 15;
        auto r = as(victim, {"cat", name}, true, patient);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        EXPECT_NE(r.err.find("no usable lock file"), std::string::npos) << r.err;
        auto w = victim_writes(name, 2, content);
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_TRUE(same_bytes(read_file(path(name)), content));
        EXPECT_FALSE(exists(meta_of(name))) << "nothing stored without a lock";
        ASSERT_EQ(p.kind == 1 ? rmdir(lock.c_str()) : unlink(lock.c_str()), 0);
    }
}

// 7: a directory at the meta, intent or temporary name does not end the host;
// its writes stand.
TEST_F(shared_directory, a_directory_at_a_home_file_name_never_ends_the_host) {
    struct at_name {
        const char *suffix;
        const char *file;
    };
    for (at_name a :
         {at_name{"", "Fmeta"}, at_name{".intent", "Fintent"}, at_name{".tmp", "Ftmp"}}) {
        std::string suffix = a.suffix, name = a.file;
        SCOPED_TRACE("at <meta>" + suffix);
        std::string content = victim_file(name, suffix == ".intent");
        std::vector<std::string> planted;
        if (suffix == ".tmp") {
            // The temporary names of the next process ids.
            std::ifstream f("/proc/sys/kernel/ns_last_pid");
            long last = 0;
            f >> last;
            for (long pid = last + 1; pid < last + 1500; ++pid)
                planted.push_back(meta_of(name) + "." + std::to_string(pid) + ".tmp");
        } else {
            planted.push_back(meta_of(name) + suffix);
        }
        for (const std::string &d : planted) {
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            ASSERT_EQ(chown(d.c_str(), attacker, attacker), 0);
        }
        auto w = victim_writes(name, 1, content);
        EXPECT_EQ(w.status, 0) << w.err;
        EXPECT_EQ(w.err.find("Error:"), std::string::npos) << w.err;
        EXPECT_TRUE(same_bytes(read_file(path(name)), content));
        auto r = as(victim, {"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content)) << "the write is not undone";
        if (!suffix.empty()) {
            EXPECT_TRUE(meta_in_step(name));
        }
        for (const std::string &d : planted)
            rmdir(d.c_str());
    }
}

// 8: another user's intent log at the victim's name: the victim's writes
// go on, and stand even when the writer is killed before it stores.
TEST_F(shared_directory, another_users_intent_log_never_ends_a_writer) {
    std::string content = victim_file("F");
    plant(meta_of("F") + ".intent", "", attacker, 0644);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    auto w = as(victim, {host("scripted"), "open:a:F", "write:a:8192:4096:3", "_exit"});
    EXPECT_EQ(w.status, 0) << w.err;
    content.replace(8192, 4096, pattern::bytes(3, 8192, 4096));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    auto r = as(victim, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content)) << "the unstored write is not undone";
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_TRUE(meta_in_step("F"));
    EXPECT_EQ(read_file(meta_of("F") + ".intent"), "") << "another's entry is never written";
}

// 9: an intent log too large to be one of the library's is not read.
TEST_F(shared_directory, an_oversized_intent_log_is_not_read) {
    struct sized {
        const char *name;
        off_t size;
    };
    for (sized c : {sized{"F12M", off_t{12} << 20}, sized{"F32M", off_t{32} << 20},
                    sized{"F64G", off_t{64} << 30}}) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        off_t size = c.size;
        std::string content = victim_file(name);
        std::string intent = meta_of(name) + ".intent";
        plant(intent, "", victim, 0600);
        ASSERT_EQ(truncate(intent.c_str(), size), 0);
        damage(name, 4 * bs + 100);
        auto r = as(victim, {"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        EXPECT_TRUE(same_bytes(read_file(path(name)), content));
    }
}

// 10 and 11: a meta file is never open to more users than its file, after a
// chmod, and in a directory that hands down its group.
TEST_F(shared_directory, a_meta_file_follows_its_files_permissions) {
    victim_file("F", true, 0644);
    EXPECT_EQ(mode_of(meta_of("F")), 0644u);
    ASSERT_EQ(chmod(path("F").c_str(), 0600), 0);
    auto r = as(victim, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(meta_of("F")), 0600u) << "narrowed at the first open after the chmod";
    EXPECT_NE(as(attacker, {"head", "-c", "1", meta_of("F")}, false).status, 0);

    // A file of mode 000 (only root reads it): its meta file is no one else's.
    write_file(path("none"), pattern::bytes(2, 0, 3 * bs));
    ASSERT_EQ(chmod(path("none").c_str(), 0), 0);
    ASSERT_EQ(under({"cat", "none"}).status, 0);
    EXPECT_EQ(mode_of(meta_of("none")), 0600u);

    // A sticky directory that hands its group (4545) to new files.
    ASSERT_EQ(chown(home.c_str(), 0, 4545), 0);
    ASSERT_EQ(chmod(home.c_str(), 03777), 0);
    struct group_case {
        const char *what;
        gid_t file_group;
        gid_t meta_group;
        mode_t meta_mode;
    };
    for (group_case g : {group_case{"the owner's group", victim, victim, 0640},
                         group_case{"a group the owner is not in", 4646, 4545, 0600}}) {
        SCOPED_TRACE(g.what);
        std::string name = "G" + std::to_string(g.file_group);
        victim_file(name, false, 0640);
        ASSERT_EQ(chown(path(name).c_str(), victim, g.file_group), 0);
        ASSERT_EQ(chmod(path(name).c_str(), 0640), 0);
        auto c = as(victim, {"cat", name});
        EXPECT_EQ(c.status, 0) << c.err;
        struct stat st;
        ASSERT_EQ(stat(meta_of(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, g.meta_group);
        EXPECT_EQ(st.st_mode & 07777, g.meta_mode);
    }
}

// 12: a link at the meta name to a file of zeros of the right length is never
// followed: the victim's reads and writes go on.
TEST_F(shared_directory, a_link_at_the_meta_name_is_never_followed) {
    std::string content = victim_file("F", false);
    plant(path("zeros"), std::string(bs + 16 * 8, '\0'), attacker, 0644);
    ASSERT_EQ(symlink(path("zeros").c_str(), meta_of("F").c_str()), 0);
    ASSERT_EQ(lchown(meta_of("F").c_str(), attacker, attacker), 0);
    auto r = as(victim, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    auto w = victim_writes("F", 3, content);
    EXPECT_EQ(w.status, 0) << w.err;
    auto again = as(victim, {"cat", "F"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(same_bytes(again.out, content));
    EXPECT_EQ(read_file(path("zeros")), std::string(bs + 16 * 8, '\0'));
}

// Another user reading the victim's file is served checked blocks but writes
// no home file: nothing of theirs stands at the victim's names afterwards.
TEST_F(shared_directory, another_users_reads_make_no_home_files) {
    std::string content = victim_file("F", false);
    auto r = as(attacker, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_EQ(list_dir(home), std::vector<std::string>{}) << "the reader made nothing";
    auto own = as(victim, {"cat", "F"});
    EXPECT_EQ(own.status, 0) << own.err;
    struct stat st;
    ASSERT_EQ(lstat(meta_of("F").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim);
    // With the victim's meta file in place, the other user's read of a
    // damaged block is served the rebuilt one, and the file is left to its
    // owner.
    damage("F", 6 * bs + 3);
    std::string damaged = read_file(path("F"));
    auto checked = as(attacker, {"cat", "F"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(same_bytes(checked.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
}

// /tmp itself as the metadata directory: each user's home files are its own,
// and they work.
TEST_F(shared_directory, tmp_itself_serves_as_the_metadata_directory) {
    std::string content = victim_file("F", false);
    std::string meta = meta_path("/tmp", path("F"));
    std::string lock = "/tmp/.lock." + std::to_string(victim);
    bool lock_was_there = exists(lock);
    unlink(meta.c_str());
    options opt;
    opt.home = "/tmp";
    auto first = as(victim, {"cat", "F"}, true, opt);
    EXPECT_EQ(first.status, 0) << first.err;
    struct stat st;
    ASSERT_EQ(lstat(meta.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim);
    damage("F", 2 * bs);
    auto r = as(victim, {"cat", "F"}, true, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    unlink(meta.c_str());
    if (!lock_was_there) unlink(lock.c_str());
}

} // namespace
