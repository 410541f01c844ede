/*
 * Runs the varnostil command and scripted hosts as child processes and records what they leave on
 * disk, so that tests can compare it. Writers are steered through small files: a host creates a
 * signal file once its write is made, then waits until the test creates the matching go file. The
 * single-machine writer is held between two calls, which share its process id and go file. The
 * two-machine scenario keeps its own copy of the expected bytes and updates it after each write,
 * so that every read is compared with the file as it should be then.
 */
#include "command_support.h"

#include <ctime>
#include <future>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../hosts/pattern.h"

namespace command_test {

std::string command_path() {
    return VARNOSTIL_COMMAND;
}

// Entries are keyed by name, so the order readdir returns them in does not matter. Subdirectories
// are described but not entered, and a directory that cannot be opened gives an empty map.
std::map<std::string, std::string> snapshot_dir(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        // lstat describes a symbolic link itself, so its target is neither followed nor read
        // below.
        struct stat st;
        lstat(path.c_str(), &st);
        // The inode number makes a file replaced by another with the same bytes show as a change.
        std::string value = "mode=" + std::to_string(st.st_mode) +
                            " size=" + std::to_string(st.st_size) +
                            " ino=" + std::to_string(st.st_ino) + "\n";
        if (S_ISREG(st.st_mode)) value += harness::read_file(path);
        char names[4096];
        ssize_t n = llistxattr(path.c_str(), names, sizeof names);
        // The list holds names each ended by a zero byte, so a step is the name's length plus one;
        // a failed listing returns -1 and the loop does not run.
        for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
            char attr[512];
            ssize_t m = lgetxattr(path.c_str(), names + i, attr, sizeof attr);
            value += std::string("\nxattr ") + (names + i) + "=" +
                     std::string(attr, m > 0 ? static_cast<size_t>(m) : 0);
        }
        out[name] = value;
    }
    closedir(d);
    return out;
}

