// Meta files: content and length, round trips, lengths that count as absent,
// atomic replacement, and the fatal reports of a store.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "whole_file/file_check.h"
#include "whole_file/file_verdict.h"
#include "blocks/md5.h"
#include "home/meta_file.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

class meta_file : public unit::scratch_test {
  protected:
    // A record of a file of size bytes whose parity and table are filled with
    // a pattern of the seed, blocks slots.
    open_file *patterned(const std::string &name, size_t size, int64_t blocks, uint32_t seed) {
        write_file(name, unit::random_bytes(size, seed));
        open_file *record = open_record(name);
        if (record == nullptr) return nullptr;
        resize_open_file(record, blocks);
        fill(record, seed);
        return record;
    }

    static void fill(open_file *record, uint32_t seed) {
        bytes p = unit::random_bytes(page, seed * 2 + 1);
        memcpy(record->parity, p.data(), page);
        bytes t = unit::random_bytes(static_cast<size_t>(record->blocks()) * digest_size, seed * 2);
        if (!t.empty()) memcpy(record->slot(0), t.data(), t.size());
    }

    static bytes content_of(const open_file *record) {
        size_t table = static_cast<size_t>(record->blocks()) * digest_size;
        bytes out(page + table);
        memcpy(out.data(), record->parity, page);
        if (table > 0) memcpy(out.data() + page, record->slot(0), table);
        return out;
    }

    // A second record of the same file, as another open would make it.
    open_file *reopened(const std::string &name, int64_t blocks) {
        open_file *record = open_record(name);
        if (record != nullptr) resize_open_file(record, blocks);
        return record;
    }

    std::vector<std::string> meta_dir_entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(meta_dir_.c_str());
        if (d == nullptr) return names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// What is stored is the parity then blocks slots, with the file's own
// permission bits less the umask, and a later record of the file reads back
// exactly that.
TEST_F(meta_file, round_trips_at_every_table_size) {
    mode_t saved_umask = umask(022);
    // Others reach the files and the metadata directory (a record is never
    // more open than its file's path).
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(meta_dir_.c_str(), 0755), 0);
    for (int64_t blocks : {0, 1, 8, 24, 2056}) {
        char name[32];
        snprintf(name, sizeof name, "f%d", static_cast<int>(blocks));
        open_file *record =
            patterned(name, blocks == 0 ? 0 : 100, blocks, static_cast<uint32_t>(blocks) + 1);
        ASSERT_NE(record, nullptr);
        unit::store_locked(record);
        bytes stored = read_path(meta_of(record));
        EXPECT_EQ(stored.size(), page + 16 * static_cast<size_t>(blocks)) << blocks;
        EXPECT_EQ(stored, content_of(record)) << blocks;
        struct stat st;
        ASSERT_EQ(::stat(meta_of(record).c_str(), &st), 0);
        struct stat file_st;
        ASSERT_EQ(::stat(path(name).c_str(), &file_st), 0);
        EXPECT_EQ(st.st_mode & 07777, file_st.st_mode & 0777 & ~022u);

        open_file *again = reopened(name, blocks);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(load_meta(again), 0) << blocks;
        EXPECT_EQ(content_of(again), content_of(record)) << blocks;
    }
    umask(saved_umask);
}

// A file of 100 bytes with 8 slots: a zero parity, the digest of its 100
// bytes, seven zero slots. An empty file with none: 4096 zero bytes.
TEST_F(meta_file, generated_metadata_of_small_and_empty_files) {
    bytes content = unit::random_bytes(100, 5);
    write_file("small", content);
    open_file *record = open_record("small");
    ASSERT_NE(record, nullptr);
    record->set_slot_count(8);
    block_io io(record, record->fd);
    ASSERT_TRUE(generate_metadata(record, io));
    unit::store_locked(record);
    bytes expected(page + 8 * 16, 0);
    get_md5(expected.data() + page, content.data(), content.size());
    EXPECT_EQ(read_path(meta_of(record)), expected);

    write_file("empty", {});
    open_file *empty = open_record("empty");
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->blocks(), 0);
    block_io empty_io(empty, empty->fd);
    ASSERT_TRUE(generate_metadata(empty, empty_io));
    unit::store_locked(empty);
    EXPECT_EQ(read_path(meta_of(empty)), bytes(page, 0));
    open_file *again = reopened("empty", 0);
    EXPECT_EQ(load_meta(again), 0);
}

