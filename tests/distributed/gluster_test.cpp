// Two clients of one GlusterFS volume, the metadata directory on the volume:
// the acceptance cases of one machine, across the clients. A glusterd of the
// test's own (its own working directory), a one-brick volume on a local
// directory, mounted twice through FUSE; each mount has its own device number,
// no file system UUID and no birth times, so each file is named by the token
// the library keeps on it. Everything is stopped and removed at the end, also
// when a test fails. Needs root, FUSE and the GlusterFS server; skipped with a
// message where any of them is missing.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::options;
using harness::read_file;
using harness::result;

constexpr size_t bs = 4096;

result quiet(const std::vector<std::string> &argv, int timeout = 60) {
    options opt;
    opt.preload = false;
    opt.timeout_seconds = timeout;
    return harness::run(argv, opt);
}

// The volume and its two mounts, made once for the suite.
struct gluster_volume {
    std::string why_not; // non-empty: the suite is skipped, with this message
    std::string dir, work, brick, name, host;
    std::string mount[2];
    std::string pid_file;
    bool glusterd_started = false, volume_made = false;
    bool mounted[2] = {false, false};

    result cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"gluster", "--mode=script"});
        return quiet(args);
    }

    void start() {
        if (geteuid() != 0) return skip("not root");
        if (access("/dev/fuse", R_OK | W_OK) != 0) return skip("no /dev/fuse");
        if (quiet({"sh", "-c", "command -v glusterd && command -v glusterfs"}).status != 0)
            return skip("GlusterFS is not installed (glusterfs-server, glusterfs-client)");
        // One glusterd a machine: one that runs already is not ours to use.
        if (access("/var/run/glusterd.socket", F_OK) == 0 && cli({"volume", "list"}).status == 0)
            return skip("another glusterd runs here");
        char name_buffer[256] = {};
        gethostname(name_buffer, sizeof name_buffer - 1);
        host = name_buffer;
        char tmpl[] = "/var/tmp/vnid-gluster-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return skip("no scratch directory");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        work = dir + "/glusterd";
        brick = dir + "/brick";
        pid_file = dir + "/glusterd.pid";
        name = "vnid" + std::to_string(getpid());
        for (int c = 0; c < 2; ++c)
            mount[c] = dir + "/client" + std::to_string(c + 1);
        for (const std::string &d : {work, brick, mount[0], mount[1]})
            mkdir(d.c_str(), 0755);
        result g = quiet({"glusterd", "-p", pid_file, "--xlator-option",
                          "management.working-directory=" + work, "-l", dir + "/glusterd.log"});
        if (g.status != 0) return skip("glusterd does not start: " + g.err);
        glusterd_started = true;
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = cli({"volume", "list"}).status == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) return skip("glusterd does not answer");
        result v = cli({"volume", "create", name, host + ":" + brick, "force"});
        if (v.status != 0) return skip("no volume: " + v.out + v.err);
        volume_made = true;
        // The client-side caches of GlusterFS serve one client's old view of
        // files another client has changed (see the design notes): off, as
        // for any volume several clients share under the library.
        for (const char *cache : {"performance.quick-read", "performance.io-cache",
                                  "performance.read-ahead", "performance.stat-prefetch",
                                  "performance.open-behind", "performance.write-behind",
                                  "performance.readdir-ahead", "performance.nl-cache"})
            cli({"volume", "set", name, cache, "off"});
        v = cli({"volume", "start", name});
        if (v.status != 0) return skip("the volume does not start: " + v.out + v.err);
        for (int c = 0; c < 2; ++c) {
            // Mounted as several clients of one volume must be (see the design
            // notes): each looks names and attributes up afresh and drops its
            // cached pages at every open, or it goes on seeing a meta file
            // another client replaced, and bytes it overwrote, for a second.
            result m = quiet({"glusterfs", "--volfile-server=" + host, "--volfile-id=" + name,
                              "--fopen-keep-cache=off", "--entry-timeout=0",
                              "--attribute-timeout=0", "--negative-timeout=0",
                              "--pid-file=" + dir + "/client" + std::to_string(c + 1) + ".pid",
                              "--log-file=" + dir + "/client" + std::to_string(c + 1) + ".log",
                              mount[c]});
            if (m.status != 0) return skip("cannot mount the volume: " + m.err);
            mounted[c] = true;
        }
        // The mounts answer once their graph is up.
        for (int i = 0; i < 100; ++i) {
            struct stat a, b;
            if (stat(mount[0].c_str(), &a) == 0 && stat(mount[1].c_str(), &b) == 0 &&
                a.st_dev != b.st_dev && std::string(read_mount_type(mount[0])) == "fuse.glusterfs")
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        skip("the mounts do not come up");
    }

    static std::string read_mount_type(const std::string &point) {
        std::ifstream in("/proc/self/mounts");
        std::string source, where, type, rest;
        std::string found;
        while (in >> source >> where >> type && std::getline(in, rest))
            if (where == point) found = type;
        return found;
    }

    void skip(const std::string &why) {
        why_not = why;
        stop();
    }

    void stop() {
        for (int c = 0; c < 2; ++c) {
            if (!mounted[c]) continue;
            if (quiet({"umount", mount[c]}).status != 0) quiet({"umount", "-l", mount[c]});
            end_process(dir + "/client" + std::to_string(c + 1) + ".pid");
            mounted[c] = false;
        }
        if (volume_made) {
            cli({"volume", "stop", name, "force"});
            cli({"volume", "delete", name});
            volume_made = false;
        }
        if (glusterd_started) {
            end_process(pid_file);
            glusterd_started = false;
        }
        if (!dir.empty()) quiet({"rm", "-rf", dir});
        dir.clear();
    }

    // Ends the process whose id the file holds (ours), and waits for it.
    static void end_process(const std::string &pid_path) {
        std::ifstream in(pid_path);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 1) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
};

