// The intent log under conditions its own tests leave out: a process whose
// first thread has ended while others run, and links put at the log's
// paths in a metadata directory that several users share.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "home/write_intent.h"
#include "intent_support.h"

using namespace varnostil;

namespace {

class review_intent : public unit::intent_test {
  protected:
    static pid_t paused_child() {
        pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        return pid;
    }
    static void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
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

} // namespace
