// The intent log under conditions its own tests leave out: a process whose
// first thread has ended while others run, and links put at the log's
// paths in a metadata directory that several users share.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "home/meta_lock.h"
#include "home/write_intent.h"
#include "home/writer_presence.h"
#include "frame/library_lock.h"
#include "intent_support.h"

using namespace varnostil;

namespace {

class review_intent : public unit::intent_test {
  protected:
    static pid_t paused_child() {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with a test that fails
            pause();
            _exit(0);
        }
        return pid;
    }
    static void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The id of a process that has ended and been reaped.
    static pid_t ended_process() {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }
    std::string lock_file() const {
        return meta_dir() + "/.lock." + std::to_string(geteuid());
    }
    std::string meta_dir() const { return path("meta"); }
    // Whether some process holds the slot, asked through a description of
    // the test's own.
    bool slot_held(uint32_t slot) const {
        int fd = ::open(lock_file().c_str(), O_RDWR);
        if (fd < 0) return false;
        struct flock lock = {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = presence_base + slot;
        lock.l_len = 1;
        bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        ::close(fd);
        return held;
    }
    // A process that holds slot in the lock file until it is ended, as a
    // writer on another client of the file system does.
    pid_t slot_holder(uint32_t slot) const {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // gone with a test that fails
            int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT, 0600);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = presence_base + slot;
            lock.l_len = 1;
            char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        ::close(ready[1]);
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        return ok == 'y' ? pid : -1;
    }
};

void *wait_forever(void *) {
    for (;;)
        pause();
    return nullptr;
}

// A process whose main thread called pthread_exit runs on in its other
// threads (and may write on); /proc shows its first thread as a zombie.
TEST_F(review_intent, a_process_whose_first_thread_ended_still_runs) {
    write_file("f", unit::random_bytes(4096, 1));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    pid_t child = fork();
    if (child == 0) {
        pthread_t thread;
        pthread_create(&thread, nullptr, wait_forever, nullptr);
        // Ends this thread alone, as pthread_exit does, without unwinding.
        syscall(SYS_exit, 0);
    }
    usleep(200000); // its first thread has ended by now
    put_entries(record, {{static_cast<uint32_t>(child), 0, start_of(child), 0, 63}});
    intent current;
    current.read(record);
    EXPECT_TRUE(current.has_live_others());
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    EXPECT_EQ(entries_of(record).size(), 1u);
    end(child);
}