// blocks refreshed to more slots than the table holds (the file grew): the
// table grows for the store and the load, the new slots zero, and nothing is
// read or written beyond it.
TEST_F(meta_file, slot_count_beyond_the_tables_capacity) {
    open_file *record = patterned("f", page, 4, 17);
    ASSERT_NE(record, nullptr);
    bytes first_slots(record->slot(0), record->slot(0) + 4 * digest_size);
    record->set_slot_count(10);
    unit::store_locked(record);
    bytes stored = read_path(meta_of(record));
    ASSERT_EQ(stored.size(), page + 10 * digest_size);
    EXPECT_EQ(bytes(stored.begin() + page, stored.begin() + page + 4 * digest_size), first_slots);
    EXPECT_EQ(bytes(stored.begin() + page + 4 * digest_size, stored.end()),
              bytes(6 * digest_size, 0));

    open_file *again = reopened("f", 2);
    ASSERT_NE(again, nullptr);
    again->set_slot_count(10);
    ASSERT_EQ(load_meta(again), 0);
    ASSERT_GE((again->capacity() * 16), 10 * static_cast<int64_t>(digest_size));
    EXPECT_EQ(content_of(again), stored);
}

// A meta file whose length is not 4096 + 16 * some slot count counts as
// absent, and the record is left as it was. One of another slot count is used
// when its owner attribute shows it is this file's (the allocation the count
// follows changes behind everyone's back) and it has a slot for every block
// of the length it was stored for; without the attribute it counts as absent
// too.
TEST_F(meta_file, lengths_that_count_as_absent) {
    const off_t right = page + 24 * 16;
    const struct {
        off_t length;
        bool slots; // a whole number of slots
    } cases[] = {{0, false},         {1, false},         {page - 1, false},
                 {page, true},       {right - 16, true}, {right - 1, false},
                 {right + 1, false}, {right + 16, true}, {2 * right, true}};
    open_file *record = patterned("f", 3 * page, 24, 7);
    ASSERT_NE(record, nullptr);
    for (bool with_owner : {true, false}) {
        for (const auto &c : cases) {
            unit::store_locked(record);
            std::string meta = meta_of(record);
            if (!with_owner) removexattr(meta.c_str(), "user.varnostil.owner");
            char value[128];
            if (with_owner &&
                getxattr(meta.c_str(), "user.varnostil.owner", value, sizeof value) <= 0)
                GTEST_SKIP() << "no user extended attributes here";
            ASSERT_EQ(::truncate(meta.c_str(), c.length), 0);
            open_file *again = reopened("f", 24);
            ASSERT_NE(again, nullptr);
            fill(again, 99);
            bytes before = content_of(again);
            bool used = with_owner && c.slots && (c.length - page) / 16 >= 3;
            EXPECT_EQ(load_meta(again), used ? 0 : -1)
                << "length " << c.length << (with_owner ? " with" : " without") << " owner";
            if (used) {
                EXPECT_EQ(again->blocks(), std::max<int64_t>(24, (c.length - page) / 16));
            } else if (!(with_owner && c.slots)) {
                // (A torn one is read before it is found torn.)
                EXPECT_EQ(content_of(again), before) << "length " << c.length;
            }
            del_open_file(again);
        }
    }
    unit::store_locked(record);
    open_file *again = reopened("f", 24);
    EXPECT_EQ(load_meta(again), 0) << "the right length";
}

