// scrub over a tree: files worked on in parallel yet listed in order, the
// exit status of the worst file, and --repair mending only what is proven.
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::read_file;

// Runs "scrub -v -j1 tree" while the first file's meta lock is held: once
// the walk is done and the one worker waits for that lock, change() alters
// the tree behind it; then the lock is let go. The scrub's exit status
// (100: it did not exit) and its output.
struct held_scrub {
    int status = 0;
    std::string out;
};
// home: the metadata directory; first and output: whole paths; opt: run in
// the work directory.
held_scrub scrub_behind_a_held_lock(const std::string &home, const std::string &first,
                                    harness::options opt, const std::string &output,
                                    const std::function<void()> &change) {
    held_scrub got;
    int held = harness::hold_meta_lock(home, first, F_WRLCK);
    EXPECT_GE(held, 0);
    if (held < 0) return got;
    opt.preload = false;
    opt.home = home;
    opt.timeout_seconds = 30;
    std::vector<std::string> argv{command_path(), "scrub", "-v", "-j1", "tree"};
    pid_t child = fork();
    if (child == 0) {
        close(held);
        harness::result r = harness::run(argv, opt);
        harness::write_file(output, r.out);
        _exit(r.exited() ? r.status : 100);
    }
    usleep(500 * 1000); // walked; the worker waits for the first file's lock
    change();
    close(held);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    got.status = WEXITSTATUS(status);
    got.out = read_file(output);
    return got;
}

TEST_F(command_test, scrub_lists_every_file_in_order_and_repairs_only_what_is_proven) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/sub").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 120; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%s/f%03d", i % 3 == 0 ? "tree/sub" : "tree", i);
        names.push_back(name);
        // The tail length is i: tree/f001 has 4096 * 2 + 1 = 8193 bytes, two whole blocks and a
        // tail of one byte. Only f000 ends on a block boundary.
        write_protected(name, 4096 * (1 + i % 5) + i, static_cast<unsigned>(i));
        if (HasFatalFailure()) return;
    }
    std::sort(names.begin(), names.end()); // the walk's order: "tree/f..." before "tree/sub/..."
    const std::string repairable = "tree/f001", beyond = "tree/f002";
    // Read before the damage, since repair must bring these bytes back; beyond_bytes is read after
    // its damage, since repair must leave that file just as it finds it.
    std::string original = read_file(path(repairable));
    damage(repairable, 4096 + 5);
    damage(beyond, 0);
    damage(beyond, 4096);
    std::string beyond_bytes = read_file(path(beyond));

    auto listed = varnostil({"scrub", "-v", "-j", "4", "tree"}, in_work());
    // One file beyond repair sets the status to 2, over the 1 that a repairable file gives.
    EXPECT_EQ(listed.status, 2) << listed.err;
    std::vector<std::string> lines;
    for (size_t at = 0, next; (next = listed.out.find('\n', at)) != std::string::npos;
         at = next + 1)
        lines.push_back(listed.out.substr(at, next - at));
    // One line for each file and one for the summary. It must be an ASSERT, as the loop below
    // indexes lines by file.
    ASSERT_EQ(lines.size(), names.size() + 1) << listed.out;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), names[i]) << i;
    EXPECT_NE(lines.back().find("118 intact"), std::string::npos) << lines.back();

    // Without -v only the files that need attention, then the summary.
    auto quiet = varnostil({"scrub", "tree"}, in_work());
    std::string trouble = repairable + ": block 1 damaged, repairable\n" + beyond +
                          ": damaged beyond repair (blocks 0, 1)\nscrubbed 120 files";
    EXPECT_EQ(quiet.out.substr(0, trouble.size()), trouble) << quiet.out;

    auto repair = varnostil({"scrub", "--repair", "--json", "tree"}, in_work());
    EXPECT_EQ(repair.status, 2);
    auto objects = json_lines(repair.out);
    ASSERT_EQ(objects.size(), names.size() + 1);
    auto counts = objects.back()["summary"]["counts"];
    EXPECT_EQ(counts["repaired"], 1) << counts;
    EXPECT_EQ(counts["damaged"], 1) << counts;
    // The repaired file is counted apart from the intact ones: 1 + 1 + 118 = 120.
    EXPECT_EQ(counts["intact"], 118) << counts;
    EXPECT_TRUE(harness::same_bytes(read_file(path(repairable)), original));
    EXPECT_TRUE(harness::same_bytes(read_file(path(beyond)), beyond_bytes));
    // tree/f002 is still damaged, so a later scrub still exits with 2.
    EXPECT_EQ(varnostil({"scrub", "tree"}, in_work()).status, 2);
}

// Directories are listed by several threads at once, yet the files come in
// one order: each directory's names sorted, a subdirectory's files in its
// place among them (files that sort after it come after all of its own).
TEST_F(command_test, scrub_walks_a_deep_tree_in_name_order) {
    std::vector<std::string> expected;
    std::function<void(const std::string &, int)> make = [&](const std::string &dir, int depth) {
        ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0);
        // "a" and "c" around the directory "b", "e" after "d".
        for (const char *name : {"a", "b", "c", "d", "e"}) {
            std::string at = dir + "/" + name;
            bool directory = (name[0] == 'b' || name[0] == 'd') && depth < 3;
            if (directory) {
                make(at, depth + 1);
                if (HasFatalFailure()) return;
            } else {
                harness::write_file(path(at), harness::random_bytes(100 + expected.size(), 9));
                expected.push_back(at);
            }
        }
    };
    make("tree", 0);
    if (HasFatalFailure()) return;
    ASSERT_EQ(varnostil({"protect", "-r", "tree"}, in_work()).status, 0);
    auto listed = varnostil({"scrub", "-v", "tree"}, in_work());
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names;
    for (size_t at = 0, next; (next = listed.out.find('\n', at)) != std::string::npos; at = next + 1) {
        std::string line = listed.out.substr(at, next - at);
        if (line.find(": intact") != std::string::npos) names.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(names, expected) << listed.out;
}