// Polls about once a millisecond and gives up silently after 5000 tries, so a return does not
// prove the directories quiet.
void wait_until_quiet(const std::vector<std::string> &dirs) {
    for (int tries = 0; tries < 5000; ++tries) {
        struct timespec now;
        // The coarse clock can lag the precise one by a tick; a finer clock here could run ahead
        // of the stamps it is compared with.
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        bool quiet = true;
        for (const std::string &d : dirs) {
            struct stat st;
            // A directory that does not exist has no change to wait for and counts as quiet.
            if (lstat(d.c_str(), &st) != 0) continue;
            // Past it by more than a stamp's cut-off digits could hide.
            long long since = (now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL +
                              (now.tv_nsec - st.st_ctim.tv_nsec);
            // More than 10 ms must have passed. With now at 5 s + 2,000,000 ns and a change at 4 s
            // + 995,000,000 ns, since is 1,000,000,000 - 993,000,000 = 7,000,000, so the wait goes
            // on.
            quiet = quiet && since > 10000000;
        }
        if (quiet) return;
        usleep(1000);
    }
}

// Empty lines are skipped; a line that is not JSON makes parse throw, which fails the calling
// test.
std::vector<nlohmann::json> json_lines(const std::string &output) {
    std::vector<nlohmann::json> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

harness::result command_test::varnostil(const std::vector<std::string> &args,
                                        harness::options opt) {
    std::vector<std::string> argv{command_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Set after the caller's options arrive, so no caller can run the command under the library; a
    // home the caller chose is kept.
    opt.preload = false;
    if (!opt.home) opt.home = home;
    return harness::run(argv, opt);
}

void command_test::write_protected(const std::string &name, size_t size, unsigned seed) {
    // Written plainly and protected by the command: the metadata fits the
    // file on every file system (one that trims its allocation after a host's
    // close would leave a host's meta file of another length).
    harness::write_file(path(name), harness::random_bytes(size, seed));
    harness::result r = varnostil({"protect", path(name)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(meta_in_step(name));
}

void command_test::start_live_writer(const std::string &name) {
    std::string ready = path(name + ".ready");
    go_ = path(name + ".go");
    writer_ = fork();
    if (writer_ == 0) {
        setenv("VARNOSTIL_HOME", home.c_str(), 1);
        setenv("LD_PRELOAD", harness::library().c_str(), 1);
        std::string host = harness::host("scripted");
        execl(host.c_str(), host.c_str(), ("open:1:" + path(name)).c_str(), "write:1:0:4096:77",
              ("signal:" + ready).c_str(), ("await:" + go_).c_str(), "close:1", nullptr);
        // Reached only when execl fails: the child must leave here, or it would go on running the
        // test as a second copy.
        _exit(127);
    }
    // Waits up to about 30 seconds, 3000 steps of 10 ms.
    for (int i = 0; i < 3000 && !harness::exists(ready); ++i)
        usleep(10000);
    ASSERT_TRUE(harness::exists(ready)) << "the writer did not start";
}

// Does nothing without a running writer, so a second call is harmless. The go file must exist
// before waitpid, since the writer ends only after seeing it.
void command_test::release_live_writer() {
    if (writer_ < 0) return;
    harness::write_file(go_, "");
    int status = 0;
    waitpid(writer_, &status, 0);
    writer_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string command_test::own_pid_namespace_refused() {
    harness::options opt;
    opt.preload = false;
    harness::result r = harness::run({"unshare", "--pid", "--fork", "true"}, opt);
    return r.status == 0 ? "" : "unshare --pid is refused here: " + r.err;
}

void command_test::writer_on_another_machine(const two_machines &views) {
    constexpr size_t bs = 4096;
    std::string content = harness::read_file(views.behind);
    ASSERT_EQ(content.size(), 128 * bs);
    // Mirrors a write of the script into the expected bytes; block and seed must match the
    // script's, as block 5 at offset 20480 with seed 7.
    auto wrote = [&](size_t block, uint64_t seed) {
        content.replace(block * bs, bs, pattern::bytes(seed, block * bs, bs));
    };
    auto await = [](const std::string &name) {
        for (int i = 0; i < 3000 && !harness::exists(name); ++i)
            usleep(10000);
        return harness::exists(name);
    };
    std::string signals = path("writer.");
    std::vector<std::string> argv{"unshare", "--pid", "--fork", "--kill-child",
                                  harness::host("scripted"),
                                  "open:a:" + views.writer_path,
                                  "write:a:" + std::to_string(5 * bs) + ":4096:7",
                                  "signal:" + signals + "1",
                                  "await:" + signals + "go1",
                                  "write:a:" + std::to_string(6 * bs) + ":4096:8",
                                  "signal:" + signals + "2",
                                  "await:" + signals + "go2",
                                  "write:a:" + std::to_string(7 * bs) + ":4096:9",
                                  "_exit"};
    harness::options writer_options = views.writer;
    // under returns only when the writer has ended, so it runs on a thread of its own while the
    // test goes on here.
    auto writer = std::async(std::launch::async,
                             [this, argv, writer_options] { return under(argv, writer_options); });
    // Creates both go files, so the writer gets past either wait, wherever it stands. Call it once
    // only: get empties the future.
    auto finish = [&] {
        harness::write_file(signals + "go1", "");
        harness::write_file(signals + "go2", "");
        return writer.get();
    };
    if (!await(signals + "1")) {
        // Without this release, leaving the function would hang, as the future's destructor waits
        // for the writer.
        harness::result w = finish();
        FAIL() << "the writer did not start: " << w.err;
    }
    wrote(5, 7);

    // The writer is at work: the reader is served its bytes, and the command
    // leaves the file to it.
    harness::options command_options;
    command_options.home = views.reader.home;
    harness::result r = under({"cat", views.reader_path}, views.reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content)) << "the reader was not served the write";
    harness::result c = varnostil({"check", views.reader_path}, command_options);
    EXPECT_NE(c.out.find("busy"), std::string::npos) << c.out << c.err;
    harness::result s = varnostil({"scrub", views.reader_path}, command_options);
    EXPECT_NE(s.out.find("busy"), std::string::npos) << s.out << s.err;
    EXPECT_TRUE(harness::same_bytes(harness::read_file(views.behind), content));

    // It goes on writing in the blocks it has named already.
    harness::write_file(signals + "go1", "");
    EXPECT_TRUE(await(signals + "2")) << "the writer did not go on";
    wrote(6, 8);
    r = under({"cat", views.reader_path}, views.reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content)) << "the reader was not served the write";
    EXPECT_TRUE(harness::same_bytes(harness::read_file(views.behind), content))
        << "the writer's write was repaired back";

    // It ends without storing.
    harness::result w = finish();
    EXPECT_EQ(w.status, 0) << w.err;
    wrote(7, 9);
    r = under({"cat", views.reader_path}, views.reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content)) << "the ended writer's blocks were not taken";
    // Block 100 is none the writer touched, so nothing explains its change. The read above must
    // come first: it takes blocks 5 to 7 as written, leaving one differing block, the most the
    // parity can rebuild.
    damage(views.behind, 100 * bs + 17);
    r = under({"cat", views.reader_path}, views.reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content)) << "damaged bytes were served";
    // Looks at the file itself, since correct bytes served to the reader would not show that the
    // repair reached it.
    EXPECT_TRUE(harness::same_bytes(harness::read_file(views.behind), content)) << "not repaired";
    c = varnostil({"check", views.reader_path}, command_options);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
}

} // namespace command_test