// A meta file stored without a sync may come back from a power cut torn:
// shorter than written, or with zeros where a page of it never reached the
// disk. Such a file counts as absent (the check takes the file as it is);
// zeros where a meta file may hold them (the parity of two equal blocks, the
// slots past the file's last block) do not make it torn.
TEST_F(meta_file, a_torn_meta_file_counts_as_absent) {
    bytes block = unit::random_bytes(page, 31);
    bytes content = block;
    content.insert(content.end(), block.begin(), block.end()); // parity zero
    bytes tail = unit::random_bytes(page * 300 + 100, 32);
    content.insert(content.end(), tail.begin(), tail.end());
    write_file("f", content);
    const int64_t blocks = 303;
    const off_t slots_at = page;
    const struct {
        const char *what;
        off_t zero_from, zero_to; // bytes of the meta file made zero
        off_t length;             // -1: as stored
        bool used;
    } cases[] = {
        {"as stored", 0, 0, -1, true},
        {"a zero parity", 0, page, -1, true},
        {"the second page zero", page, 2 * page, -1, false},
        {"the last block's slot zero", slots_at + 302 * 16, slots_at + 303 * 16, -1, false},
        {"cut short by a page", 0, 0, page + 256 * 16, false},
        {"cut to the parity", 0, 0, page, false},
        {"cut to the file's own blocks", 0, 0, page + 303 * 16, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open_file *record = open_record("f");
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        ASSERT_TRUE(generate_metadata(record, io));
        // (Slots past block 302 are zero: the count follows the allocation.)
        const int64_t slots = record->blocks();
        ASSERT_GE(slots, blocks);
        unit::store_locked(record);
        std::string meta = meta_of(record);
        char value[128];
        if (getxattr(meta.c_str(), "user.varnostil.owner", value, sizeof value) <= 0)
            GTEST_SKIP() << "no user extended attributes here";
        bytes stored = read_path(meta);
        if (c.zero_to > c.zero_from)
            std::fill(stored.begin() + c.zero_from, stored.begin() + c.zero_to, 0);
        if (c.length >= 0) stored.resize(static_cast<size_t>(c.length), 0);
        int fd = ::open(meta.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, stored.data(), stored.size()), static_cast<ssize_t>(stored.size()));
        ::close(fd);
        del_open_file(record);
        open_file *again = reopened("f", slots);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(load_meta(again), c.used ? 0 : -1);
        del_open_file(again);
        // The command's verdict: none, not a file at work.
        open_file *judged = reopened("f", slots);
        ASSERT_NE(judged, nullptr);
        block_io judge_io(judged, judged->fd);
        EXPECT_EQ(judge_file(judged, judge_io).kind,
                  c.used ? verdict_kind::intact : verdict_kind::no_metadata);
        del_open_file(judged);
    }
}

