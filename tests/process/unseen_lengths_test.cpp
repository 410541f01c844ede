// Lengths the library did not make: stdio appends of a shell, the large-file
// calls (open64, ftruncate64) of Python and of programs built for large files,
// a program run without the library. Damage never changes a length, so the
// new length is the file's new state: nothing is refused, nothing rebuilt,
// and damage the parity can still prove is still repaired.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "../hosts/pattern.h"
#include "shared_file.h"

using namespace harness;

namespace {

constexpr size_t bs = 4096;

class unseen_lengths : public shared_file_test {
  protected:
    // The file is served as it is, and the meta file describes it exactly.
    void expect_served(const std::string &name, const std::string &model) {
        EXPECT_TRUE(same_bytes(read_file(path(name)), model));
        auto r = under({"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, model));
        auto again = under({"dd", "if=/dev/zero", "of=" + name, "bs=1", "count=1",
                            "seek=" + std::to_string(model.size()), "conv=notrunc", "status=none"});
        EXPECT_EQ(again.status, 0) << "a later write was refused: " << again.err;
        EXPECT_TRUE(meta_in_step(name));
    }
};

// Programs whose opens or length changes the library does not see, run under
// it; each leaves the file as the same run without the library does.
TEST_F(unseen_lengths, programs_that_change_lengths_unseen) {
    const std::string python = "import os\n"
                               "fd = os.open('f', os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                               "os.write(fd, b'A' * 8192)\n"
                               "os.ftruncate(fd, 6000)\n"
                               "os.lseek(fd, 10000, 0)\n"
                               "os.write(fd, b'C')\n"
                               "os.ftruncate(fd, 3 * 4096 + 17)\n"
                               "os.close(fd)\n";
    const std::vector<std::vector<std::string>> programs = {
        {"bash", "-c", "echo one > f; echo two >> f"},
        {"dash", "-c", "echo one > f; echo two >> f"},
        {"bash", "-c", "for i in $(seq 300); do echo \"line $i\" >> f; done; : > f; echo x >> f"},
        {"dash", "-c", "seq 3000 > f; head -c 5000 f > g; cat g >> f; echo end >> f"},
        {"python3", "-c", python},
        {host("large_file_ops"), "f"},
    };
    for (const auto &argv : programs) {
        SCOPED_TRACE(argv.back());
        std::remove(path("f").c_str());
        std::remove(path("g").c_str());
        auto p = plain(argv);
        ASSERT_EQ(p.status, 0) << p.err;
        std::string model = read_file(path("f"));
        std::remove(path("f").c_str());
        std::remove(path("g").c_str());
        auto r = under(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, p.err);
        expect_served("f", model);
    }
}

// A length changed by a program run without the library, between two runs
// under it: grown and cut, across and within blocks. Such a length shows that
// a program changed the file, and nothing tells which blocks it rewrote (a
// database grows its file and rewrites a page in place): a block that then
// differs from its slot is kept as it is, never rebuilt from the parity (that
// would undo the program's write) and never refused. Without a length change,
// the same damage is repaired.
TEST_F(unseen_lengths, changed_between_runs) {
    const struct {
        size_t from, to;
    } cases[] = {{40000, 40100}, {40000, 10 * bs}, {3 * bs, 9 * bs + 5},
                 {0, 2 * bs},    {40000, 39000},   {10 * bs, 3 * bs},
                 {10 * bs, 100}, {5 * bs, 0},      {6 * bs, 6 * bs}};
    unsigned seed = 1;
    for (const auto &c : cases) {
        for (bool changed_block : {false, true}) {
            SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) +
                         (changed_block ? ", block 1 changed too" : ""));
            std::remove(meta_of("F").c_str());
            std::string model = random_bytes(c.from, seed++);
            write_file(path("F"), model);
            ASSERT_EQ(under({"cat", "F"}).status, 0);
            if (c.to > c.from) {
                options o;
                o.input = random_bytes(c.to - c.from, seed++);
                ASSERT_EQ(plain({"sh", "-c", "cat >> F"}, o).status, 0);
                model += o.input;
            } else if (c.to < c.from) {
                ASSERT_EQ(plain({"truncate", "-s", std::to_string(c.to), "F"}).status, 0);
                model.resize(c.to);
            }
            std::string original = model;
            if (changed_block && model.size() >= 2 * bs && c.from >= 2 * bs) {
                damage("F", bs + 7);
                model = read_file(path("F"));
            }
            auto r = under({"cat", "F"});
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.to == c.from) {
                EXPECT_TRUE(same_bytes(r.out, original)) << "same length: damage is repaired";
                EXPECT_TRUE(same_bytes(read_file(path("F")), original));
                model = original;
            } else {
                EXPECT_TRUE(same_bytes(r.out, model));
            }
            expect_served("F", model);
        }
    }
}

