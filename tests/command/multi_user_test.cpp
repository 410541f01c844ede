// The command and the library where users share a metadata directory (mode
// 1777, as /tmp) and root's command works over other users' trees: another
// user's entries and renames neither turn root's work against anyone nor
// hide anything from it, and what root prints cannot be forged by a name.
// Users are numeric ids run through setpriv (no account needed); root is
// needed, and the tests are skipped without it.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../hosts/pattern.h"
#include "command_support.h"

namespace command_test {
namespace {

using harness::exists;
using harness::read_file;
using harness::result;
using harness::write_file;

constexpr uid_t victim = 5221;   // A
constexpr uid_t attacker = 5222; // B
constexpr size_t bs = 4096;

// The parent of process pid, or 0.
pid_t parent_of(pid_t pid) {
    std::string at = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(at.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char *close_paren = strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

// Waits (up to 30 s) until a grandchild of pid runs: the command's worker
// (pid runs the command through the harness, and the command forks it).
bool wait_for_grandchild(pid_t pid) {
    for (int tries = 0; tries < 3000; ++tries) {
        bool found = false;
        if (DIR *proc = opendir("/proc")) {
            while (dirent *e = readdir(proc)) {
                if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                pid_t parent = parent_of(static_cast<pid_t>(atoi(e->d_name)));
                found = found || (parent > 1 && parent_of(parent) == pid);
            }
            closedir(proc);
        }
        if (found) return true;
        usleep(10 * 1000);
    }
    return false;
}

// A file system mounted for a test, unmounted with it (ok: it was mounted).
struct mounted {
    std::string at;
    bool ok = false;
    mounted(const std::string &where, const char *type, const char *data) : at(where) {
        mkdir(at.c_str(), 0755);
        ok = mount(type, at.c_str(), type, 0, data) == 0;
    }
    ~mounted() {
        if (ok) umount2(at.c_str(), MNT_DETACH);
    }
};

ino_t inode_of(const std::string &at) {
    struct stat st;
    return stat(at.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A process of uid's that holds the meta locks of files (of type) until it
// is ended.
class lock_holder {
  public:
    lock_holder(uid_t uid, const std::string &home, const std::vector<std::string> &files,
                short type = F_WRLCK) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
            for (const std::string &f : files)
                if (harness::hold_meta_lock(home, f, type) < 0) _exit(2);
            if (write(ready[1], "x", 1) != 1) _exit(3);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        holds_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~lock_holder() { end(); }
    bool holds() const { return holds_; }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

class multi_user : public command_test {
  protected:
    void SetUp() override {
        command_test::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two other users";
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod(home.c_str(), 01777), 0);
        ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    }

    static std::vector<std::string> as_user(uid_t uid, const std::vector<std::string> &argv) {
        std::vector<std::string> all{"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    // The command run as uid.
    result command_as(uid_t uid, const std::vector<std::string> &args) {
        std::vector<std::string> argv{command_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        harness::options opt = in_work();
        opt.preload = false;
        opt.home = home;
        return harness::run(as_user(uid, argv), opt);
    }

    // A directory of uid's, mode.
    std::string user_dir(const std::string &at, uid_t uid, mode_t mode = 0755) {
        EXPECT_EQ(mkdir(at.c_str(), mode), 0) << at;
        EXPECT_EQ(chown(at.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(at.c_str(), mode), 0);
        return at;
    }

    // A file of uid's, 8 blocks of a pattern, protected by uid's own command.
    std::string user_file(const std::string &at, uid_t uid, unsigned seed, mode_t mode = 0644) {
        std::string content = pattern::bytes(seed, 0, 8 * bs);
        write_file(at, content);
        EXPECT_EQ(chown(at.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(at.c_str(), mode), 0);
        result r = command_as(uid, {"protect", at});
        EXPECT_EQ(r.status, 0) << r.err;
        return content;
    }

    // Puts a file at path as uid would (owned by uid, with mode).
    static void plant(const std::string &at, const std::string &content, uid_t uid, mode_t mode) {
        write_file(at, content);
        ASSERT_EQ(chown(at.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    }
    // argv as uid under the library, in the work directory.
    result under_as(uid_t uid, const std::vector<std::string> &argv, harness::options opt = {}) {
        return under(as_user(uid, argv), opt);
    }
    result plain_as(uid_t uid, const std::vector<std::string> &argv, harness::options opt = {}) {
        return plain(as_user(uid, argv), opt);
    }
    // Root's programs on B's files while B holds their locks (type); see the test below.
    void held_lock_case(short type) {
        SCOPED_TRACE(type == F_WRLCK ? "held exclusive" : "held shared");
        std::string b_dir = user_dir(path(type == F_WRLCK ? "b_exclusive" : "b_shared"), attacker);
        const char *names[] = {"in_step", "no_meta", "damaged", "written"};
        std::vector<std::string> files;
        std::map<std::string, std::string> content;
        for (unsigned i = 0; i < 4; ++i) {
            files.push_back(b_dir + "/" + names[i]);
            content[names[i]] = user_file(files.back(), attacker, 40 + i);
        }
        ASSERT_EQ(unlink(harness::meta_path(home, files[1]).c_str()), 0);
        damage(files[2], 3 * bs + 10);
        std::string damaged = read_file(files[2]);
        std::string b_meta = read_file(harness::meta_path(home, files[2]));
        lock_holder holder(attacker, home, files, type);
        ASSERT_TRUE(holder.holds()) << "B could not take its locks";

        harness::options quick;
        quick.timeout_seconds = 20; // a wait for B's lock would end the program
        for (const char *name : {"in_step", "no_meta"}) {
            result cat = under({"cat", b_dir + "/" + name}, quick);
            EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
            EXPECT_TRUE(harness::same_bytes(cat.out, content[name])) << name;
        }
        EXPECT_FALSE(exists(harness::meta_path(home, files[1]))) << "stored under B's lock";
        result refused = under({"cat", files[2]}, quick);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("Input/output error"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out.find(damaged.substr(3 * bs, bs)), std::string::npos)
            << "the damaged block was served";
        EXPECT_EQ(read_file(files[2]), damaged) << "rebuilt under B's lock";

        // Reads and writes in one program, through one descriptor.
        std::string w = files[3];
        const std::string block = std::to_string(bs), at = std::to_string(2 * bs);
        result rw = under({harness::host("scripted"), "open:a:" + w, "read:a:0:" + block + ":43",
                           "write:a:" + at + ":" + block + ":7", "read:a:" + at + ":" + block + ":7",
                           "close:a"},
                          quick);
        EXPECT_EQ(rw.status, 0) << rw.out << rw.err;
        std::string expected = content["written"];
        expected.replace(2 * bs, bs, pattern::bytes(7, 2 * bs, bs));
        EXPECT_TRUE(harness::same_bytes(read_file(w), expected));
        for (const result *r : {&refused, &rw})
            EXPECT_LE(std::count(r->err.begin(), r->err.end(), '\n'), 2) << r->err;

        // Once B lets go, B's own programs take root's write as it is, and B's
        // record of the damaged file still repairs it.
        holder.end();
        result b_reads = under_as(attacker, {"cat", w});
        EXPECT_EQ(b_reads.status, 0) << b_reads.err;
        EXPECT_TRUE(harness::same_bytes(b_reads.out, expected));
        EXPECT_EQ(read_file(harness::meta_path(home, files[2])), b_meta);
        result repair = command_as(attacker, {"repair", files[2]});
        EXPECT_EQ(repair.out, files[2] + ": block 3 repaired\n") << repair.err;
        EXPECT_TRUE(harness::same_bytes(read_file(files[2]), content["damaged"]));
    }

    // Root's gc --json of mnt on one core (its walk then takes one directory
    // at a time, in a known order), with act() run once as the walk opens
    // paced, which a fanotify permission event holds meanwhile.
    struct paced_run {
        std::string skipped; // why it could not run (no permission events)
        bool ended = false, acted = false;
        int status = -1;
        std::string out, err;
    };
    paced_run paced_gc(const std::string &mnt, const std::string &paced,
                       const std::function<bool()> &act) {
        paced_run run;
        int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (watch < 0 || fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR,
                                       AT_FDCWD, paced.c_str()) != 0) {
            if (watch >= 0) close(watch);
            run.skipped = "no fanotify permission events here";
            return run;
        }
        std::string out_file = root + "/gc.out", err_file = root + "/gc.err";
        pid_t gc = fork();
        if (gc == 0) {
            cpu_set_t all, one;
            CPU_ZERO(&one);
            if (sched_getaffinity(0, sizeof all, &all) == 0)
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &all)) {
                        CPU_SET(cpu, &one);
                        break;
                    }
            sched_setaffinity(0, sizeof one, &one);
            int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            setenv("VARNOSTIL_HOME", home.c_str(), 1);
            unsetenv("LD_PRELOAD");
            std::string command = command_path();
            execl(command.c_str(), command.c_str(), "gc", "--json", mnt.c_str(), nullptr);
            _exit(127);
        }
        int status = -1;
        for (int rounds = 0; gc > 0 && rounds < 3000; ++rounds) {
            struct pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buffer[4096];
                ssize_t got = read(watch, buffer, sizeof buffer);
                for (auto *e = reinterpret_cast<fanotify_event_metadata *>(buffer);
                     FAN_EVENT_OK(e, got); e = FAN_EVENT_NEXT(e, got)) {
                    if (!run.acted && e->pid == gc) run.acted = act();
                    struct fanotify_response allow{e->fd, FAN_ALLOW};
                    (void)!write(watch, &allow, sizeof allow);
                    close(e->fd);
                }
            }
            if (waitpid(gc, &status, WNOHANG) == gc) {
                run.ended = WIFEXITED(status);
                run.status = run.ended ? WEXITSTATUS(status) : -1;
                break;
            }
        }
        close(watch);
        run.out = read_file(out_file);
        run.err = read_file(err_file);
        return run;
    }

    static mode_t mode_of(const std::string &at) {
        struct stat st;
        return lstat(at.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
};

// Rows: A's file open to all in a directory closed to others made a meta file
// open to all, and a chmod 600 left an older displaced log open to all. A
// home file is never more readable than its file is by its path, and all of a
// file's home files narrow together.
TEST_F(multi_user, home_files_are_no_more_readable_than_the_file_by_its_path) {
    std::string a_home = user_dir(path("a"), victim, 0700);
    std::string closed = a_home + "/notes";
    write_file(closed, "SECRET " + std::string(bs - 7, 's'));
    ASSERT_EQ(chown(closed.c_str(), victim, victim), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0644), 0);
    // A read-only open (cp from it) makes the meta file.
    ASSERT_EQ(under_as(victim, {"cp", closed, a_home + "/copy"}).status, 0);
    std::string meta = harness::meta_path(home, closed);
    ASSERT_TRUE(exists(meta));
    EXPECT_EQ(mode_of(meta), 0600u);
    result peek = plain_as(attacker, {"head", "-c", "7", meta});
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(peek.out, "");

    // An open file gets a displaced log open to all; A closes the file.
    std::string a_open = user_dir(path("pub"), victim, 0755);
    std::string file = a_open + "/f";
    std::string content = pattern::bytes(12, 0, 8 * bs);
    write_file(file, content);
    ASSERT_EQ(chown(file.c_str(), victim, victim), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(under_as(victim, {"cat", file}).status, 0);
    harness::options change;
    change.input = "written after the store, behind the library: " + std::string(bs - 46, 'n');
    ASSERT_EQ(plain_as(victim, {"dd", "of=" + file, "bs=4096", "seek=3", "conv=notrunc",
                                "status=none"},
                       change)
                  .status,
              0);
    ASSERT_EQ(under_as(victim, {"cat", file}).status, 0); // taken for damage: kept, rebuilt
    std::string displaced = harness::meta_path(home, file) + ".displaced";
    ASSERT_TRUE(exists(displaced));
    EXPECT_EQ(mode_of(displaced), 0644u);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(under_as(victim, {"cat", file}).status, 0);
    EXPECT_EQ(mode_of(harness::meta_path(home, file)), 0600u);
    EXPECT_EQ(mode_of(displaced), 0600u);
    for (const std::string &name : {harness::meta_path(home, file), displaced}) {
        result r = plain_as(attacker, {"cat", name});
        EXPECT_NE(r.status, 0) << name;
        EXPECT_TRUE(r.out.empty()) << name << ": " << r.out.size() << " bytes read";
    }
}

// Row: B swaps a file of B's tree for a link to A's damaged file while root's
// accept -r works through the tree. Root holds off on its first file (its
// lock is held) until the swap is made.
TEST_F(multi_user, roots_accept_works_on_the_file_it_walked_never_on_a_link_put_there_since) {
    std::string a_dir = user_dir(path("a"), victim, 0755);
    std::string a_file = a_dir + "/precious";
    std::string a_content = user_file(a_file, victim, 3);
    // A's file takes damage behind the library: repairable, until someone
    // accepts the damage as content.
    damage(a_file, 2 * bs);
    std::string a_meta_before = read_file(harness::meta_path(home, a_file));

    std::string b_dir = user_dir(path("b"), attacker, 0755);
    write_file(b_dir + "/0first", pattern::bytes(9, 0, 4 * bs)); // root's, worked on first
    ASSERT_EQ(varnostil({"protect", b_dir + "/0first"}).status, 0);
    plant(b_dir + "/1mine", pattern::bytes(10, 0, 4 * bs), attacker, 0644);

    int held = harness::hold_meta_lock(home, b_dir + "/0first", F_WRLCK);
    ASSERT_GE(held, 0);
    std::vector<std::string> argv{command_path(), "accept", "-r", "-j1", "--json", b_dir};
    harness::options opt = in_work();
    opt.preload = false;
    opt.home = home;
    pid_t child = fork();
    if (child == 0) {
        close(held); // the lock stays with the test's description alone
        result r = harness::run(argv, opt);
        write_file(path("accept.out"), r.out);
        write_file(path("accept.err"), r.err);
        _exit(r.status);
    }
    // Root has walked the tree once its worker runs (the command and a fork
    // of it), and the worker waits for the first lock.
    ASSERT_TRUE(wait_for_grandchild(child)) << "no worker started";
    usleep(100 * 1000);
    ASSERT_EQ(unlink((b_dir + "/1mine").c_str()), 0);
    ASSERT_EQ(symlink(a_file.c_str(), (b_dir + "/1mine").c_str()), 0);
    close(held);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string out = read_file(path("accept.out")), err = read_file(path("accept.err"));

    EXPECT_EQ(WEXITSTATUS(status), 3) << out << err;
    auto lines = json_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out << err;
    EXPECT_EQ(lines[1]["path"], b_dir + "/1mine");
    EXPECT_EQ(lines[1]["error"], "Too many levels of symbolic links");
    // A's meta file is as A stored it: the damage is still found and repairable.
    EXPECT_EQ(read_file(harness::meta_path(home, a_file)), a_meta_before);
    result check = command_as(victim, {"check", a_file});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_EQ(command_as(victim, {"repair", a_file}).status, 1);
    EXPECT_EQ(read_file(a_file), a_content);
}

// Rows: B's `.lock.0` in the shared directory made root's walks skip every
// root-owned directory and everything below it in silence, and gc of a
// mount's root then took A's meta files for those of removed files.
TEST_F(multi_user, what_another_users_lock_entry_hides_is_reported_and_gc_removes_nothing) {
    mounted tree(root + "/mnt", "tmpfs", "size=16m,mode=0755");
    if (!tree.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string &mnt = tree.at;
    std::string a_dir = user_dir(mnt + "/a", victim);
    std::string a_content = user_file(a_dir + "/kept", victim, 4);
    user_file(a_dir + "/gone", victim, 5);
    std::string gone_meta = harness::meta_path(home, a_dir + "/gone");
    ASSERT_EQ(unlink((a_dir + "/gone").c_str()), 0);
    write_file(mnt + "/roots", pattern::bytes(6, 0, 3 * bs));
    ASSERT_EQ(varnostil({"protect", mnt + "/roots"}).status, 0);
    std::string roots_meta = harness::meta_path(home, mnt + "/roots");
    ASSERT_EQ(unlink((home + "/.lock.0").c_str()), 0);
    plant(home + "/.lock.0", "", attacker, 0600);
    auto metas_before = snapshot_dir(home);

    result scrub = varnostil({"scrub", mnt});
    EXPECT_EQ(scrub.status, 3) << scrub.out << scrub.err;
    EXPECT_NE(scrub.err.find(mnt + "/roots: left out: no usable lock file"), std::string::npos)
        << scrub.err;
    EXPECT_NE(scrub.out.find("scrubbed 1 file"), std::string::npos) << scrub.out; // A's

    result gc = varnostil({"gc", "--json", mnt});
    EXPECT_EQ(gc.status, 3) << gc.out << gc.err;
    auto lines = json_lines(gc.out);
    ASSERT_FALSE(lines.empty()) << gc.out;
    EXPECT_EQ(lines.front()["path"], mnt + "/roots");
    EXPECT_EQ(lines.front()["verdict"], "not-seen");
    EXPECT_EQ(lines.back()["removed_meta_files"], 0) << gc.out;
    EXPECT_EQ(snapshot_dir(home), metas_before);
    EXPECT_TRUE(exists(gone_meta));
    EXPECT_TRUE(exists(roots_meta));
    EXPECT_EQ(command_as(victim, {"check", a_dir + "/kept"}).status, 0);
}

// Row, again: B swapped a directory of B's on the way to A's directory for a
// link, and gc removed the meta files of A's files as gone. Made while the
// walk (one thread, so the order is known) waits on its open of a directory
// there, held by a fanotify permission event:
// - after the walk had listed the directory and before it went into A's one
//   below: the walk opened A's by its path, through the link, and listed an
//   empty directory in its place;
// - after the walk had seen A's files (the deepest directory is the last one
//   opened): gc took each walked file's identity by its path again, through
//   the link, and found none.
TEST_F(multi_user, a_directory_swapped_during_the_walk_hides_nothing_from_gc) {
    struct swap_case {
        const char *what;
        const char *paced; // the directory whose open the swap waits for
    } cases[] = {
        {"between the listing of a directory and the one below it", "sub/z"},
        {"after the walk, before gc looks at what it saw", "sub/a/deep"},
    };
    std::string elsewhere = user_dir(root + "/elsewhere", attacker);
    user_dir(elsewhere + "/a", attacker);
    int n = 0;
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.what);
        mounted tree(root + "/mnt" + std::to_string(n++), "tmpfs", "size=16m,mode=0755");
        if (!tree.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string &mnt = tree.at;
        std::string b_dir = user_dir(mnt + "/b", attacker);
        std::string sub = user_dir(b_dir + "/sub", attacker);
        std::string a_dir = user_dir(sub + "/a", victim);
        user_dir(a_dir + "/deep", victim);
        user_dir(sub + "/z", attacker);
        user_file(a_dir + "/kept", victim, 71);
        std::string a_meta = harness::meta_path(home, a_dir + "/kept");
        ASSERT_TRUE(exists(a_meta));

        std::string paced = b_dir + "/" + c.paced;
        // sub moved away within B's directory, and a link put in its place
        // to a directory elsewhere with an empty "a".
        paced_run gc = paced_gc(mnt, paced, [&] {
            return rename(sub.c_str(), (b_dir + "/moved").c_str()) == 0 &&
                   symlink(elsewhere.c_str(), sub.c_str()) == 0;
        });
        if (!gc.skipped.empty()) GTEST_SKIP() << gc.skipped;
        ASSERT_TRUE(gc.ended) << "gc did not end";
        ASSERT_TRUE(gc.acted) << "the walk never opened " << paced;
        const std::string &out = gc.out, &err = gc.err;
        EXPECT_TRUE(exists(a_meta)) << out << err;
        EXPECT_EQ(gc.status, 3) << out << err;
        EXPECT_NE(err.find("changed while it was walked"), std::string::npos) << err;
        auto lines = json_lines(out);
        ASSERT_FALSE(lines.empty()) << out;
        EXPECT_EQ(lines.back()["removed_meta_files"], 0) << out;
        EXPECT_EQ(command_as(victim, {"check", b_dir + "/moved/a/kept"}).status, 0);
    }
}

// Row: B moved what holds A's files (a directory of B's with A's inside, or
// A's file itself, both in B's tree) out of a directory the walk had not
// listed yet into one it had, while root's gc walked: neither listing showed
// them, and gc removed their meta files as those of files gone. Made while
// the walk (one thread) waits on its open of sub/z, held by a fanotify
// permission event: sub is listed then, sub/y (listed after z) not yet.
// Once the tree is quiet, gc removes what is really gone.
TEST_F(multi_user, what_moves_past_roots_walk_is_never_taken_for_gone_by_gc) {
    struct move_case {
        const char *what;
        const char *from; // below sub/y
        const char *to;   // below B's directory, listed already
        const char *kept; // A's file, below what moves
    } cases[] = {
        {"a directory of B's holding A's", "w", "w_moved", "a/kept"},
        {"A's file itself", "kept", "kept_moved", ""},
    };
    int n = 0;
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.what);
        mounted tree(root + "/moves" + std::to_string(n++), "tmpfs", "size=16m,mode=0755");
        if (!tree.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string &mnt = tree.at;
        std::string b_dir = user_dir(mnt + "/b", attacker);
        std::string sub = user_dir(b_dir + "/sub", attacker);
        std::string y = user_dir(sub + "/y", attacker);
        user_dir(sub + "/z", attacker);
        std::string from = y + "/" + c.from, kept = from;
        if (*c.kept != '\0') {
            user_dir(from, attacker);
            user_dir(from + "/a", victim);
            kept = from + "/" + c.kept;
        }
        std::string a_content = user_file(kept, victim, 81);
        std::string a_meta = harness::meta_path(home, kept);
        std::string a_dir = user_dir(mnt + "/a", victim);
        user_file(a_dir + "/gone", victim, 82);
        std::string gone_meta = harness::meta_path(home, a_dir + "/gone");
        ASSERT_EQ(unlink((a_dir + "/gone").c_str()), 0);
        ASSERT_TRUE(exists(a_meta));
        ASSERT_TRUE(exists(gone_meta));

        std::string paced = sub + "/z";
        // The move is B's: B may write both directories.
        std::string to = b_dir + "/" + c.to;
        paced_run gc = paced_gc(mnt, paced, [&] {
            return plain_as(attacker, {"mv", from, to}).status == 0 && exists(to);
        });
        if (!gc.skipped.empty()) GTEST_SKIP() << gc.skipped;
        ASSERT_TRUE(gc.ended) << "gc did not end";
        ASSERT_TRUE(gc.acted) << "the walk never opened " << paced;
        const std::string &out = gc.out, &err = gc.err;
        EXPECT_TRUE(exists(a_meta)) << out << err;
        EXPECT_TRUE(exists(gone_meta)) << "removed on a device not seen whole";
        EXPECT_EQ(gc.status, 3) << out << err;
        EXPECT_NE(err.find(b_dir + ": changed while it was walked"), std::string::npos) << err;
        auto lines = json_lines(out);
        ASSERT_FALSE(lines.empty()) << out;
        EXPECT_EQ(lines.front()["verdict"], "not-seen") << out;
        EXPECT_EQ(lines.back()["removed_meta_files"], 0) << out;
        std::string moved_kept = b_dir + "/" + c.to + (*c.kept ? std::string("/") + c.kept : "");
        EXPECT_EQ(command_as(victim, {"check", moved_kept}).status, 0);

        // Quiet now: what is gone goes, what moved stays.
        wait_until_quiet({mnt, b_dir, sub, y});
        result quiet = varnostil({"gc", "--json", mnt});
        EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
        EXPECT_EQ(json_lines(quiet.out).back()["removed_meta_files"], 1) << quiet.out;
        EXPECT_FALSE(exists(gone_meta));
        EXPECT_TRUE(exists(a_meta));
        EXPECT_EQ(read_file(moved_kept), a_content);
    }
}

// Row, again: the walk leaves the metadata directory out, and a shared one
// is open to B. B moved A's file (in B's tree) into it, or a directory of
// B's holding A's file, and root's gc of the file system's root took A's
// file for gone. What the directory holds is looked at too: a file there
// keeps its meta file, a directory there is not looked into and makes the
// device not seen whole.
TEST_F(multi_user, what_is_moved_into_the_metadata_directory_is_not_taken_for_gone) {
    struct hide_case {
        const char *what;
        const char *from; // below B's directory
        const char *kept; // A's file, below what moves
        int status;       // of root's gc
    } cases[] = {
        {"A's file", "kept", "", 0},
        {"a directory of B's holding A's file", "w", "/kept", 3},
    };
    int n = 0;
    for (const hide_case &c : cases) {
        SCOPED_TRACE(c.what);
        mounted tree(root + "/homefs" + std::to_string(n++), "tmpfs", "size=16m,mode=0755");
        if (!tree.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string &mnt = tree.at;
        std::string shared = mnt + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string b_dir = user_dir(mnt + "/b", attacker);
        std::string from = b_dir + "/" + c.from;
        if (*c.kept != '\0') user_dir(from, attacker);
        std::string kept = from + c.kept;
        std::string content = pattern::bytes(93, 0, 8 * bs);
        write_file(kept, content);
        ASSERT_EQ(chown(kept.c_str(), victim, victim), 0);
        ASSERT_EQ(command_as(victim, {"protect", "--home", shared, kept}).status, 0);
        std::string a_dir = user_dir(mnt + "/a", victim);
        write_file(a_dir + "/gone", pattern::bytes(94, 0, 2 * bs));
        ASSERT_EQ(chown((a_dir + "/gone").c_str(), victim, victim), 0);
        ASSERT_EQ(command_as(victim, {"protect", "--home", shared, a_dir + "/gone"}).status, 0);
        ASSERT_EQ(unlink((a_dir + "/gone").c_str()), 0);
        auto metas = snapshot_dir(shared);

        std::string hidden = shared + "/" + c.from;
        ASSERT_EQ(plain_as(attacker, {"mv", from, hidden}).status, 0);
        wait_until_quiet({mnt, b_dir, shared});
        result gc = varnostil({"gc", "--json", "--home", shared, mnt});
        EXPECT_EQ(gc.status, c.status) << gc.out << gc.err;
        auto lines = json_lines(gc.out);
        ASSERT_FALSE(lines.empty()) << gc.out;
        // Only the meta file of the file really gone, and only where the
        // directory was seen whole.
        EXPECT_EQ(lines.back()["removed_meta_files"], c.status == 0 ? 1 : 0) << gc.out;
        // (The sticky bit keeps B from taking A's file out again: root does.)
        ASSERT_EQ(rename(hidden.c_str(), from.c_str()), 0);
        result check = command_as(victim, {"check", "--home", shared, kept});
        EXPECT_EQ(check.out, kept + ": intact\n") << check.err;
        size_t left = 0;
        for (const auto &[name, bytes] : snapshot_dir(shared))
            left += metas.count(name);
        EXPECT_EQ(left + (c.status == 0 ? 1 : 0), metas.size());
    }
}

// Row: a file deeper than a path can name is never skipped in silence.
TEST_F(multi_user, a_file_beyond_the_longest_path_is_reported_not_skipped) {
    std::string deep = path("deep");
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string name(200, 'd');
    size_t length = deep.size();
    while (length < PATH_MAX + 200) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        length += name.size() + 1;
    }
    int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "data", 4), 4);
    close(file);
    close(fd);
    write_file(deep + "/near", "near");

    result check = varnostil({"check", "-r", "--json", deep});
    EXPECT_EQ(check.status, 3) << check.err;
    EXPECT_NE(check.err.find("File name too long"), std::string::npos) << check.err;
    bool said = false;
    for (const auto &j : json_lines(check.out))
        said = said || (j["verdict"] == "not-seen" && j["error"] == "File name too long");
    EXPECT_TRUE(said) << check.out;
}

// Row: names with a newline, an escape sequence and bytes that are not UTF-8
// cannot forge a line of text output, and JSON gives their bytes back.
TEST_F(multi_user, names_are_quoted_in_text_and_kept_whole_in_json) {
    std::string b_dir = user_dir(path("b"), attacker);
    struct row {
        std::string name;
        bool quoted;       // the whole path is quoted
        std::string shown; // as it shows after the directory's path and "/"
    };
    const row rows[] = {
        {"x\nforged: intact", true, "x'$'\\n''forged: intact'"},
        {"\x1b[2Jclear", true, "'$'\\033''[2Jclear'"},
        {std::string("bad\xff") + "name", true, "bad'$'\\377''name'"},
        {"it's plain", false, "it's plain"}, // nothing to fear: printed as it is
        {"caf\xc3\xa9", false, "caf\xc3\xa9"},
    };
    for (const row &r : rows)
        plant(b_dir + "/" + r.name, "content", attacker, 0644);

    result text = varnostil({"check", "-r", b_dir});
    EXPECT_EQ(text.status, 0) << text.err;
    for (const row &r : rows) {
        std::string line = (r.quoted ? "'" : "") + b_dir + "/" + r.shown + ": no metadata\n";
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    }
    // One line per file: no name made a line of its own.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 5) << text.out;

    result json = varnostil({"check", "-r", "--json", b_dir});
    std::set<std::string> names;
    for (const auto &j : json_lines(json.out)) {
        std::string p = j["path"];
        if (j.contains("path_bytes")) {
            std::string hex = j["path_bytes"], bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            p = bytes;
        }
        names.insert(p.substr(b_dir.size() + 1));
    }
    std::set<std::string> expected;
    for (const row &r : rows)
        expected.insert(r.name);
    EXPECT_EQ(names, expected);

    // B's own event log, which root's `events` reads, names a file with a
    // newline and an escape sequence in it.
    plant(home + "/.events." + std::to_string(attacker),
          "2026-12-31T20:45:01.123Z repaired pid=77 program=x\\x1b[2J block=3 "
          "file=/b/x\\x0a2026-12-31\\x2000:00:00\\x20\\x20/etc/passwd:\\x20block\\x209\\x20"
          "repaired\n",
          attacker, 0600);
    result events = varnostil({"events"});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 1) << events.out;
    EXPECT_EQ(events.out.find('\x1b'), std::string::npos) << events.out;
    EXPECT_NE(events.out.find("'/b/x'$'\\n''2026-12-31 00:00:00  /etc/passwd: block 9 repaired'"),
              std::string::npos)
        << events.out;
}

// A file system mounted for one test, unmounted after it.

// Row: a metadata directory without user attributes (ramfs), where a file of
// B's has the inode number of a root file elsewhere: root's meta file of its
// own secret file was applied to B's file, and root's repair wrote the secret
// block into it.
TEST_F(multi_user, without_owner_stamps_a_meta_file_counts_only_for_a_file_of_its_owner) {
    mounted bare(root + "/bare", "ramfs", "mode=1777");
    mounted roots(root + "/roots", "tmpfs", "size=4m,mode=0700");
    mounted theirs(root + "/theirs", "tmpfs", "size=4m,mode=0755");
    if (!bare.ok || !roots.ok || !theirs.ok) GTEST_SKIP() << "cannot mount ramfs and tmpfs here";
    ASSERT_EQ(chmod(bare.at.c_str(), 01777), 0);
    std::string b_file = theirs.at + "/f", secret_file = roots.at + "/secret";
    plant(b_file, std::string(8 * bs, '\0'), attacker, 0644);
    std::string secret = std::string(5 * bs, '\0') + "ROOT'S SECRET " + std::string(bs - 14, '!') +
                         std::string(2 * bs, '\0');
    plant(secret_file, secret, 0, 0600);
    if (inode_of(b_file) != inode_of(secret_file)) GTEST_SKIP() << "no equal inode numbers";
    harness::options opt;
    opt.home = bare.at;
    ASSERT_EQ(under({"cat", secret_file}, opt).status, 0);
    if (setxattr(bare.at.c_str(), "user.varnostil.probe", "x", 1, 0) == 0)
        GTEST_SKIP() << "this ramfs keeps user attributes";
    // Stored under a name of root's file system (see the next test).
    std::string plain = harness::meta_path(bare.at, secret_file);
    bool stored = false;
    for (const std::string &name : harness::list_dir(bare.at))
        stored = stored || ((bare.at + "/" + name).rfind(plain + "-", 0) == 0 &&
                            name.find('.') == std::string::npos);
    ASSERT_TRUE(stored);

    std::vector<std::string> argv{command_path(), "repair", b_file};
    opt.preload = false;
    result repair = harness::run(argv, opt);
    EXPECT_EQ(repair.out.find("repaired"), std::string::npos) << repair.out << repair.err;
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_EQ(read_file(b_file), std::string(8 * bs, '\0'));
    result peek = plain_as(attacker, {"cat", b_file});
    EXPECT_EQ(peek.out.find("SECRET"), std::string::npos);
    // Root's own file is still checked against its own meta file.
    EXPECT_EQ(harness::run({command_path(), "check", secret_file}, opt).status, 0);
}

// Row, second half: without user attributes in the metadata directory no
// meta file names its file system, and two files of one owner with equal
// inode numbers on two file systems shared one meta file: A's copy of a file,
// one block changed, was "repaired" back into the original on its first read.
// Each file keeps its meta file under a name of its own file system, and a
// meta file without a stamp at the inode's own name (an earlier build's) is
// applied to neither.
TEST_F(multi_user, without_stamps_equal_inode_numbers_on_two_file_systems_share_nothing) {
    mounted bare(root + "/bare", "ramfs", "mode=1777");
    mounted one(root + "/one", "tmpfs", "size=4m,mode=0755");
    mounted two(root + "/two", "tmpfs", "size=4m,mode=0755");
    if (!bare.ok || !one.ok || !two.ok) GTEST_SKIP() << "cannot mount ramfs and tmpfs here";
    ASSERT_EQ(chmod(bare.at.c_str(), 01777), 0);
    for (const std::string &at : {one.at, two.at})
        ASSERT_EQ(chown(at.c_str(), victim, victim), 0);
    std::string original = one.at + "/f", copy = two.at + "/f";
    std::string first = pattern::bytes(61, 0, 8 * bs), second = first;
    second.replace(5 * bs, bs, pattern::bytes(62, 5 * bs, bs));
    plant(original, first, victim, 0644);
    plant(copy, second, victim, 0644);
    if (inode_of(original) != inode_of(copy)) GTEST_SKIP() << "no equal inode numbers";
    if (setxattr(bare.at.c_str(), "user.varnostil.probe", "x", 1, 0) == 0)
        GTEST_SKIP() << "this ramfs keeps user attributes";
    // Named through a link (a link keeps no user attributes, whatever its
    // target does).
    std::string link = root + "/home_link";
    ASSERT_EQ(symlink(bare.at.c_str(), link.c_str()), 0);
    harness::options opt;
    opt.home = link;
    auto cat = [&](const std::string &file) { return under_as(victim, {"cat", file}, opt); };
    auto expect_served = [&](const std::string &file, const std::string &content) {
        result r = cat(file);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_TRUE(harness::same_bytes(r.out, content)) << file;
        EXPECT_TRUE(harness::same_bytes(read_file(file), content)) << file;
    };
    expect_served(original, first);
    expect_served(copy, second);
    expect_served(original, first);

    // What an earlier build left at the inode's own name, for the original.
    std::string plain = harness::meta_path(bare.at, original);
    ASSERT_FALSE(exists(plain)) << "stored at a name no file system owns";
    plant(plain, harness::expected_meta(original), victim, 0600);
    expect_served(copy, second);
    expect_served(original, first);

    // Each is still protected by its own meta file.
    for (const auto &[file, content] : {std::pair{original, first}, std::pair{copy, second}}) {
        damage(file, 2 * bs + 7);
        expect_served(file, content);
    }
}

// Row: two file systems, equal inode numbers: removing one file removed the
// other's displaced log (bytes a rebuild kept for its owner).
TEST_F(multi_user, a_displaced_log_goes_only_with_its_own_file) {
    mounted one(root + "/one", "tmpfs", "size=4m,mode=0755");
    mounted two(root + "/two", "tmpfs", "size=4m,mode=0755");
    if (!one.ok || !two.ok) GTEST_SKIP() << "cannot mount tmpfs here";
    for (const std::string &at : {one.at, two.at})
        ASSERT_EQ(chown(at.c_str(), victim, victim), 0);
    std::string kept = one.at + "/kept", other = two.at + "/other";
    std::string content = user_file(kept, victim, 13);
    user_file(other, victim, 14);
    if (inode_of(kept) != inode_of(other)) GTEST_SKIP() << "no equal inode numbers";
    harness::options change;
    change.input = std::string(bs, 'm');
    ASSERT_EQ(plain_as(victim, {"dd", "of=" + kept, "bs=4096", "seek=2", "conv=notrunc",
                                "status=none"},
                       change)
                  .status,
              0);
    ASSERT_EQ(under_as(victim, {"cat", kept}).status, 0);
    std::string displaced = harness::meta_path(home, kept) + ".displaced";
    ASSERT_TRUE(exists(displaced));
    std::string before = read_file(displaced);

    // unlink(2) itself, which the library sees (rm calls unlinkat).
    auto remove = [&](const std::string &at) {
        return under_as(victim, {"/usr/bin/python3", "-c", "import os, sys; os.unlink(sys.argv[1])", at});
    };
    ASSERT_EQ(remove(other).status, 0);
    ASSERT_FALSE(exists(harness::meta_path(home, other)));
    ASSERT_TRUE(exists(displaced));
    EXPECT_EQ(read_file(displaced), before);
    // And it goes with its own file.
    ASSERT_EQ(remove(kept).status, 0);
    EXPECT_FALSE(exists(displaced));
}

// Row: B's entry at the inode's own name, stamped for another file system,
// moved A's home files to the second name, where B's forged displaced log
// stood beside them. An entry of another user's decides no name.
TEST_F(multi_user, another_users_entry_never_chooses_the_name_of_a_files_home_files) {
    mounted elsewhere(root + "/elsewhere", "tmpfs", "size=4m,mode=0755");
    if (!elsewhere.ok) GTEST_SKIP() << "cannot mount tmpfs here";
    // A stamp of another file system's file: B's own, protected there.
    std::string b_file = elsewhere.at + "/b";
    user_file(b_file, attacker, 15);
    char stamp[512];
    ssize_t n = getxattr(harness::meta_path(home, b_file).c_str(), "user.varnostil.owner", stamp,
                         sizeof stamp);
    if (n <= 0) GTEST_SKIP() << "no user attributes in the metadata directory";

    std::string a_file = path("a");
    std::string a_content = pattern::bytes(16, 0, 8 * bs);
    plant(a_file, a_content, victim, 0644);
    std::string plain_name = harness::meta_path(home, a_file);
    plant(plain_name, std::string(bs + 16 * 8, 'X'), attacker, 0644);
    ASSERT_EQ(setxattr(plain_name.c_str(), "user.varnostil.owner", stamp, static_cast<size_t>(n), 0),
              0);
    plant(plain_name + ".displaced", "forged", attacker, 0644);
    auto before = snapshot_dir(home);

    result r = under_as(victim, {"cat", a_file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, a_content));
    // Nothing was made under a second name: the name is the inode's own,
    // where B's entry stands, so A's file goes unprotected and says so.
    for (const auto &[name, value] : snapshot_dir(home))
        EXPECT_TRUE(before.count(name) != 0 || name.rfind(".lock.", 0) == 0) << name;
    EXPECT_NE(r.err.find("may not replace"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(a_file), a_content);
}

// Item: a file whose inode name another file system's meta file holds, and
// that has no meta file under its own second names, was looked for under the
// names earlier builds gave (NAME-DEVICE) by reading the whole metadata
// directory and opening every such name, at every open. B filled the shared
// directory with names, 20,000 of that very form: each of A's reads of root's
// file read the whole listing and opened every one. What A pays is bounded
// now, whatever B plants (counted in system calls, under strace).
TEST_F(multi_user, names_planted_in_the_directory_do_not_set_what_an_open_costs) {
    if (system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace here";
    mounted one(root + "/search_a", "tmpfs", "size=4m,mode=0755"),
        two(root + "/search_b", "tmpfs", "size=4m,mode=0755");
    if (!one.ok || !two.ok) GTEST_SKIP() << "cannot mount tmpfs here";
    std::string held = one.at + "/f", file = two.at + "/f";
    write_file(held, pattern::bytes(91, 0, 4 * bs));
    std::string content = pattern::bytes(92, 0, 4 * bs);
    write_file(file, content);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    if (inode_of(held) != inode_of(file)) GTEST_SKIP() << "no equal inode numbers";
    ASSERT_EQ(under({"cat", held}).status, 0);
    std::string inode_name = harness::meta_path(home, held);
    ASSERT_TRUE(exists(inode_name));
    char owner[256];
    if (getxattr(inode_name.c_str(), "user.varnostil.owner", owner, sizeof owner) <= 0)
        GTEST_SKIP() << "no user attributes in the metadata directory";
    std::string prefix = inode_name.substr(inode_name.rfind('/') + 1) + "-";
    ASSERT_EQ(prefix.size(), 17u);

    // A's reads of root's file: A stores nothing for it, so every open looks.
    auto traced_read = [&](const char *why) {
        SCOPED_TRACE(why);
        std::string log = root + "/strace.log";
        result r = under({"strace", "-f", "-qq", "-e", "trace=getdents64,openat", "-o", log,
                          "setpriv", "--reuid=" + std::to_string(victim),
                          "--regid=" + std::to_string(victim), "--clear-groups", "cat", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(harness::same_bytes(r.out, content));
        std::string text = read_file(log);
        size_t listings = 0, asked = 0;
        for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            listings += line.find("getdents64(") != std::string::npos;
            asked += line.find("openat(") != std::string::npos &&
                     line.find(home + "/" + prefix) != std::string::npos;
        }
        return std::pair<size_t, size_t>{listings, asked};
    };
    auto [listings_before, asked_before] = traced_read("nothing planted");
    for (unsigned i = 1; i <= 20000; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s%016x", prefix.c_str(), i);
        int fd = open((home + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, attacker, attacker), 0);
        close(fd);
    }
    auto [listings, asked] = traced_read("20,000 names planted");
    // A few searches an open, each bounded: not the 300 listings and 20,000
    // opens of a search through everything B planted.
    EXPECT_LE(listings, listings_before + 8) << "the listing was read past its bound";
    EXPECT_LE(asked, asked_before + 32) << "planted names were opened past the bound";
}

// Rows: home files larger than the library ever writes for a file. B made the
// meta file of B's own public file sparse and huge, and A's cat of the file
// ran out of memory; a 16 MiB intent log made every reader pay to read it;
// root's protect of a file past the library's bound made a table for it.
TEST_F(multi_user, home_files_larger_than_the_library_writes_cost_nobody_anything) {
    std::string b_dir = user_dir(path("b"), attacker);
    std::string b_file = b_dir + "/public";
    std::string content = user_file(b_file, attacker, 17);
    std::string meta = harness::meta_path(home, b_file);
    ASSERT_EQ(truncate(meta.c_str(), static_cast<off_t>(bs + 16 * (size_t{1} << 26))), 0);
    long long meta_changed = harness::mtime_ns(meta);
    off_t meta_size = harness::file_size(meta);
    // A reads B's file with half a gigabyte of address space: a table of the
    // meta file's slot count would not fit.
    result r = under_as(victim, {"prlimit", "--as=536870912", "cat", b_file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::mtime_ns(meta), meta_changed);
    EXPECT_EQ(harness::file_size(meta), meta_size);
    result check = command_as(attacker, {"check", b_file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // An intent log of 16 MiB on B's file: A's read is served as it is,
    // and the log is not A's to touch.
    ASSERT_EQ(unlink(meta.c_str()), 0);
    ASSERT_EQ(command_as(attacker, {"protect", b_file}).status, 0);
    std::string intent = meta + ".intent";
    plant(intent, "", attacker, 0644);
    ASSERT_EQ(truncate(intent.c_str(), off_t{16} << 20), 0);
    r = under_as(victim, {"cat", b_file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content));
    EXPECT_EQ(harness::file_size(intent), off_t{16} << 20);

    // A sparse file of more blocks than the library protects: protect leaves
    // it alone, as the library does, with a word.
    std::string huge = path("huge");
    write_file(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(((int64_t{1} << 27) + 1) * 4096)), 0);
    std::vector<std::string> argv{"prlimit", "--as=1073741824", command_path(), "protect", huge};
    harness::options opt = in_work();
    opt.preload = false;
    opt.home = home;
    result p = harness::run(argv, opt);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("too large to protect"), std::string::npos) << p.out;
    EXPECT_FALSE(exists(harness::meta_path(home, huge)));
}

// Row: B held the locks of B's own files, and root's check, scrub and repair
// of them each waited a minute. Root skips them at once and says they are busy
// (a wait would fail this test: its commands end after 60 s).
TEST_F(multi_user, a_lock_another_user_holds_makes_roots_work_on_their_file_busy_at_once) {
    std::string b_dir = user_dir(path("b"), attacker);
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(b_dir + "/f" + std::to_string(i));
        user_file(files.back(), attacker, static_cast<unsigned>(20 + i));
    }
    // B's process holds every one of the locks.
    lock_holder holder(attacker, home, files);
    ASSERT_TRUE(holder.holds()) << "B could not take its locks";
    auto before = snapshot_dir(home);

    result check = varnostil({"check", files[0]});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, files[0] + ": busy (a process is writing it)\n");
    result scrub = varnostil({"scrub", "-j1", "--json", b_dir});
    EXPECT_EQ(scrub.status, 0) << scrub.err;
    auto lines = json_lines(scrub.out);
    ASSERT_EQ(lines.size(), 4u) << scrub.out;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i]["verdict"], "busy") << lines[i];
    damage(files[1], 0);
    std::string damaged = read_file(files[1]);
    result repair = varnostil({"repair", files[1]});
    EXPECT_NE(repair.out.find("busy"), std::string::npos) << repair.out;
    EXPECT_EQ(read_file(files[1]), damaged);
    EXPECT_EQ(snapshot_dir(home), before);
}

// Row: B held the locks of B's own files, and a program of root's reading and
// writing one of them waited a minute at each lock it needed (3 min 21 s).
// Root's programs finish at once, with the right content: a file found in step
// is read through its checks, one whose meta file is missing is served as it
// is with nothing stored, damage is refused and left for B's own repair, and a
// write is made with the meta file removed first, so that no meta file of B's
// takes it for damage. Nothing of what B holds reaches root's output.
TEST_F(multi_user, a_lock_another_user_holds_costs_roots_programs_on_their_file_nothing) {
    // Held exclusive, root's every lock is busy; held shared (as while B names
    // blocks), root names its writes and only its check and store are busy.
    for (short type : {F_WRLCK, F_RDLCK})
        held_lock_case(type);
}

// Row: the README's recipe put a forged displaced log's bytes into A's
// file. `restore` puts back only what A's own log kept for exactly this
// file, and only onto a file found intact.
TEST_F(multi_user, restore_puts_back_only_what_the_owners_log_kept_for_this_file) {
    std::string a_dir = user_dir(path("a"), victim);
    std::string file = a_dir + "/f";
    std::string content = user_file(file, victim, 30);
    const std::string words = "A's change, made where the library did not see it";
    std::string mine = words + std::string(bs - words.size(), 'a');
    harness::options change;
    change.input = mine;
    ASSERT_EQ(plain_as(victim, {"dd", "of=" + file, "bs=4096", "seek=4", "conv=notrunc",
                                "status=none"},
                       change)
                  .status,
              0);
    ASSERT_EQ(under_as(victim, {"cat", file}).status, 0); // taken for damage and rebuilt
    ASSERT_EQ(read_file(file), content);
    std::string record = harness::meta_path(home, file) + ".displaced";
    std::string kept = read_file(record);

    result list = command_as(victim, {"restore", file});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(file + ": entry 0: block 4, replaced "), std::string::npos) << list.out;

    // Damage elsewhere: nothing is written.
    damage(file, 6 * bs);
    std::string damaged = read_file(file);
    result refused = command_as(victim, {"restore", file, "0"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("repairable; check or repair it first"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(file), damaged);
    ASSERT_EQ(command_as(victim, {"repair", file}).status, 1);

    // A log that is not the owner's, or names another file: never used.
    struct row {
        const char *what;
        uid_t owner;
        std::string content;
        const char *said;
    };
    std::string other_file = kept;
    size_t at = other_file.find("\nfile ");
    other_file.replace(at + 6, other_file.find(':', at) - at - 6, "999999");
    const row rows[] = {
        {"B's forgery", attacker, std::string(2 * bs, 'B'), "not the file's owner's"},
        {"another file's", victim, other_file, "kept for another file"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(unlink(record.c_str()), 0);
        plant(record, r.content, r.owner, 0644);
        result forged = command_as(victim, {"restore", file, "0"});
        EXPECT_EQ(forged.status, 3) << r.what;
        EXPECT_NE(forged.err.find(r.said), std::string::npos) << r.what << ": " << forged.err;
        EXPECT_EQ(read_file(file), content) << r.what;
    }

    ASSERT_EQ(unlink(record.c_str()), 0);
    plant(record, kept, victim, 0644);
    result put = command_as(victim, {"restore", file, "0"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, file + ": block 4 put back from entry 0 (intact)\n");
    std::string now = content;
    now.replace(4 * bs, bs, mine);
    EXPECT_TRUE(harness::same_bytes(read_file(file), now));
    EXPECT_EQ(command_as(victim, {"check", file}).status, 0);
}

// Row: a file named as a temporary file of an intent log but without its
// pid ended root's status and gc with a fault.
TEST_F(multi_user, names_planted_in_the_directory_are_counted_not_faulted_on) {
    for (const char *name : {"0000000000000000.intent.tmp", "00000000000a1b2c-0000000000000803.intent.tmp",
                             "0000000000000000.intent..tmp"})
        plant(home + "/" + name, "", attacker, 0644);
    result status = varnostil({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.signal, 0);
    EXPECT_NE(status.out.find("other files:        3"), std::string::npos) << status.out;
    wait_until_quiet({work});
    result gc = varnostil({"gc", "-n", work});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_EQ(varnostil({"gc", work}).signal, 0);
    EXPECT_TRUE(exists(home + "/0000000000000000.intent.tmp"));
}

} // namespace
} // namespace command_test