// Only a regular file can be a meta file: a FIFO at the meta path neither
// holds the host up nor is removed, and a directory (4096 bytes long, the
// length of an empty file's meta file) counts as absent rather than ending
// the host with a read error.
TEST_F(meta_file, something_else_at_the_meta_path_counts_as_absent) {
    write_file("f", unit::random_bytes(page, 8));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(mkfifo(record->meta_path, 0600), 0);
    EXPECT_EXIT(
        {
            alarm(5);
            bool absent = load_meta(record) == -1;
            delete_meta(record);
            exit(absent ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^$");
    struct stat st;
    EXPECT_EQ(::lstat(record->meta_path, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    write_file("empty", {});
    open_file *empty = open_record("empty");
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->blocks(), 0);
    ASSERT_EQ(mkdir(empty->meta_path, 0700), 0);
    EXPECT_EXIT(exit(load_meta(empty) == -1 ? 0 : 2), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(meta_file, missing_meta_file_counts_as_absent) {
    write_file("f", unit::random_bytes(page, 8));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(load_meta(record), -1);
}

// A store replaces the meta file by a rename: a reader holding the old one
// keeps seeing the old content, and no temporary file stays behind.
TEST_F(meta_file, store_replaces_the_meta_file_whole) {
    open_file *record = patterned("f", 3 * page, 24, 9);
    ASSERT_NE(record, nullptr);
    unit::store_locked(record);
    bytes old_content = content_of(record);
    int old_fd = ::open(meta_of(record).c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    fill(record, 10);
    unit::store_locked(record);
    EXPECT_EQ(read_path(meta_of(record)), content_of(record));
    bytes seen(old_content.size() + 1);
    EXPECT_EQ(::pread(old_fd, seen.data(), seen.size(), 0),
              static_cast<ssize_t>(old_content.size()));
    seen.pop_back();
    EXPECT_EQ(seen, old_content);
    ::close(old_fd);
    EXPECT_EQ(meta_dir_entries().size(), 1u);
}

// Whatever sits at the temporary file's name (a link to another file, or a
// file left by a killed store of an earlier process with this number) is
// replaced, never written through: the link's target keeps its content and
// the meta file is a regular file of its own.
TEST_F(meta_file, store_never_writes_through_what_it_finds_at_its_temporary_name) {
    open_file *record = patterned("f", 3 * page, 24, 18);
    ASSERT_NE(record, nullptr);
    const bytes victim = unit::random_bytes(1000, 19);
    write_file("victim", victim);
    const std::string temporary =
        meta_of(record) + "." + std::to_string(static_cast<int>(getpid())) + ".tmp";
    const struct {
        const char *what;
        bool symbolic;
    } cases[] = {{"symbolic link", true}, {"hard link", false}};
    for (const auto &c : cases) {
        ASSERT_EQ(c.symbolic ? ::symlink(path("victim").c_str(), temporary.c_str())
                             : ::link(path("victim").c_str(), temporary.c_str()),
                  0);
        unit::store_locked(record);
        EXPECT_EQ(read_file("victim"), victim) << c.what;
        struct stat st;
        ASSERT_EQ(::lstat(meta_of(record).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(read_path(meta_of(record)), content_of(record)) << c.what;
        EXPECT_EQ(meta_dir_entries().size(), 1u) << c.what;
    }
}

// A process killed at any moment of a store leaves the old meta file or the
// new one, never a torn one.
TEST_F(meta_file, store_killed_at_any_moment_leaves_old_or_new) {
    open_file *record = patterned("f", 3 * page, 2056, 11);
    ASSERT_NE(record, nullptr);
    const bytes first = content_of(record);
    fill(record, 12);
    const bytes second = content_of(record);
    unit::store_locked(record);
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (uint32_t i = 0;; ++i) {
                fill(record, 11 + (i & 1));
                unit::store_locked(record);
            }
        }
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        open_file *again = reopened("f", 2056);
        ASSERT_EQ(load_meta(again), 0) << "round " << round;
        bytes seen = content_of(again);
        EXPECT_TRUE(seen == first || seen == second) << "round " << round << ": torn meta file";
        del_open_file(again);
    }
}

// Writes beyond bytes fail (with EFBIG rather than a signal).
void limit_file_size(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The metadata directory on a small tmpfs of its own, so that its writes can
// be made to fail as on a full file system (root only: false elsewhere).
bool home_on_small_tmpfs(const std::string &dir) {
    if (geteuid() != 0) return false;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) return false;
    forget_home_reach();
    return true;
}

// Fills the tmpfs at dir but for pages free pages.
void leave_free_pages(const std::string &dir, size_t pages) {
    std::string filler = dir + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const bytes chunk(page, 0x5a);
    off_t size = lseek(fd, 0, SEEK_END);
    while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
        size += static_cast<off_t>(page);
    off_t keep = size - static_cast<off_t>(pages * page);
    ASSERT_EQ(ftruncate(fd, keep < 0 ? 0 : keep), 0);
    ::close(fd);
}

// Another process loading while stores go on always finds a whole meta file,
// the old content or the new.
TEST_F(meta_file, loads_during_stores_see_old_or_new) {
    open_file *record = patterned("f", 3 * page, 2056, 21);
    ASSERT_NE(record, nullptr);
    const bytes first = content_of(record);
    fill(record, 22);
    const bytes second = content_of(record);
    unit::store_locked(record);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (uint32_t i = 0;; ++i) {
            fill(record, 21 + (i & 1));
            unit::store_locked(record);
        }
    }
    int torn = 0, absent = 0;
    for (int i = 0; i < 300; ++i) {
        open_file *again = reopened("f", 2056);
        if (load_meta(again) != 0) {
            ++absent;
        } else {
            bytes seen = content_of(again);
            if (seen != first && seen != second) ++torn;
        }
        del_open_file(again);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(torn, 0);
}

// A store that fails part way (the metadata directory's file system full)
// ends the process with its report and leaves the earlier meta file as it
// was.
TEST_F(meta_file, failed_store_is_fatal_and_keeps_the_old_meta_file) {
    const std::string home = path("meta");
    if (!home_on_small_tmpfs(home)) GTEST_SKIP() << "a tmpfs of its own needs root";
    open_file *record = patterned("f", 3 * page, 24, 13);
    ASSERT_NE(record, nullptr);
    unit::store_locked(record);
    const bytes old_content = content_of(record);
    // Room for the parity block, none for the digests.
    leave_free_pages(home, 1);
    EXPECT_EXIT(
        {
            fill(record, 14);
            unit::store_locked(record);
        },
        ::testing::ExitedWithCode(1), "^Error: store_meta: write entire digest\n$");
    EXPECT_EQ(read_path(meta_of(record)), old_content);
    leave_free_pages(home, 0);
    EXPECT_EXIT(unit::store_locked(record), ::testing::ExitedWithCode(1),
                "^Error: store_meta: write parity block\n$");
    EXPECT_EQ(read_path(meta_of(record)), old_content);
    del_open_file(record);
    umount2(home.c_str(), MNT_DETACH);
}

TEST_F(meta_file, store_into_a_missing_directory_is_fatal) {
    open_file *record = patterned("f", page, 8, 15);
    ASSERT_NE(record, nullptr);
    std::string missing = path("no/such/dir");
    home_dir = missing.c_str();
    format_meta_path(record->meta_path, record->inode);
    EXPECT_EXIT(unit::store_locked(record), ::testing::ExitedWithCode(1),
                "^Error: store_meta: open meta file\n$");
}

// A meta file that cannot be put in place (a directory holds its name, as
// another user of a shared directory may leave there) is not stored: the
// process goes on, and the temporary file does not stay behind.
TEST_F(meta_file, store_blocked_by_a_directory_goes_on_and_leaves_no_temporary) {
    open_file *record = patterned("f", page, 8, 20);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(mkdir(record->meta_path, 0700), 0);
    write_file("meta/" + meta_of(record).substr(meta_dir_.size() + 1) + "/inside", {1});
    varnostil::meta_lock lock(record->uid, record->inode, true);
    varnostil::block_io io(record, record->fd);
    EXPECT_FALSE(store_meta(record, lock, io, varnostil::store_kind::as_written));
    EXPECT_EQ(meta_dir_entries().size(), 1u) << "only the directory";
    EXPECT_EQ(load_meta(record), -1);
}

// A store the host's own file size limit would cut short (ulimit -f) is not
// made: nothing is written, no temporary file is left, the process goes on.
TEST_F(meta_file, store_past_the_file_size_limit_is_not_made) {
    for (rlim_t bytes : {rlim_t{1000}, rlim_t{page + 10}}) {
        open_file *record = patterned("f", 4 * page, 8, 20);
        ASSERT_NE(record, nullptr);
        auto store_within_limit = [&] {
            limit_file_size(bytes);
            meta_lock lock(record->uid, record->inode, true);
            block_io io(record, record->fd);
            bool stored = store_meta(record, lock, io, store_kind::as_written);
            _exit(stored ? 2 : 0);
        };
        EXPECT_EXIT(store_within_limit(), ::testing::ExitedWithCode(0),
                    "past the file size limit.; not stored")
            << bytes;
        EXPECT_TRUE(meta_dir_entries().empty()) << bytes;
        del_open_file(record);
    }
}

// Removal: the record's own meta file goes; a missing one is no error, and
// removal by path reaches the same meta file through any of the file's names.
TEST_F(meta_file, delete_removes_the_files_meta_file) {
    open_file *record = patterned("f", page, 8, 16);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::link(path("f").c_str(), path("g").c_str()), 0);
    unit::store_locked(record);
    ASSERT_EQ(meta_dir_entries().size(), 1u);
    file_identity by_other_name;
    ASSERT_TRUE(identity_of_path(path("g").c_str(), false, &by_other_name, nullptr));
    delete_meta_for(by_other_name);
    EXPECT_TRUE(meta_dir_entries().empty());
    unit::store_locked(record);
    delete_meta(record);
    EXPECT_TRUE(meta_dir_entries().empty());
    testing::internal::CaptureStderr();
    delete_meta(record);
    delete_meta_for(
        file_identity{record->device, record->inode + 1, {0, 0, false}, owner_of(record)});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Where the host asked for the removal, a missing meta file is reported.
    testing::internal::CaptureStderr();
    delete_meta(record, missing_meta::warns);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the unlink to delete meta didn't work\n");
}

} // namespace
