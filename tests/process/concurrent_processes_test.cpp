// Other processes at work on a file while one opens, truncates or writes it:
// a check that waited for the meta lock, a truncate to nothing, a length the
// file system refuses. No completed write may be undone, no fatal report made,
// and nothing may stay behind once every process is done.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "shared_file.h"

using namespace harness;

namespace {

class review_concurrency : public shared_file_test {
  protected:
    void await(const std::string &name) {
        for (int i = 0; i < 6000 && !exists(path(name)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(exists(path(name))) << name;
    }
    // Takes the meta lock of F as another process of the library would, shared:
    // a check (exclusive) waits behind it, a write may still name its blocks.
    int hold_shared_meta_lock() {
        int fd = hold_meta_lock(home, path("F"), F_RDLCK);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

// An open waits for the meta lock (another process checks or stores the
// file, and the file has blocks named by a writer still at work, so the check
// needs the lock); meanwhile the writer appends into the trailing partial
// block and ends without storing. The waiting open must check the file as it
// is once it has the lock, not at the length it saw before waiting.
TEST_F(review_concurrency, open_that_waited_for_the_lock_sees_a_write_made_meanwhile) {
    make_file(3 * bs + 100);
    auto a = script_async({"open:a:F", "write:a:4096:4096:7", "signal:a_open", "await:go",
                           "write:a:12388:1000:5", "_exit"});
    await("a_open");
    int lock = hold_shared_meta_lock();
    auto b = script_async(
        {"open:b:F", "read:b:0:4096:0", "read:b:4096:4096:7", "read:b:12388:1000:5", "close:b"});
    // b has looked at the file and waits for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(path("go"), "");
    auto ra = a.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    close(lock);
    auto rb = b.get();
    EXPECT_EQ(rb.status, 0) << rb.err;
    wrote(4096, 4096, 7);
    wrote(12388, 1000, 5);
    expect_settled();
}

// The same for a store: a close looks at the file's length, then waits for the
// meta lock; meanwhile another process appends into the trailing partial
// block and ends without storing. The store must take the file as it is once
// the lock is held, or the meta file describes the old length.
TEST_F(review_concurrency, store_that_waited_for_the_lock_sees_a_write_made_meanwhile) {
    make_file(3 * bs + 100);
    auto b =
        script_async({"open:b:F", "write:b:0:4096:1", "signal:b_wrote", "await:b_go", "close:b"});
    auto a =
        script_async({"open:a:F", "signal:a_open", "await:a_go", "write:a:12388:1000:5", "_exit"});
    await("b_wrote");
    await("a_open");
    int lock = hold_shared_meta_lock();
    write_file(path("b_go"), ""); // b's close looks at the file, then waits
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(path("a_go"), "");
    auto ra = a.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    close(lock);
    auto rb = b.get();
    EXPECT_EQ(rb.status, 0) << rb.err;
    wrote(0, 4096, 1);
    wrote(12388, 1000, 5);
    expect_settled();
}

// truncate(path, 0) by one process while another holds unstored writes: the
// writer's later writes in blocks it had named must still be known as
// writes when it ends without storing, whoever stored the meta file since.
TEST_F(review_concurrency, truncate_to_nothing_keeps_another_writers_intent) {
    make_file(16 * bs);
    auto a = script_async({"open:a:F", "write:a:20480:4096:1", "signal:w1", "await:t",
                           "write:a:24576:4096:2", "signal:w2", "await:c", "write:a:24576:4096:3",
                           "_exit"});
    await("w1");
    auto t = under({host("fileops"), "truncate", "F", "0"});
    ASSERT_EQ(t.status, 0) << t.err;
    write_file(path("t"), "");
    await("w2");
    auto c = under({"cat", "F"});
    ASSERT_EQ(c.status, 0) << c.err;
    write_file(path("c"), "");
    auto ra = a.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    content.assign(24576, '\0');
    wrote(24576, 4096, 3);
    expect_settled();
}

// A length the file system refuses is an ordinary error for the host. The
// refusal comes from a file size limit (ignored SIGXFSZ, so the call fails
// with EFBIG), which every file system honours alike.
TEST_F(review_concurrency, length_the_file_system_refuses_is_an_error_not_a_fatal_report) {
    make_file(4 * bs);
    auto limited = [](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"sh", "-c", "ulimit -f 64; trap '' XFSZ; exec \"$@\"", "sh"});
        return argv;
    };
    auto plain_run = plain(limited({"truncate", "-s", "1E", "F"}));
    ASSERT_NE(plain_run.status, 0);
    auto r = under(limited({"truncate", "-s", "1E", "F"}));
    EXPECT_EQ(r.status, plain_run.status);
    EXPECT_EQ(r.err, plain_run.err);
    EXPECT_FALSE(exists(meta_of("F") + ".intent"));
    r = under(limited({host("fileops"), "truncate", "F", "1152921504606846976"}));
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    // The failed change named blocks; nothing of them is left unstored.
    EXPECT_FALSE(exists(meta_of("F") + ".intent"));
    expect_settled();
}

// Readers open and read a file again and again while a writer changes it and
// is killed at a random moment; once the writer is gone the next open serves
// the file and leaves its meta file in step. Returns the reads refused while
// the writer ran.
class readers_during_a_writer : public review_concurrency {
  protected:
    int killed_at_random(bool lengths_change) {
        int refused = 0, runs = 0;
        for (unsigned run = 0; run < 30; ++run) {
            if (run > 0) { // a fresh file for each run
                std::remove(meta_of("F").c_str());
                std::remove(path("F").c_str());
            }
            make_file(96 * bs);
            std::atomic<bool> writing{true};
            auto readers = std::async(std::launch::async, [&] {
                int failures = 0;
                while (writing)
                    if (under({"cat", "F"}).status != 0) ++failures;
                return failures;
            });
            options opt;
            opt.kill_after_us = 20000 + 10000 * static_cast<long>(run);
            std::vector<std::string> argv{host("crash_writer"), "F", std::to_string(run + 1),
                                          "100000", "kill"};
            if (!lengths_change) argv.push_back("writes");
            auto w = under(argv, opt);
            writing = false;
            refused += readers.get();
            ++runs;
            EXPECT_EQ(w.signal, SIGKILL) << w.err;
            // Once the writer is gone (the readers may have stored meanwhile),
            // the file is served and described exactly.
            auto r = under({"cat", "F"});
            EXPECT_EQ(r.status, 0) << "run " << run << ": " << r.err;
            EXPECT_TRUE(same_bytes(r.out, read_file(path("F"))));
            EXPECT_TRUE(meta_in_step("F")) << "run " << run;
        }
        printf("runs %d, reads refused while the writer ran %d\n", runs, refused);
        return refused;
    }
};

TEST_F(readers_during_a_writer, of_fixed_length_no_read_is_refused) {
    EXPECT_EQ(killed_at_random(false), 0);
}

// The file is left right whatever the readers did while lengths changed.
TEST_F(readers_during_a_writer, changing_lengths_leaves_the_file_right) {
    killed_at_random(true);
}

TEST_F(readers_during_a_writer, changing_lengths_no_read_is_refused) {
    EXPECT_EQ(killed_at_random(true), 0);
}

// Ordinary use, one process after another and several at once, leaves only
// meta files in the metadata directory, each describing its file exactly: no
// intent log, no temporary file.
TEST_F(review_concurrency, ordinary_use_leaves_only_meta_files_behind) {
    make_file(40 * bs + 123);
    write_file(path("G"), random_bytes(300 * bs + 5, 3));
    ASSERT_EQ(
        under({"dd", "if=G", "of=F", "bs=8192", "seek=3", "count=5", "conv=notrunc", "status=none"})
            .status,
        0);
    ASSERT_EQ(under({"cp", "G", "H"}).status, 0);
    ASSERT_EQ(under({"truncate", "-s", "100000", "H"}).status, 0);
    ASSERT_EQ(under({"shred", "-n", "1", "G"}).status, 0);
    ASSERT_EQ(under({"dd", "if=/dev/zero", "of=G", "bs=4096", "count=7", "status=none"}).status, 0);
    auto a = script_async({"open:a:F", "write:a:0:8192:1", "signal:a1", "await:b1",
                           "write:a:65536:4096:1", "fork:a:16384:4096:4:exit", "close:a"});
    auto b = script_async({"open:b:F", "write:b:32768:8192:2", "signal:b1", "await:a1",
                           "write:b:98304:4096:2", "exit"});
    auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    auto t = script({"threads:8:F:10"});
    EXPECT_EQ(t.status, 0) << t.err;
    for (const char *name : {"F", "G", "H"}) {
        auto r = under({"cat", name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_TRUE(meta_in_step(name)) << name;
    }
    for (const auto &name : list_dir(home))
        EXPECT_TRUE(name.size() == 16 &&
                    name.find_first_not_of("0123456789abcdef") == std::string::npos)
            << "left behind: " << name;
}

} // namespace