gluster_volume volume;

class gluster_clients : public command_test {
  protected:
    static void SetUpTestSuite() { volume.start(); }
    static void TearDownTestSuite() { volume.stop(); }

    void SetUp() override {
        command_test::SetUp();
        if (!volume.why_not.empty()) GTEST_SKIP() << "GlusterFS cannot run here: " << volume.why_not;
        // A directory of the test's own on the volume, with its metadata
        // directory in it.
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(mkdir(on(0, "").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home_on(0).c_str(), 0700), 0);
    }

    // NAME in the test's directory through client c (0 or 1), and in the brick.
    std::string on(int c, const std::string &name) const {
        return volume.mount[c] + "/" + name_ + (name.empty() ? "" : "/" + name);
    }
    std::string in_brick(const std::string &name) const {
        return volume.brick + "/" + name_ + "/" + name;
    }
    std::string home_on(int c) const { return on(c, "home"); }

    options client(int c, const std::string &input = "") const {
        options opt;
        opt.home = home_on(c);
        opt.cwd = on(c, "");
        opt.input = input;
        return opt;
    }
    result under_client(int c, const std::vector<std::string> &argv,
                        const std::string &input = "") {
        return under(argv, client(c, input));
    }
    result check_on(int c, const std::string &name) {
        options opt;
        opt.home = home_on(c);
        return varnostil({"check", on(c, name)}, opt);
    }
    std::vector<std::string> meta_files() const {
        std::vector<std::string> out;
        for (const auto &n : harness::list_dir(home_on(0)))
            if (n.find('.') == std::string::npos) out.push_back(n);
        return out;
    }
    // Writes content as F through client c under the library.
    void write_through(int c, const std::string &name, const std::string &content) {
        result w = under_client(c, {"dd", "of=" + name, "bs=4096", "status=none"}, content);
        ASSERT_EQ(w.status, 0) << w.err;
    }

    std::string name_;
};

// Damage made in the brick, behind every client, is repaired by whichever
// client reads the file, and check agrees through the other; damage beyond
// repair is refused through both, and nothing of it is served.
TEST_F(gluster_clients, damage_behind_every_client_is_repaired_or_refused_by_either) {
    std::string content = harness::random_bytes(40 * bs + 100, 51);
    write_through(0, "F", content);
    std::vector<std::string> metas = meta_files();
    ASSERT_EQ(metas.size(), 1u);
    char token[64];
    ASSERT_GT(getxattr(on(0, "F").c_str(), "user.varnostil.id", token, sizeof token), 0)
        << "the file carries no token";

    for (int reader : {1, 0}) {
        SCOPED_TRACE("read through client " + std::to_string(reader + 1));
        damage(in_brick("F"), (reader == 1 ? 5 : 17) * bs + 33);
        result c = check_on(1 - reader, "F");
        EXPECT_EQ(c.status, 1) << c.out << c.err;
        EXPECT_NE(c.out.find("damaged, repairable"), std::string::npos) << c.out;
        result r = under_client(reader, {"cat", "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(harness::same_bytes(r.out, content)) << "damaged bytes were served";
        EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), content)) << "not repaired";
        c = check_on(1 - reader, "F");
        EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
    EXPECT_EQ(meta_files(), metas) << "a client made a meta file of its own";

    // Two damaged blocks: refused through either client, the file left as it is.
    damage(in_brick("F"), 2 * bs);
    damage(in_brick("F"), 30 * bs + 7);
    std::string damaged = read_file(in_brick("F"));
    for (int c : {0, 1}) {
        result r = under_client(c, {"cat", "F"});
        EXPECT_NE(r.status, 0) << "client " << c + 1 << " served a file damaged beyond repair";
        EXPECT_LT(r.out.size(), 2 * bs + 1) << "bytes past the damage were served";
        result k = check_on(c, "F");
        EXPECT_EQ(k.status, 2) << k.out;
    }
    EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), damaged)) << "changed on a guess";
}