// Links left at the intent log's paths by another user of the directory
// lead no write of the library into the file they point at.
TEST_F(review_intent, links_at_the_home_files_paths_are_never_written_through) {
    write_file("f", unit::random_bytes(4096, 2));
    write_file("victim", {'k', 'e', 'e', 'p'});
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);

    // The temporary file of a rewrite that keeps another process's entries.
    pid_t other = paused_child();
    put_entries(record, {{static_cast<uint32_t>(getpid()), 0, start_of(getpid()), 0, 63},
                         {static_cast<uint32_t>(other), 0, start_of(other), 64, 127}});
    std::string temporary = intent_of(record) + "." + std::to_string(getpid()) + ".tmp";
    ASSERT_EQ(symlink(path("victim").c_str(), temporary.c_str()), 0);
    {
        intent current;
        current.read(record);
        forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    }
    EXPECT_EQ(read_path(path("victim")), (unit::bytes{'k', 'e', 'e', 'p'}));
    auto left = entries_of(record);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, 64);
    end(other);

    // The log itself.
    ASSERT_EQ(unlink(intent_of(record).c_str()), 0);
    ASSERT_EQ(symlink(path("victim").c_str(), intent_of(record).c_str()), 0);
    EXPECT_EQ(announce_blocks(record, 0, 0), 0);
    EXPECT_EQ(read_path(path("victim")), (unit::bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(entries_of(record).size(), 1u);

    // A FIFO at the log's name holds no one up.
    ASSERT_EQ(unlink(intent_of(record).c_str()), 0);
    ASSERT_EQ(mkfifo(intent_of(record).c_str(), 0666), 0);
    intent current;
    current.read(record);
    EXPECT_EQ(current.count(), 0u);
    (void)announce_blocks(record, 200, 200);
    EXPECT_EQ(entries_of(record).size(), 1u);
}

// A writer names its presence slot in its entries and holds that byte of the
// lock file while it runs. An entry whose process this machine does not show
// (a writer on another client of a shared file system) counts as running while
// its slot is held, and as ended once it is free; an entry without a slot
// (an earlier build's) is judged by this machine alone, as before.
TEST_F(review_intent, a_writer_elsewhere_counts_as_running_while_it_holds_its_slot) {
    write_file("f", unit::random_bytes(4 * 4096, 3));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(announce_blocks(record, 0, 0), 0);
    auto own = entries_of(record);
    ASSERT_EQ(own.size(), 1u);
    ASSERT_NE(own[0].presence, 0u) << "the entry names no presence slot";
    EXPECT_TRUE(slot_held(own[0].presence)) << "the writer does not hold its slot";
    {
        intent current;
        current.read(record);
        EXPECT_FALSE(current.has_others()) << "this process's own entry";
    }

    const uint32_t remote_slot = 0x1234567;
    pid_t holder = slot_holder(remote_slot);
    ASSERT_GT(holder, 0);
    pid_t gone = ended_process();
    pid_t here = paused_child();
    struct row {
        const char *what;
        intent_entry entry;
        bool running;
    } rows[] = {
        {"a process ended here, its slot held elsewhere", {uint32_t(gone), remote_slot, 12345, 64, 127}, true},
        {"a process ended here, without a slot", {uint32_t(gone), 0, 12345, 64, 127}, false},
        {"a process ended here, its slot free", {uint32_t(gone), 0x2345678, 12345, 64, 127}, false},
        {"a process running here, its slot free", {uint32_t(here), 0x2345678, start_of(here), 64, 127}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        put_entries(record, {r.entry});
        intent current;
        current.read(record);
        EXPECT_TRUE(current.has_others());
        EXPECT_EQ(current.has_live_others(), r.running);
        forget_entries(record, current, meta_lock(record->uid, record->inode, true));
        EXPECT_EQ(entries_of(record).size(), r.running ? 1u : 0u) << "kept or dropped wrongly";
    }

    // The writer elsewhere ends: its entries go with the next store.
    put_entries(record, {rows[0].entry});
    end(holder);
    intent current;
    current.read(record);
    EXPECT_FALSE(current.has_live_others());
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    EXPECT_TRUE(entries_of(record).empty());
    end(here);
}

// A child after fork never holds its parent's slot: the descriptor that holds
// it is let go in the child at once, so the parent's slot is free once the
// parent ends, even while a child that never writes runs on.
TEST_F(review_intent, a_forked_child_does_not_keep_its_parents_slot) {
    static bool installed = false;
    if (!installed) install_fork_handlers();
    installed = true;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t parent = fork();
    if (parent == 0) {
        // The parent of this test's grandchild: takes a slot, forks, ends.
        uint32_t out[2] = {presence_slot(geteuid()), 0};
        int running[2];
        if (pipe(running) != 0) _exit(1);
        pid_t child = fork();
        if (child == 0) {
            // Past fork's handlers once fork has returned here.
            (void)!::write(running[1], "r", 1);
            pause();
            _exit(0);
        }
        char r;
        (void)!::read(running[0], &r, 1);
        out[1] = static_cast<uint32_t>(child);
        (void)!::write(report[1], out, sizeof out);
        _exit(0);
    }
    waitpid(parent, nullptr, 0);
    uint32_t got[2] = {};
    ASSERT_EQ(::read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(report[0]);
    ::close(report[1]);
    ASSERT_NE(got[0], 0u);
    EXPECT_FALSE(slot_held(got[0])) << "the ended parent's slot is held by its child";
    kill(static_cast<pid_t>(got[1]), SIGKILL);
}

} // namespace
