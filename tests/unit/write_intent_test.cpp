// The intent log: which blocks it names, whose entries count as live, and
// what remains after a store.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "home/write_intent.h"
#include "intent_support.h"

using namespace varnostil;

namespace {

using write_intent = unit::intent_test;

TEST_F(write_intent, names_runs_of_64_blocks_once_each) {
    write_file("f", unit::random_bytes(10 * 4096, 1));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(announce_blocks(record, 3, 5), 0);
    ASSERT_EQ(announce_blocks(record, 10, 63), 0); // already named
    ASSERT_EQ(announce_blocks(record, 60, 70), 0); // reaches into the next run
    auto entries = entries_of(record);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, 0);
    EXPECT_EQ(entries[0].last, 63);
    EXPECT_EQ(entries[1].first, 0);
    EXPECT_EQ(entries[1].last, 127);
    EXPECT_EQ(entries[0].pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(entries[0].start, start_of(getpid()));

    intent current;
    current.read(record);
    EXPECT_TRUE(current.names(0));
    EXPECT_TRUE(current.names(127));
    EXPECT_FALSE(current.names(128));
    EXPECT_FALSE(current.names_for_others(5)); // this process's own
    EXPECT_FALSE(current.has_others());

    // Stored: this process's entries go, and with them the record.
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    EXPECT_FALSE((access(intent_of(record).c_str(), F_OK) == 0));
    ASSERT_EQ(announce_blocks(record, 3, 3), 0); // named afresh after a store
    EXPECT_EQ(entries_of(record).size(), 1u);
}

TEST_F(write_intent, names_agrees_with_every_entry) {
    write_file("f", unit::random_bytes(4096, 2));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    std::mt19937 random(7);
    std::vector<intent_entry> entries;
    for (int i = 0; i < 200; ++i) {
        int64_t first = random() % 5000;
        entries.push_back({static_cast<uint32_t>(i % 2 == 0 ? getpid() : getppid()), 0,
                           i % 2 == 0 ? start_of(getpid()) : 0, first,
                           first + static_cast<int64_t>(random() % 90)});
    }
    put_entries(record, entries);
    intent current;
    current.read(record);
    for (int64_t b = 0; b < 5200; ++b) {
        bool any = false, others = false;
        for (const auto &e : entries) {
            bool in = e.first <= b && b <= e.last;
            any = any || in;
            others = others || (in && e.pid != static_cast<uint32_t>(getpid()));
        }
        ASSERT_EQ(current.names(b), any) << b;
        ASSERT_EQ(current.names_for_others(b), others) << b;
    }
}

// Entries of processes that are gone (ended, a zombie not yet reaped, or a pid
// now used by a later process) are dropped once the meta file is stored; those
// of a running process stay.
TEST_F(write_intent, only_running_processes_entries_stay) {
    write_file("f", unit::random_bytes(4096, 3));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    usleep(100000); // the zombie has ended by now, the other child runs
    uint64_t running_start = start_of(running);
    put_entries(record, {{static_cast<uint32_t>(ended), 0, 1, 0, 63},
                         {static_cast<uint32_t>(zombie), 0, start_of(zombie), 64, 127},
                         {static_cast<uint32_t>(running), 0, running_start + 1, 128, 191},
                         {static_cast<uint32_t>(running), 0, running_start, 192, 255}});
    intent current;
    current.read(record);
    EXPECT_TRUE(current.has_others());
    EXPECT_TRUE(current.has_live_others());
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    auto left = entries_of(record);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, 192);

    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    waitpid(zombie, nullptr, 0);
    current.read(record);
    EXPECT_FALSE(current.has_live_others());
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    EXPECT_FALSE((access(intent_of(record).c_str(), F_OK) == 0));
}

// A log longer than its file can need is not read by a check: it names
// every block (no differing block is called damage) and is no live writer's.
// The owner's store reads it whole, keeps the entries of writers that run and
// drops the rest.
TEST_F(write_intent, a_log_beyond_what_its_file_needs_names_everything_and_is_cleaned_by_a_store) {
    write_file("f", unit::random_bytes(4096, 4));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    usleep(50000);
    size_t count = static_cast<size_t>(intent_bytes_for(record->blocks())) / sizeof(intent_entry) + 1;
    std::vector<intent_entry> entries(count, intent_entry{1, 0, 1, 0, 63}); // init: never a live writer
    entries.back() = {static_cast<uint32_t>(running), 0, start_of(running), 0, 63};
    put_entries(record, entries);
    intent current;
    current.read(record);
    EXPECT_TRUE(current.overflowed());
    EXPECT_TRUE(current.names(0));
    EXPECT_TRUE(current.names(1000000));
    EXPECT_TRUE(current.names_for_others(5));
    EXPECT_FALSE(current.has_live_others());
    forget_entries(record, current, meta_lock(record->uid, record->inode, true));
    auto left = entries_of(record);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].pid, static_cast<uint32_t>(running));
    current.read(record);
    EXPECT_FALSE(current.overflowed());
    EXPECT_TRUE(current.has_live_others());
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

} // namespace