// A host holds the file open under the library while a program without it
// appends to the file or cuts it; the host's next reads and writes go by the
// new length and are never refused.
TEST_F(unseen_lengths, changed_during_a_record_s_life) {
    const size_t start = 4 * bs + 100;
    const struct {
        const char *what;
        std::vector<std::string> after; // the host's steps once the length moved
        size_t length;                  // the length the other program leaves
        size_t appended_seed;           // 0: cut with truncate(1), else appended
    } cases[] = {
        {"appended",
         {"read:a:16484:3000:7", "read:a:12288:4196:0", "write:a:8192:4096:3"},
         start + 3000,
         7},
        {"cut within block 2",
         {"read:a:4096:4096:0", "write:a:10000:500:3", "read:a:0:8200:0"},
         8200,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path("opened").c_str());
        std::remove(path("go").c_str());
        std::remove(meta_of("F").c_str());
        make_file(start);
        std::vector<std::string> steps{"open:a:F", "read:a:0:4096:0", "signal:opened", "await:go"};
        steps.insert(steps.end(), c.after.begin(), c.after.end());
        steps.push_back("close:a");
        auto host_run = script_async(steps);
        for (int i = 0; i < 6000 && !exists(path("opened")); ++i)
            usleep(5000);
        if (c.appended_seed != 0) {
            options o;
            o.input = pattern::bytes(c.appended_seed, start, c.length - start);
            ASSERT_EQ(plain({"sh", "-c", "cat >> F"}, o).status, 0);
            content += o.input;
        } else {
            ASSERT_EQ(plain({"truncate", "-s", std::to_string(c.length), "F"}).status, 0);
            content.resize(c.length);
        }
        write_file(path("go"), "");
        auto r = host_run.get();
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.appended_seed != 0) {
            wrote(8192, 4096, 3);
        } else {
            wrote(10000, 500, 3);
        }
        expect_settled();
    }
}

// Shells appending to one log at once, each line a separate open (dash opens
// with open64, so each descriptor is taken over at its first write): every
// line is kept, no write is refused, and the log is served afterwards.
TEST_F(unseen_lengths, shells_appending_to_one_log) {
    for (const char *shell : {"dash", "bash"}) {
        SCOPED_TRACE(shell);
        std::remove(path("log").c_str());
        std::remove(meta_of("log").c_str());
        auto loop = [&](const char *tag) {
            return std::async(std::launch::async, [this, shell, tag] {
                return under(
                    {shell, "-c",
                     std::string("for i in $(seq 200); do echo \"") + tag + " $i\" >> log; done"});
            });
        };
        auto a = loop("a");
        auto b = loop("b");
        auto ra = a.get();
        auto rb = b.get();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(ra.err + rb.err, "");
        std::string log = read_file(path("log"));
        size_t lines = 0;
        for (char ch : log)
            lines += ch == '\n';
        EXPECT_EQ(lines, 400u);
        for (int i = 1; i <= 200; ++i)
            for (const char *tag : {"a", "b"})
                EXPECT_NE(log.find(std::string(tag) + " " + std::to_string(i) + "\n"),
                          std::string::npos)
                    << tag << " " << i;
        auto r = under({"cat", "log"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, log));
        EXPECT_TRUE(meta_in_step("log"));
        EXPECT_FALSE(exists(meta_of("log") + ".intent"));
    }
}

// make -j runs recipes at once whose shells append to one log.
TEST_F(unseen_lengths, parallel_make_with_a_shared_log) {
    std::string makefile = "T := $(foreach i,$(shell seq 24),t$(i))\n"
                           "all: $(T)\n"
                           "$(T):\n"
                           "\t@for k in 1 2 3 4 5; do echo \"$@ $$k\" >> log; done\n"
                           ".PHONY: all $(T)\n";
    write_file(path("Makefile"), makefile);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::remove(path("log").c_str());
        auto r = under({"make", "-s", "-j2"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string log = read_file(path("log"));
        size_t lines = 0;
        for (char ch : log)
            lines += ch == '\n';
        EXPECT_EQ(lines, 24u * 5u);
        for (int t = 1; t <= 24; ++t)
            for (int k = 1; k <= 5; ++k) {
                char line[32];
                snprintf(line, sizeof line, "t%d %d\n", t, k);
                EXPECT_NE(log.find(line), std::string::npos) << line;
            }
        auto c = under({"cat", "log"});
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_TRUE(meta_in_step("log"));
    }
}

} // namespace
