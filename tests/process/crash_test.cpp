// Hosts that end without storing their metadata (killed while writing, exit
// without close, _exit, abort) must never have a completed write undone: the
// next open through the library serves the file as the writes left it, and the
// meta file describes it exactly again. An independent checker rebuilds what
// the file must hold from the host's own log of its changes.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "../hosts/crash_log.h"
#include "../hosts/pattern.h"
#include "harness.h"

using namespace harness;

namespace {

constexpr size_t bs = 4096;

struct checker_figures {
    int runs = 0;
    long changes_completed = 0;
    int violations = 0;
};

class crash : public process_test {
  protected:
    // Calls are failed on purpose: a change may fail, and is then not in the model.
    bool calls_may_fail = false;
    void killed_at_random_moments(bool writes_only, int runs);

    // Runs crash_writer under the library; with kill_after_us >= 0 it is
    // killed with SIGKILL that long after it started.
    std::vector<crash_log::entry> run_writer(uint64_t seed, long ops, const std::string &mode,
                                             long kill_after_us, bool writes_only = false,
                                             long kill_at_call = 0, int *status_out = nullptr,
                                             int fail_with = 0) {
        std::string log = root + "/log";
        int log_fd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(log_fd, 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(log_fd, 3);
            if (chdir(work.c_str()) != 0) _exit(120);
            if (kill_at_call > 0) {
                setenv("LD_PRELOAD", VARNOSTIL_KILL_AT_LIBRARY, 1);
                if (fail_with != 0) {
                    setenv("VARNOSTIL_FAIL_AT", std::to_string(kill_at_call).c_str(), 1);
                    setenv("VARNOSTIL_FAIL_WITH", std::to_string(fail_with).c_str(), 1);
                    setenv("VARNOSTIL_FAIL_NOTE", (root + "/failed").c_str(), 1);
                } else {
                    setenv("VARNOSTIL_KILL_AT", std::to_string(kill_at_call).c_str(), 1);
                }
            } else {
                setenv("LD_PRELOAD", library().c_str(), 1);
            }
            setenv("VARNOSTIL_HOME", home.c_str(), 1);
            std::string s = std::to_string(seed), n = std::to_string(ops);
            execl(host("crash_writer").c_str(), "crash_writer", "F", s.c_str(), n.c_str(),
                  mode.c_str(), writes_only ? "writes" : static_cast<char *>(nullptr),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (kill_after_us >= 0) {
            usleep(static_cast<useconds_t>(kill_after_us));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (status_out != nullptr) *status_out = status;
        if (kill_after_us < 0 && kill_at_call == 0 && mode != "abort") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        std::vector<crash_log::entry> entries;
        crash_log::entry e;
        lseek(log_fd, 0, SEEK_SET);
        while (read(log_fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e))
            entries.push_back(e);
        close(log_fd);
        return entries;
    }

    // The file's content after change e, from content before it.
    static std::string apply(std::string content, uint64_t seed, const crash_log::entry &e) {
        if (e.kind == crash_log::truncate_op) {
            content.resize(static_cast<size_t>(e.length), '\0');
            return content;
        }
        std::vector<unsigned char> data;
        crash_log::fill(data, seed, e.op, static_cast<size_t>(e.length));
        size_t end = static_cast<size_t>(e.offset + e.length);
        if (content.size() < end) content.resize(end, '\0');
        memcpy(&content[static_cast<size_t>(e.offset)], data.data(), data.size());
        return content;
    }

    // Checks one run: the disk holds every completed change, and the change in
    // flight (if any) byte by byte either not at all or as written; then the
    // next open through the library serves the file and stores exact metadata.
    // Returns the number of violations found.
    int check(const std::string &before, uint64_t seed,
              const std::vector<crash_log::entry> &entries, long *completed) {
        std::string model = before;
        const crash_log::entry *in_flight = nullptr;
        for (const auto &e : entries) {
            if (e.phase == crash_log::begun) {
                in_flight = &e;
                continue;
            }
            in_flight = nullptr;
            int64_t whole = e.kind == crash_log::write_op ? e.length : 0;
            if (calls_may_fail && e.result != whole) {
                // A call failed on purpose: a change that failed made none,
                // a write that came short wrote what it returned.
                if (e.kind == crash_log::write_op && e.result > 0) {
                    crash_log::entry part = e;
                    part.length = e.result;
                    model = apply(model, seed, part);
                }
                continue;
            }
            // A change that failed or came short is not what the model holds.
            EXPECT_EQ(e.result, whole) << "op " << e.op;
            model = apply(model, seed, e);
            ++*completed;
        }
        std::string disk = read_file(path("F"));
        int violations = 0;
        if (in_flight == nullptr) {
            if (!same_bytes(disk, model)) ++violations;
        } else {
            std::string after = apply(model, seed, *in_flight);
            // A write killed part way may have extended the file part way.
            size_t low = std::min(model.size(), after.size());
            size_t high = std::max(model.size(), after.size());
            bool size_ok = disk.size() >= low && disk.size() <= high;
            bool bytes_ok = size_ok;
            for (size_t i = 0; bytes_ok && i < disk.size(); ++i) {
                char old_byte = i < model.size() ? model[i] : '\0';
                char new_byte = i < after.size() ? after[i] : '\0';
                bytes_ok = disk[i] == old_byte || disk[i] == new_byte;
            }
            if (!bytes_ok) ++violations;
            if (!bytes_ok) {
                size_t i = 0;
                while (i < disk.size() && i < model.size() && disk[i] == model[i])
                    ++i;
                ADD_FAILURE() << "in flight: kind " << in_flight->kind << " op " << in_flight->op
                              << " offset " << in_flight->offset << " length " << in_flight->length
                              << "; sizes disk " << disk.size() << " model " << model.size()
                              << " after " << after.size() << "; first difference from model at "
                              << i;
            }
        }
        EXPECT_EQ(violations, 0) << "seed " << seed << ": the file does not hold the log's writes";

        auto r = under({"cat", "F"});
        if (r.status != 0 || r.out != disk) {
            ADD_FAILURE() << "seed " << seed << ": the next open did not serve the file: " << r.err;
            ++violations;
        }
        if (read_file(path("F")) != disk) {
            ADD_FAILURE() << "seed " << seed << ": the next open changed the file";
            ++violations;
        }
        if (!describes(read_file(meta_of("F")), path("F"))) {
            ADD_FAILURE() << "seed " << seed << ": the meta file does not describe the file";
            ++violations;
        }
        return violations;
    }
};

TEST_F(crash, killed_at_random_moments_never_loses_a_completed_write) {
    for (bool writes_only : {true, false}) {
        SCOPED_TRACE(writes_only ? "overwrites" : "writes and length changes");
        killed_at_random_moments(writes_only, 100);
    }
}

void crash::killed_at_random_moments(bool writes_only, int runs) {
    write_file(path("src"), random_bytes(writes_only ? crash_log::span : 20 * 4096 + 123, 9));
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    checker_figures figures;
    std::mt19937 delays(12345);
    for (int run = 0; run < runs; ++run) {
        std::string before = read_file(path("F"));
        uint64_t seed = 1000 + static_cast<uint64_t>(run);
        // From "before the host reached main" to "well into its writes".
        long delay = static_cast<long>(delays() % 12000);
        auto entries = run_writer(seed, 1000000, "kill", delay, writes_only);
        figures.violations += check(before, seed, entries, &figures.changes_completed);
        ++figures.runs;
        if (HasFailure()) break;
    }
    printf("crash runs %d, writes completed %ld, violations %d\n", figures.runs,
           figures.changes_completed, figures.violations);
    EXPECT_EQ(figures.violations, 0);
    EXPECT_GT(figures.changes_completed, 0);
}

TEST_F(crash, killed_before_each_call_the_library_makes) {
    write_file(path("src"), random_bytes(crash_log::span, 5));
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    checker_figures figures;
    // Walk the kill over every real call of a short run, from start-up through
    // the open check, the writes and the store at close, until the run ends
    // on its own.
    for (long n = 1; n < 5000; ++n) {
        std::string before = read_file(path("F"));
        int status = 0;
        uint64_t seed = 77 + static_cast<uint64_t>(n % 3);
        auto entries = run_writer(seed, 20, "close", -1, n % 2 == 0, n, &status);
        figures.violations += check(before, seed, entries, &figures.changes_completed);
        ++figures.runs;
        if (HasFailure() || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) break;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    printf("kill points %d, writes completed %ld, violations %d\n", figures.runs,
           figures.changes_completed, figures.violations);
    EXPECT_EQ(figures.violations, 0);
    EXPECT_GT(figures.runs, 50);
}

// Each call through the real-call table in turn fails, with each errno a
// call may meet (no descriptor, no space, an I/O error, no permission, an
// interruption), in a short run of writes and length changes: the host is
// never ended by a signal, a write reported done is on disk and stays there
// (the next open serves the file and stores exact metadata), and nothing
// damaged is served. A fatal report of the library's own (status 1) is
// allowed where its meta file work failed, as is the host's own reaction to
// its failed open or lseek.
TEST_F(crash, each_call_failing_never_undoes_a_write_or_serves_damage) {
    write_file(path("src"), random_bytes(crash_log::span, 6));
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    calls_may_fail = true;
    std::string note = root + "/failed";
    for (int error : {EMFILE, ENOSPC, EIO, EACCES, EINTR}) {
        SCOPED_TRACE(strerrorname_np(error));
        checker_figures figures;
        int fatal = 0;
        for (long n = 1; n < 5000; ++n) {
            unlink(note.c_str());
            std::string before = read_file(path("F"));
            int status = 0;
            uint64_t seed = 91 + static_cast<uint64_t>(n % 3);
            auto entries = run_writer(seed, 6, "close", -1, n % 2 == 0, n, &status, error);
            ASSERT_TRUE(WIFEXITED(status)) << "call " << n << ": status " << status;
            int code = WEXITSTATUS(status);
            EXPECT_TRUE(code == 0 || code == 1 || code == 3 || code == 4)
                << "call " << n << ": exit " << code;
            if (code == 1) ++fatal;
            bool failed_one = access(note.c_str(), F_OK) == 0;
            SCOPED_TRACE("call " + std::to_string(n) +
                         " failed: " + (failed_one ? read_file(note) : std::string("none")));
            figures.violations += check(before, seed, entries, &figures.changes_completed);
            ++figures.runs;
            if (HasFailure() || !failed_one) break;
        }
        printf("%s: failed calls %d, writes completed %ld, fatal reports %d, violations %d\n",
               strerrorname_np(error), figures.runs - 1, figures.changes_completed, fatal,
               figures.violations);
        EXPECT_EQ(figures.violations, 0);
        EXPECT_GT(figures.runs, 50);
        if (HasFailure()) break;
    }
}

// A read of a file with one damaged block, made while the n-th call the
// library makes (or passes on) fails, with the tries after it: whatever
// question the failed call left unanswered (a status, an attribute, the mount
// table, the meta file itself), the meta file that proves the damage stays,
// and the next read returns the original content or is refused, never the
// damaged bytes. Every call of the run is walked, in both libraries; EMFILE
// only where a call can meet it (opens).
TEST_F(crash, a_call_failing_for_a_moment_never_takes_damage_in) {
    const std::string content = random_bytes(8 * 4096, 17);
    std::string note = root + "/failed";
    struct row {
        const char *name;
        const char *hooked;
        // Space allocated past the end since the store: the meta file has
        // another slot count than the file now, and is used only where its
        // stamp proves it the file's.
        bool allocated_since;
    };
    const row rows[] = {{"eight names", VARNOSTIL_KILL_AT_LIBRARY, false},
                        {"full", VARNOSTIL_FULL_KILL_AT_LIBRARY, false},
                        {"eight names, allocated since", VARNOSTIL_KILL_AT_LIBRARY, true}};
    for (const auto &[library_name, hooked, allocated_since] : rows) {
        SCOPED_TRACE(library_name);
        for (int error : {EMFILE, ENOMEM, EIO}) {
            SCOPED_TRACE(strerrorname_np(error));
            int walked = 0;
            for (long n = 1; n < 2000; ++n) {
                SCOPED_TRACE("call " + std::to_string(n));
                write_file(path("F"), content);
                unlink(meta_of("F").c_str());
                ASSERT_EQ(under({"cat", "F"}).status, 0);
                ASSERT_TRUE(meta_in_step("F"));
                if (allocated_since) {
                    int fd = open(path("F").c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
                    close(fd);
                }
                damage("F", 3 * 4096 + 11);
                unlink(note.c_str());
                options failing;
                failing.env["LD_PRELOAD"] = hooked;
                failing.env["VARNOSTIL_FAIL_AT"] = std::to_string(n);
                failing.env["VARNOSTIL_FAIL_WITH"] = std::to_string(error);
                failing.env["VARNOSTIL_FAIL_NOTE"] = note;
                // An error of the moment meets the tries that follow too.
                failing.env["VARNOSTIL_FAIL_RUN"] = "3";
                result failed = under({"cat", "F"}, failing);
                ASSERT_TRUE(failed.exited()) << "signal " << failed.signal;
                if (access(note.c_str(), F_OK) != 0) break; // past the run's last call
                std::string failed_call = read_file(note);
                // Nobody else is here: a failed status is never taken for
                // another user's entry.
                EXPECT_EQ(failed.err.find("another user"), std::string::npos)
                    << failed_call << ": " << failed.err;
                if (error == EMFILE && failed_call.compare(0, 4, "open") != 0) continue;
                ++walked;
                result after = under({"cat", "F"});
                if (after.status == 0) {
                    EXPECT_TRUE(same_bytes(after.out, content))
                        << "damage taken in as content; the failed call: " << failed_call << "; "
                        << failed.err;
                }
                if (HasFailure()) return;
            }
            EXPECT_GT(walked, error == EMFILE ? 3 : 30) << "the walk failed too few calls";
        }
    }
}

// A writer whose open check could not look at the meta file (a call failing
// for the moment) stores nothing for its record: its close leaves the meta
// file that proves the damage, and its write stays named by its entry, so
// the next read gets the write and the original bytes, or is refused.
TEST_F(crash, a_writer_that_could_not_look_at_the_meta_file_stores_nothing) {
    // The damage lies outside the run of blocks the write names.
    const std::string content = random_bytes(128 * bs, 18);
    const std::string model = pattern::bytes(7, 0, bs) + content.substr(bs);
    int unchecked = 0;
    for (int error : {ENOMEM, EIO}) {
        SCOPED_TRACE(strerrorname_np(error));
        for (long n = 1; n < 200; ++n) {
            SCOPED_TRACE("call " + std::to_string(n));
            write_file(path("F"), content);
            unlink(meta_of("F").c_str());
            ASSERT_EQ(under({"cat", "F"}).status, 0);
            damage("F", 100 * bs + 11);
            options failing;
            failing.env["LD_PRELOAD"] = VARNOSTIL_KILL_AT_LIBRARY;
            failing.env["VARNOSTIL_FAIL_AT"] = std::to_string(n);
            failing.env["VARNOSTIL_FAIL_WITH"] = std::to_string(error);
            failing.env["VARNOSTIL_FAIL_RUN"] = "3";
            result w = under({host("scripted"), "open:A:F", "write:A:0:4096:7", "close:A"}, failing);
            ASSERT_TRUE(w.exited()) << "signal " << w.signal;
            if (w.status != 0 || w.err.find("could not be looked at") == std::string::npos) continue;
            ++unchecked;
            result after = under({"cat", "F"});
            if (after.status == 0) {
                EXPECT_TRUE(same_bytes(after.out, model)) << "damage taken in as content; " << w.err;
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(unchecked, 1) << "no open check met a meta file it could not look at";
}

// A host that ends with unstored writes names the blocks it changes, in runs;
// the next open takes a differing named block for its write. Damage to a block
// outside every named run is still damage: it is never served as good.
TEST_F(crash, damage_outside_the_named_runs_is_not_taken_for_a_write) {
    constexpr size_t blocks = 256; // named runs are 64 blocks long
    std::string src = random_bytes(blocks * bs, 6);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    result r = under({host("scripted"), "open:A:F", "write:A:0:4096:7", "_exit"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(exists(meta_of("F") + ".intent")) << "the write is not stored";
    std::string model = pattern::bytes(7, 0, bs) + src.substr(bs);
    ASSERT_TRUE(same_bytes(read_file(path("F")), model));
    damage("F", 200 * bs + 99);
    std::string damaged = read_file(path("F"));

    r = under({"cat", "F"});
    EXPECT_NE(r.status, 0) << "served as good";
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_LE(r.out.size(), 200 * bs) << "the damaged block was served";
    EXPECT_EQ(model.compare(0, r.out.size(), r.out), 0) << "only the write and intact bytes";
    r = under({"dd", "if=F", "bs=4096", "skip=200", "count=1", "status=none"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged)) << "nothing is rebuilt on a guess";
}

// A writer that grew the file and ended without storing explains the blocks
// its entries name and those its length change reached, nothing else: a block
// of the old length, outside every named run and damaged behind its back, is
// still found and rebuilt by the next open (the stored parity covers the old
// whole blocks, none of which the writer changed). A damaged block beside one
// the writer rewrote below the old length is refused, not taken.
TEST_F(crash, a_grown_length_explains_only_what_the_writer_reached) {
    constexpr size_t blocks = 256;
    std::string src = random_bytes(blocks * bs, 8);
    struct row {
        const char *name;
        std::vector<std::string> script; // after open:A:F
        bool rewrote_below;              // a block of the old length was rewritten
    };
    const row rows[] = {
        {"append", {"write:A:1048576:10000:3"}, false},
        {"unaligned append", {"write:A:1048576:1000:3", "write:A:1049576:5000:4"}, false},
        {"rewrite and append", {"write:A:0:4096:5", "write:A:1048576:8192:3"}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path("F"), src);
        ASSERT_EQ(under({"cat", "F"}, {}).status, 0);
        ASSERT_TRUE(meta_in_step("F"));
        std::vector<std::string> argv = {host("scripted"), "open:A:F"};
        argv.insert(argv.end(), r.script.begin(), r.script.end());
        argv.push_back("_exit");
        result w = under(argv);
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_TRUE(exists(meta_of("F") + ".intent"));
        std::string written = read_file(path("F"));
        damage("F", 200 * bs + 17);
        result c = under({"cat", "F"});
        if (r.rewrote_below) {
            EXPECT_NE(c.status, 0) << "damage beside a rewrite is never served as good";
        } else {
            EXPECT_EQ(c.status, 0) << c.err;
            EXPECT_TRUE(same_bytes(c.out, written));
            EXPECT_TRUE(same_bytes(read_file(path("F")), written)) << "rebuilt on disk";
            EXPECT_TRUE(meta_in_step("F"));
            EXPECT_FALSE(exists(meta_of("F") + ".intent"));
        }
        // Without the library, for the next row.
        unlink(path("F").c_str());
        for (const std::string &name : list_dir(home))
            unlink((home + "/" + name).c_str());
    }
}

class crash_endings : public crash, public ::testing::WithParamInterface<const char *> {};

TEST_P(crash_endings, host_that_ends_without_close_keeps_its_writes) {
    // Overwrites only, so the meta file keeps its length and is checked
    // against rather than generated anew.
    write_file(path("src"), random_bytes(crash_log::span, 4));
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    long completed = 0;
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        std::string before = read_file(path("F"));
        auto entries = run_writer(seed, 40, GetParam(), -1, true);
        if (std::string(GetParam()) == "exit" || std::string(GetParam()) == "close") {
            // Records still open at a normal exit are stored then: the meta
            // file is exact at once, and nothing is left to reconcile.
            EXPECT_TRUE(meta_in_step("F")) << GetParam() << " " << seed;
            EXPECT_FALSE(exists(meta_of("F") + ".intent")) << GetParam() << " " << seed;
        }
        EXPECT_EQ(check(before, seed, entries, &completed), 0) << GetParam();
    }
    EXPECT_EQ(completed, 5 * 40);
}

INSTANTIATE_TEST_SUITE_P(endings, crash_endings,
                         ::testing::Values("exit", "_exit", "abort", "close"));

} // namespace