// Two shells on two clients append to one log a line at a time; every line
// stays, and once a process under the library has opened the log since (a
// shell's last append is stored by the next open, as on one machine), its
// metadata describes it.
TEST_F(gluster_clients, appends_from_two_shells_on_two_clients_keep_every_line) {
    std::string start = harness::random_bytes(4 * bs, 56);
    std::replace(start.begin(), start.end(), '\n', ' ');
    start.back() = '\n';
    write_through(0, "log", start);
    auto loop = [&](int c, const char *tag) {
        return std::async(std::launch::async, [this, c, tag] {
            std::string script =
                std::string("for i in $(seq 200); do echo \"") + tag + " $i\" >> log; done";
            return under_client(c, {"bash", "-c", script});
        });
    };
    auto a = loop(0, "a"), b = loop(1, "b");
    result ra = a.get(), rb = b.get();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    std::string log = read_file(in_brick("log"));
    for (const char *tag : {"a", "b"})
        for (int i = 1; i <= 200; ++i)
            EXPECT_NE(log.find(std::string(tag) + " " + std::to_string(i) + "\n"),
                      std::string::npos)
                << tag << " " << i << " is missing";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 401);
    result r = under_client(1, {"cat", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, log));
    for (int c : {0, 1}) {
        result k = check_on(c, "log");
        EXPECT_EQ(k.status, 0) << k.out << k.err;
        EXPECT_NE(k.out.find(": intact"), std::string::npos) << k.out;
    }
}

// A writer on one client killed with SIGKILL in the middle of its writes: the
// other client serves the file as the writes left it (never refused, never
// rolled back), and protects it from then on.
TEST_F(gluster_clients, a_writer_killed_on_one_client_leaves_the_other_a_served_file) {
    write_through(0, "F", harness::random_bytes(64 * bs, 52));
    options opt = client(0);
    opt.kill_after_us = 400000;
    // Rewrites the file block by block, without end, until it is killed.
    result k = under({"python3", "-c",
                      "import os\n"
                      "fd = os.open('F', os.O_WRONLY)\n"
                      "n = 0\n"
                      "while True:\n"
                      "    os.lseek(fd, (n % 64) * 4096, 0)\n"
                      "    os.write(fd, os.urandom(4096))\n"
                      "    n += 1\n"},
                     opt);
    ASSERT_EQ(k.signal, SIGKILL) << k.err;
    std::string left = read_file(in_brick("F"));
    result r = under_client(1, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, left));
    EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), left)) << "a write was undone";
    damage(in_brick("F"), 40 * bs + 9);
    r = under_client(0, {"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, left)) << "not repaired after the killed writer";
}

// Writes through one client, each read through the other right after its
// close, in both directions: the reader gets the new bytes, and nothing
// "repairs" them back to what the other client had seen before.
TEST_F(gluster_clients, a_write_through_one_client_is_never_repaired_back_by_the_other) {
    std::string content = harness::random_bytes(32 * bs, 53);
    write_through(0, "F", content);
    ASSERT_EQ(under_client(1, {"cat", "F"}).status, 0);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int writer = round % 2, reader = 1 - writer;
        std::string block = harness::random_bytes(bs, 60 + static_cast<unsigned>(round));
        int64_t at = (round * 5) % 32;
        result w = under_client(writer,
                                {"dd", "of=F", "bs=4096", "seek=" + std::to_string(at),
                                 "conv=notrunc", "status=none"},
                                block);
        ASSERT_EQ(w.status, 0) << w.err;
        content.replace(static_cast<size_t>(at) * bs, bs, block);
        result r = under_client(reader, {"cat", "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(harness::same_bytes(r.out, content)) << "the reader was not given the new bytes";
        EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), content))
            << "the write was repaired back";
    }
}

