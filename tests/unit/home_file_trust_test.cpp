// Which files of the metadata directory the library takes for a file's
// home files, the modes it gives them, and the intent log's bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "home/meta_identity.h"
#include "home/meta_trust.h"
#include "home/write_intent.h"
#include "intent_support.h"

using namespace varnostil;

namespace {

using home_file_trust = unit::intent_test;

// A regular file of mode at path, made afresh.
void make_file(const std::string &at, mode_t mode) {
    int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << at;
    ::close(fd);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
}

TEST_F(home_file_trust, only_the_owners_own_private_regular_file_is_a_home_file) {
    uid_t me = geteuid();
    file_owner owner{me, getegid(), S_IFREG | 0644};
    enum kind {
        file_0600,
        file_0644,
        group_writable,
        writable_by_all,
        hard_link,
        link,
        directory,
        fifo
    };
    struct entry {
        const char *what;
        kind made;
        bool trusted;
    };
    const entry entries[] = {
        {"the owner's, 0600", file_0600, true},
        {"the owner's, 0644", file_0644, true},
        {"group-writable", group_writable, false},
        {"writable by all", writable_by_all, false},
        {"a second name of another file", hard_link, false},
        {"a link", link, false},
        {"a directory", directory, false},
        {"a FIFO", fifo, false},
    };
    int n = 0;
    for (const entry &e : entries) {
        SCOPED_TRACE(e.what);
        std::string sub = path("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        std::string at = sub + "/record", other = sub + "/other";
        switch (e.made) {
        case file_0600:
            make_file(at, 0600);
            break;
        case file_0644:
            make_file(at, 0644);
            break;
        case group_writable:
            make_file(at, 0660);
            break;
        case writable_by_all:
            make_file(at, 0602);
            break;
        case hard_link:
            make_file(other, 0600);
            ASSERT_EQ(::link(other.c_str(), at.c_str()), 0);
            break;
        case link:
            make_file(other, 0600);
            ASSERT_EQ(::symlink(other.c_str(), at.c_str()), 0);
            break;
        case directory:
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
            break;
        case fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            break;
        }
        int fd = varnostil::open_home_file(at.c_str(), O_RDONLY, owner);
        EXPECT_EQ(fd >= 0, e.trusted);
        if (fd >= 0) ::close(fd);
    }
    if (me == 0) {
        // Another user's file is no home file of this owner's; root's is.
        std::string theirs = path("theirs");
        make_file(theirs, 0600);
        ASSERT_EQ(::chown(theirs.c_str(), 4343, 4343), 0);
        file_owner victim{4242, 4242, S_IFREG | 0644};
        EXPECT_LT(varnostil::open_home_file(theirs.c_str(), O_RDONLY, victim), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
        int fd = varnostil::open_home_file(theirs.c_str(), O_RDONLY, victim);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(home_file_trust, a_home_files_mode_never_opens_more_than_its_file) {
    struct mode_case {
        mode_t file;
        bool in_group;
        mode_t record;
    };
    for (mode_case c :
         {mode_case{0644, true, 0644}, mode_case{0640, true, 0640}, mode_case{0640, false, 0600},
          mode_case{0600, true, 0600}, mode_case{0000, true, 0600}, mode_case{0777, true, 0644},
          mode_case{0604, false, 0604}, mode_case{0066, true, 0644}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(home_file_mode({0, 0, S_IFREG | c.file}, c.in_group), c.record);
    }
}

// A process that keeps each directory's answer (the command's workers) gets
// for every path what one that asks afresh gets: the answer is kept only for
// paths of the same directories and the same group, whatever paths come in
// between.
TEST_F(home_file_trust, a_kept_directory_answer_serves_only_its_own_directories_and_group) {
    struct dir_case {
        const char *name;
        mode_t mode;
    };
    // "open" and "openx" share a prefix; "group" lets the group of its own
    // files through but nobody else's.
    for (dir_case d : {dir_case{"open", 0755}, dir_case{"openx", 0700}, dir_case{"group", 0750},
                       dir_case{"shut", 0700}}) {
        ASSERT_EQ(::mkdir(path(d.name).c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path(d.name).c_str(), d.mode), 0);
    }
    ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    struct file_case {
        std::string at;
        gid_t gid;
    };
    std::vector<file_case> files;
    for (const char *dir : {"open", "openx", "group", "shut"})
        for (int i = 0; i < 2; ++i) {
            std::string at = path(std::string(dir) + "/f" + std::to_string(i));
            make_file(at, 0644);
            if (HasFatalFailure()) return;
            // The second file of each directory in another group, where it can be.
            gid_t gid = getegid();
            if (i == 1 && root) {
                gid = getegid() + 4242;
                ASSERT_EQ(::chown(at.c_str(), static_cast<uid_t>(-1), gid), 0);
            }
            files.push_back({at, gid});
        }
    auto answer = [](const file_case &f) {
        struct stat st;
        EXPECT_EQ(::stat(f.at.c_str(), &st), 0);
        return path_read_bits(f.at.c_str(), st.st_dev, st.st_ino, f.gid);
    };
    std::vector<mode_t> fresh;
    for (const file_case &f : files)
        fresh.push_back(answer(f));
    EXPECT_EQ(fresh[0], 0044u);
    EXPECT_EQ(fresh[2], 0u);
    EXPECT_EQ(fresh[4], 0040u);
    if (root) {
        EXPECT_EQ(fresh[5], 0u);
    }
    // In order, backwards, and jumping between directories.
    keep_directory_reach(true);
    for (size_t round = 0; round < 3; ++round)
        for (size_t k = 0; k < files.size(); ++k) {
            size_t i = round == 0 ? k : round == 1 ? files.size() - 1 - k : (k * 3) % files.size();
            SCOPED_TRACE(files[i].at);
            EXPECT_EQ(answer(files[i]), fresh[i]);
        }
    keep_directory_reach(false);
}

TEST_F(home_file_trust, a_temporary_name_taken_by_a_directory_gives_way_to_the_next) {
    write_file("f", unit::random_bytes(4096, 3));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    std::string first = meta_of(record) + "." + std::to_string(getpid()) + ".tmp";
    ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
    char name[meta_path_size + 64];
    int fd = create_temporary_home_file(name, sizeof name, record->meta_path, owner_of(record));
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(std::string(name), meta_of(record) + "." + std::to_string(getpid()) + ".1.tmp");
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, home_file_mode(owner_of(record), st.st_gid == record->gid));
    ::unlink(name);
}

// Runs that reach the last block number an intent log can name, and entries no
// process could have written.
TEST_F(home_file_trust, runs_at_the_ends_of_the_block_numbers) {
    write_file("f", unit::random_bytes(4096, 4));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    const int64_t end = std::numeric_limits<int64_t>::max();
    uint32_t other = static_cast<uint32_t>(getppid());
    put_entries(record, {{other, 0, 0, end - 10, end},
                         {other, 0, 0, 100, 200},
                         {other, 0, 0, end - 300, end - 11},
                         {0, 0, 0, 300, 400},
                         {0xffffffffu, 0, 0, 500, 600},
                         {other, 0, 0, -20, -1},
                         {other, 0, 0, 800, 700}});
    intent current;
    current.read(record);
    EXPECT_EQ(current.count(), 3u) << "entries no process wrote are no entries";
    for (int64_t b : {end, end - 10, end - 11, end - 300, int64_t{100}, int64_t{200}})
        EXPECT_TRUE(current.names(b)) << b;
    for (int64_t b : {end - 301, int64_t{99}, int64_t{201}, int64_t{350}, int64_t{550}, int64_t{-5},
                      int64_t{750}})
        EXPECT_FALSE(current.names(b)) << b;
}

// An intent log at its bound takes no more entries: the meta file goes instead, so
// the write it would have named can never be taken for damage.
TEST_F(home_file_trust, a_full_intent_log_gives_way_to_removing_the_meta_file) {
    write_file("f", unit::random_bytes(3 * 4096, 5));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    unit::store_locked(record);
    ASSERT_EQ(::access(meta_of(record).c_str(), F_OK), 0);
    put_entries(record, {});
    ASSERT_EQ(::truncate(intent_of(record).c_str(), intent_bytes_max), 0);
    EXPECT_EQ(announce_blocks(record, 1, 1), 0);
    EXPECT_NE(::access(meta_of(record).c_str(), F_OK), 0) << "the meta file went";
    struct stat st;
    ASSERT_EQ(::stat(intent_of(record).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, intent_bytes_max) << "nothing appended past the bound";
    intent current;
    current.read(record);
    EXPECT_EQ(current.count(), 0u);
}

} // namespace
