// One file, many users at once: several descriptors of one process, several
// processes, and threads, all through the library. Whatever the order, writes
// are never "repaired" away and the meta file ends describing the file exactly.
#include <algorithm>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "shared_file.h"

using namespace harness;

namespace {

using shared_state = shared_file_test;

struct ending {
    const char *name;
    std::vector<std::string> steps;
};

class two_descriptors : public shared_state, public ::testing::WithParamInterface<ending> {};

TEST_P(two_descriptors, write_through_one_read_through_the_other) {
    make_file(12 * bs + 300);
    std::vector<std::string> steps{"open:a:F", "open:b:F", "write:a:4096:8192:7",
                                   "read:b:4096:8192:7", "write:b:0:100:8", "read:a:0:100:8",
                                   "write:a:49000:5000:9", "read:b:49000:5000:9",
                                   // A third open while the others are open and dirty checks
                                   // against the current state: nothing is taken for damage.
                                   "open:c:F", "read:c:4096:8192:7", "close:c"};
    for (const auto &s : GetParam().steps)
        steps.push_back(s);
    auto r = script(steps);
    ASSERT_EQ(r.status, 0) << r.err;
    wrote(4096, 8192, 7);
    wrote(0, 100, 8);
    wrote(49000, 5000, 9);
    expect_settled();
}

INSTANTIATE_TEST_SUITE_P(endings, two_descriptors,
                         ::testing::Values(ending{"first_closes_first", {"close:a", "close:b"}},
                                           ending{"second_closes_first", {"close:b", "close:a"}},
                                           ending{"exit_without_close", {"exit"}},
                                           ending{"underscore_exit", {"_exit"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(shared_state, opener_while_another_process_holds_unstored_writes) {
    make_file(16 * bs);
    auto writer = script_async({"open:a:F", "write:a:0:16384:3", "write:a:40960:5000:3",
                                "signal:wrote", "await:go", "write:a:8192:4096:4", "close:a"});
    wrote(0, 16384, 3);
    wrote(40960, 5000, 3);
    ASSERT_EQ(script({"await:wrote"}).status, 0);
    // Another process opens and reads while the writer's metadata is unstored.
    auto r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    r = script({"open:x:F", "read:x:0:16384:3", "close:x"});
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(path("go"), "");
    r = writer.get();
    EXPECT_EQ(r.status, 0) << r.err;
    wrote(8192, 4096, 4);
    expect_settled();
}

class disjoint_writers : public shared_state, public ::testing::WithParamInterface<bool> {};

TEST_P(disjoint_writers, both_processes_writes_survive_in_the_meta_file) {
    make_file(10 * bs + 77);
    bool a_closes_first = GetParam();
    std::vector<std::string> a{
        "open:a:F",       "write:a:0:4096:1", "write:a:8192:4096:1", "write:a:16384:4096:1",
        "signal:a_wrote", "await:b_wrote",    "read:a:4096:4096:2",  "write:a:24576:4096:1"};
    std::vector<std::string> b{
        "open:b:F",       "write:b:4096:4096:2", "write:b:12288:4096:2", "write:b:20480:4096:2",
        "signal:b_wrote", "await:a_wrote",       "read:b:0:4096:1",      "write:b:45056:100:2"};
    if (a_closes_first) {
        a.insert(a.end(), {"close:a", "signal:a_closed"});
        b.insert(b.end(), {"await:a_closed", "read:b:24576:4096:1", "close:b"});
    } else {
        b.insert(b.end(), {"close:b", "signal:b_closed"});
        a.insert(a.end(), {"await:b_closed", "read:a:45056:100:2", "close:a"});
    }
    auto first = script_async(a);
    auto second = script_async(b);
    auto ra = first.get(), rb = second.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    for (size_t block : {0, 2, 4, 6})
        wrote(block * bs, bs, 1);
    for (size_t block : {1, 3, 5})
        wrote(block * bs, bs, 2);
    wrote(45056, 100, 2);
    expect_settled();

    // Damage found afterwards is repaired to what both wrote.
    overwrite(path("F"), 3 * bs + 5, "damage");
    auto r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
}

INSTANTIATE_TEST_SUITE_P(close_orders, disjoint_writers, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "a_first" : "b_first"; });

// A process writes into a block that another process rewrote and stored since
// the first one opened the file: the write builds on the other's content; it
// is not "repaired" back to what the first process had seen.
TEST_F(shared_state, write_over_a_block_another_process_rewrote) {
    make_file(8 * bs + 10);
    auto b = script_async({"open:b:F", "read:b:0:4096:0", "signal:b_open", "await:a_done",
                           "write:b:8202:100:2", "write:b:12288:4096:2", "close:b"});
    auto a = script({"await:b_open", "open:a:F", "write:a:8192:4096:1", "write:a:12300:50:1",
                     "close:a", "signal:a_done"});
    EXPECT_EQ(a.status, 0) << a.err;
    auto rb = b.get();
    EXPECT_EQ(rb.status, 0) << rb.err;
    wrote(8192, 4096, 1);
    wrote(12300, 50, 1);
    wrote(8202, 100, 2);
    wrote(12288, 4096, 2);
    expect_settled();
}

// Two users share the metadata directory: root writes a user's file and holds
// its writes unstored while the user writes and stores. What root made (the
// lock, the intent log, the meta file) is the file owner's, so the user's
// processes go on using it.
TEST_F(shared_state, the_owner_writes_a_file_whose_home_files_root_made) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    make_file(8 * bs);
    ASSERT_EQ(chown(path("F").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path("F").c_str(), 0644), 0);
    auto a =
        script_async({"open:a:F", "write:a:0:4096:1", "signal:a_wrote", "await:b_done", "close:a"});
    auto r = under({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", host("scripted"),
                    "await:a_wrote", "open:b:F", "read:b:0:4096:1", "write:b:8192:4096:2",
                    "write:b:16384:100:2", "close:b", "signal:b_done"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (r.status != 0) write_file(path("b_done"), "");
    auto ra = a.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    wrote(0, 4096, 1);
    wrote(8192, 4096, 2);
    wrote(16384, 100, 2);
    expect_settled();
    struct stat st;
    ASSERT_EQ(stat(meta_of("F").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the meta file is the file owner's";
    ASSERT_EQ(stat((home + "/.lock.65534").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "and so is its lock";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two processes write different bytes of one block over and over at once:
// every write goes through (the other's changes to the block are its writes,
// even while they go on), and the meta file ends exact.
TEST_F(shared_state, two_processes_hammer_one_block) {
    make_file(4 * bs);
    auto a = script_async({"open:a:F", "writes:a:0:1000:1:400", "close:a"});
    auto b = script_async({"open:b:F", "writes:b:2000:1000:3:400", "close:b"});
    auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    wrote(0, 1000, 2);
    wrote(2000, 1000, 4);
    expect_settled();
}

// Two processes append lines to one log at once with O_APPEND: no append is
// refused and no line is lost.
TEST_F(shared_state, two_appenders_lose_no_line) {
    auto a = script_async({"appends:log:37:1500:a"});
    auto b = script_async({"appends:log:37:1500:b"});
    auto ra = a.get(), rb = b.get();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    std::string log = read_file(path("log"));
    EXPECT_EQ(log.size(), 2u * 1500 * 37);
    EXPECT_EQ(std::count(log.begin(), log.end(), 'a'), 1500 * 36);
    EXPECT_EQ(std::count(log.begin(), log.end(), 'b'), 1500 * 36);
    auto r = under({"cat", "log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, log));
    EXPECT_TRUE(describes(read_file(meta_path(home, path("log"))), path("log")));
}

// A descriptor closed behind the library (as fclose does) whose number then
// goes to another file: at exit the record is stored from what it knows of its
// own file, and the other file is neither read for it nor touched.
TEST_F(shared_state, a_descriptor_number_reused_behind_the_library) {
    make_file(8 * bs);
    // Another length but the same allocation: a meta file made from it would fit F.
    std::string other = random_bytes(8 * bs - 2000, 9);
    write_file(path("G"), other);
    auto r = script({"open:a:F", "write:a:4096:4096:1", "rawclose:a", "rawopen:g:G", "exit"});
    ASSERT_EQ(r.status, 0) << r.err;
    wrote(4096, 4096, 1);
    EXPECT_TRUE(same_bytes(read_file(path("G")), other));
    EXPECT_FALSE(exists(meta_of("G")));
    expect_settled();
}

class forked_child : public shared_state, public ::testing::WithParamInterface<const char *> {};

TEST_P(forked_child, writes_of_parent_and_child_both_stand) {
    make_file(8 * bs);
    auto r =
        script({"open:a:F", "write:a:0:4096:1", std::string("fork:a:8192:5000:2:") + GetParam(),
                "read:a:8192:5000:2", "write:a:20480:4096:3", "close:a"});
    ASSERT_EQ(r.status, 0) << r.err;
    wrote(0, 4096, 1);
    wrote(8192, 5000, 2);
    wrote(20480, 4096, 3);
    expect_settled();
}

INSTANTIATE_TEST_SUITE_P(child_endings, forked_child, ::testing::Values("exit", "_exit"),
                         [](const auto &info) {
                             return std::string(info.param[0] == '_' ? "underscore_exit" : "exit");
                         });

TEST_F(shared_state, threads_writing_and_reading_at_once) {
    make_file(64 * bs);
    auto r = script({"threads:16:F:25"});
    ASSERT_EQ(r.status, 0) << r.err;
    content = pattern::bytes(24, 0, 64 * bs);
    expect_settled();
}

} // namespace