// The scrub reads ahead of its workers (a bounded number of files), but only
// what it walked: while the worker waits for the first file's lock, walked
// files beyond what it reads ahead are swapped for a FIFO (no writer: an open
// for reading that waited would never end) and a link to a protected file.
// The scrub still ends and reports both as the job finds them, and the
// link's target is never read through them.
TEST_F(command_test, scrub_reads_ahead_only_the_files_it_walked) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        snprintf(name, sizeof name, "tree/f%03d", i);
        names.push_back(name);
        harness::write_file(path(name), harness::random_bytes(4096 + i, static_cast<unsigned>(i)));
    }
    harness::write_file(path("target"), harness::random_bytes(3 * 4096, 7));
    ASSERT_EQ(varnostil({"protect", "-r", "tree", "target"}, in_work()).status, 0);
    const std::string fifo = names[380], link = names[390];
    held_scrub got = scrub_behind_a_held_lock(home, path(names[0]), in_work(), path("scrub.out"), [&] {
        EXPECT_EQ(unlink(path(fifo).c_str()), 0);
        EXPECT_EQ(mkfifo(path(fifo).c_str(), 0644), 0);
        EXPECT_EQ(unlink(path(link).c_str()), 0);
        EXPECT_EQ(symlink(path("target").c_str(), path(link).c_str()), 0);
    });
    const std::string &out = got.out;
    EXPECT_EQ(got.status, 3) << out;
    EXPECT_NE(out.find(names[0] + ": intact"), std::string::npos) << out;
    EXPECT_NE(out.find(names[399] + ": intact"), std::string::npos) << out;
    EXPECT_EQ(out.find(fifo + ": intact"), std::string::npos) << out;
    EXPECT_EQ(out.find(link + ": intact"), std::string::npos) << out;
}

// A worker opens the files it finds in one directory through that directory,
// the one walked: while it waits for the first file's lock, the directory is
// moved away and another put at its path, with the same names and every file
// damaged beyond repair. Each file is still judged in the walked directory,
// where the worker holds it open: never the impostor's.
TEST_F(command_test, scrub_opens_found_files_only_in_the_directory_it_walked) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%02d", i);
        names.push_back(name);
        write_protected("tree/" + names.back(), 2 * 4096, static_cast<unsigned>(i));
        write_protected("other/" + names.back(), 2 * 4096, 100 + static_cast<unsigned>(i));
        if (HasFatalFailure()) return;
        damage("other/" + names.back(), 0);
        damage("other/" + names.back(), 4096);
    }
    held_scrub got = scrub_behind_a_held_lock(home, path("tree/" + names[0]), in_work(),
                                              path("scrub.out"), [&] {
        EXPECT_EQ(rename(path("tree").c_str(), path("moved").c_str()), 0);
        EXPECT_EQ(rename(path("other").c_str(), path("tree").c_str()), 0);
    });
    const std::string &out = got.out;
    EXPECT_EQ(got.status, 0) << out;
    EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
    for (const std::string &name : names)
        EXPECT_NE(out.find("tree/" + name + ": intact"), std::string::npos) << name << "\n" << out;
}

// A volume too large for one machine is scrubbed in shares: each client is
// given a list of names (one a line, or NUL-ended as find -print0 writes them,
// on standard input or in a file), scrubs only those, and sums them up in its
// summary; the shares' JSON summaries add up to the whole.
TEST_F(command_test, scrub_of_a_list_of_names_covers_exactly_those) {
    ASSERT_EQ(mkdir(path("v").c_str(), 0755), 0);
    for (int i = 0; i < 6; ++i) {
        write_protected("v/f" + std::to_string(i), 3 * 4096 + i, 70 + static_cast<unsigned>(i));
        if (HasFatalFailure()) return;
    }
    damage("v/f4", 4096 + 1);
    harness::options newline = in_work();
    newline.input = "v/f0\nv/f1\n\nv/f2\n";
    auto first = varnostil({"scrub", "--json", "--files-from", "-"}, newline);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    harness::write_file(path("share2"), std::string("v/f3\0v/f4\0v/f5\0", 15));
    auto second = varnostil({"scrub", "--json", "-0", "--files-from", "share2"}, in_work());
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("v/f4"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("v/f0"), std::string::npos) << "a name outside the share";
    long files = 0;
    for (const auto *r : {&first, &second})
        for (const auto &line : json_lines(r->out))
            if (line.contains("summary")) files += line["summary"]["files"].get<long>();
    EXPECT_EQ(files, 6);

    auto nothing = varnostil({"scrub"}, in_work());
    EXPECT_EQ(nothing.status, 3);
    auto unreadable = varnostil({"scrub", "--files-from", "no-such-list"}, in_work());
    EXPECT_EQ(unreadable.status, 3);
    EXPECT_NE(unreadable.err.find("cannot read no-such-list"), std::string::npos) << unreadable.err;
}

} // namespace
} // namespace command_test
