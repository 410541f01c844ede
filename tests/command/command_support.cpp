/*
 * Runs the command as a child process and turns what it printed and left on disk into values a
 * test can compare. Protected files are made by the command itself. A live writer is a forked
 * scripted host: it creates a ready file after its write, then waits for a go file before it
 * closes. start_live_writer therefore comes first, and release_live_writer creates the go file and
 * reaps the child.
 */
#include "command_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace command_test {

std::string command_path() {
    return VARNOSTIL_COMMAND;
}

std::map<std::string, std::string> snapshot_dir(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty map, the same as an empty directory.
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        lstat(path.c_str(), &st);
        // The inode number shows up a file that was replaced by another with the same bytes.
        std::string value = "mode=" + std::to_string(st.st_mode) +
                            " size=" + std::to_string(st.st_size) +
                            " ino=" + std::to_string(st.st_ino) + "\n";
        if (S_ISREG(st.st_mode)) value += harness::read_file(path);
        char names[4096];
        ssize_t n = llistxattr(path.c_str(), names, sizeof names);
        // The names lie back to back, each ended by a null byte, so the step is the length plus
        // one. When the listing fails, n is -1 and the loop does not run.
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
    // Set whatever the caller passed, so a test that wants the command under the library calls
    // harness::run itself. A home the caller set is kept, even an empty one.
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
        // Reached when execl fails. _exit leaves out the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    // 3000 waits of 10 ms give the writer about 30 seconds to start.
    for (int i = 0; i < 3000 && !harness::exists(ready); ++i)
        usleep(10000);
    ASSERT_TRUE(harness::exists(ready)) << "the writer did not start";
}

void command_test::release_live_writer() {
    // writer_ is -1 before a start and again after the wait, so an extra call does nothing.
    if (writer_ < 0) return;
    harness::write_file(go_, "");
    int status = 0;
    waitpid(writer_, &status, 0);
    writer_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace command_test