// A process on one client holds the file open across another client's write.
// What it reads afterwards is its client's affair (GlusterFS promises a fresh
// view at open, not to a descriptor already open), but neither it nor the next
// check on its client undoes the write. With the client caches on, that next
// check still saw the old bytes and rebuilt them over the other client's write.
TEST_F(gluster_clients, a_reader_held_open_across_another_clients_write_sees_it) {
    std::string content = harness::random_bytes(32 * bs, 53);
    write_through(0, "F", content);
    // The reader opens and reads the file, waits for "go", reads it again.
    auto reader = std::async(std::launch::async, [this] {
        return under_client(1, {"python3", "-c",
                                "import os, sys, time\n"
                                "def whole(fd):\n"
                                "    os.lseek(fd, 0, 0)\n"
                                "    out = b''\n"
                                "    while True:\n"
                                "        b = os.read(fd, 65536)\n"
                                "        if not b: return out\n"
                                "        out += b\n"
                                "fd = os.open('F', os.O_RDONLY)\n"
                                "whole(fd)\n"
                                "open('ready', 'w').close()\n"
                                "while not os.path.exists('go'): time.sleep(0.02)\n"
                                "sys.stdout.buffer.write(whole(fd))\n"});
    });
    for (int i = 0; i < 500 && !harness::exists(on(0, "ready")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(harness::exists(on(0, "ready")));
    std::string block = harness::random_bytes(bs, 54);
    result w = under_client(
        0, {"dd", "of=F", "bs=4096", "seek=7", "conv=notrunc", "status=none"}, block);
    ASSERT_EQ(w.status, 0) << w.err;
    content.replace(7 * bs, bs, block);
    harness::write_file(on(0, "go"), "");
    result r = reader.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), content));
    result again = under_client(1, {"cat", "F"});
    EXPECT_TRUE(harness::same_bytes(again.out, content));
    EXPECT_TRUE(harness::same_bytes(read_file(in_brick("F")), content))
        << "the write was repaired back";
}

// The meta lock taken through one client holds for the other: an open that
// must check the file waits for it (GlusterFS keeps POSIX and OFD locks on
// the server for all its clients).
TEST_F(gluster_clients, the_meta_lock_holds_across_clients) {
    std::string content = harness::random_bytes(8 * bs, 55);
    write_through(0, "F", content);
    damage(in_brick("F"), 3 * bs); // the check cannot be made without the lock
    int held = harness::hold_meta_lock(home_on(0), on(0, "F"), F_WRLCK);
    ASSERT_GE(held, 0);
    auto reader = std::async(std::launch::async, [this] { return under_client(1, {"cat", "F"}); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "client 2 checked the file while client 1 held its lock";
    close(held);
    result r = reader.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content));
}

// A writer on one client that the other client's machine cannot see (its
// process id names nothing there; here it runs in a process-id namespace of
// its own): the lock it holds on the volume tells the other client it is at
// work, so that client's reads, check and scrub neither drop its entries nor
// repair its later writes back; once it has ended, the other client takes its
// blocks as written and repairs damage after them.
TEST_F(gluster_clients, a_writer_on_another_machine_is_seen_through_its_lock) {
    std::string refused = own_pid_namespace_refused();
    if (!refused.empty()) GTEST_SKIP() << refused;
    write_through(0, "F", harness::random_bytes(128 * bs, 57));
    two_machines views{client(0), client(1), on(0, "F"), on(1, "F"), in_brick("F")};
    writer_on_another_machine(views);
}

// The command says in one line when the metadata directory is on a mount
// whose client caches are on: not for the suite's mounts (caches off, fresh
// lookups), but for a client mounted with the defaults, and for every client
// once a caching translator is turned on for the volume.
TEST_F(gluster_clients, the_command_says_when_the_metadata_directory_is_on_a_caching_mount) {
    const std::string caution = "client caches are on";
    options opt;
    opt.home = home_on(1);
    result s = varnostil({"status"}, opt);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err.find(caution), std::string::npos) << s.err;

    std::string third = volume.dir + "/client3";
    ASSERT_EQ(mkdir(third.c_str(), 0755), 0);
    result m = quiet({"glusterfs", "--volfile-server=" + volume.host,
                      "--volfile-id=" + volume.name, "--pid-file=" + volume.dir + "/client3.pid",
                      "--log-file=" + volume.dir + "/client3.log", third});
    ASSERT_EQ(m.status, 0) << m.err;
    struct stat st;
    for (int i = 0; i < 100 && stat((third + "/" + name_).c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opt.home = third + "/" + name_ + "/home";
    s = varnostil({"status"}, opt);
    EXPECT_NE(s.err.find(caution), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("--fopen-keep-cache=off"), std::string::npos) << s.err;
    EXPECT_EQ(std::count(s.err.begin(), s.err.end(), '\n'), 1) << s.err;
    if (quiet({"umount", third}).status != 0) quiet({"umount", "-l", third});
    gluster_volume::end_process(volume.dir + "/client3.pid");

    // A caching translator turned on for the volume reaches every client.
    ASSERT_EQ(volume.cli({"volume", "set", volume.name, "performance.quick-read", "on"}).status, 0);
    opt.home = home_on(1);
    bool said = false;
    for (int i = 0; i < 50 && !said; ++i) {
        s = varnostil({"status"}, opt);
        said = s.err.find("quick-read") != std::string::npos;
        if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    volume.cli({"volume", "set", volume.name, "performance.quick-read", "off"});
    EXPECT_TRUE(said) << s.err;
    EXPECT_NE(s.err.find(caution), std::string::npos) << s.err;
}

} // namespace
} // namespace command_test
