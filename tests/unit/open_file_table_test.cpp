// The open-file table: records, the descriptor map, table sizing, and the fatal
// reports of the frame (fstat failure, memory, the metadata directory).

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "frame/descriptor_table.h"
#include "frame/fatal.h"
#include "frame/open_file.h"
#include "frame/real_calls.h"
#include "frame/start.h"
#include "unit_support.h"

// Huge allocations must fail with a null pointer (the library reports them)
// rather than end the process inside the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using namespace varnostil;

class open_file_table : public unit::scratch_test {};

bool all_zero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST_F(open_file_table, new_record_is_clean_with_zero_parity_and_no_table) {
    open_file *record = new_open_file("some/path");
    EXPECT_EQ(open_file_head, record);
    EXPECT_STREQ(record->path, "some/path");
    EXPECT_TRUE(all_zero(record->parity, block_size));
    EXPECT_EQ((record->capacity() * 16), 0);
    EXPECT_FALSE(record->dirty());
    EXPECT_FALSE(record->corrupt());
    EXPECT_EQ(record->fd, -1);
    EXPECT_EQ(get_open_file(0), nullptr);
}

// Records for one path are independent; deleting any one of them (head,
// middle, tail of the list) leaves the others listed and intact.
TEST_F(open_file_table, del_relinks_the_list_at_every_position) {
    for (int victim = 0; victim < 3; ++victim) {
        open_file *r[3];
        for (int i = 0; i < 3; ++i) {
            r[i] = new_open_file("same");
            r[i]->inode = 100 + i;
            r[i]->device = 7;
            r[i]->parity[0] = static_cast<unsigned char>(i + 1);
        }
        // List order is newest first: r[2], r[1], r[0].
        del_open_file(r[victim]);
        int listed = 0;
        for (open_file *p = open_file_head; p != nullptr; p = p->next) {
            EXPECT_NE(p, r[victim]);
            ++listed;
        }
        EXPECT_EQ(listed, 2) << "victim " << victim;
        for (int i = 0; i < 3; ++i) {
            if (i == victim) continue;
            EXPECT_EQ(find_open_file(7, 100 + i), r[i]);
            EXPECT_EQ(r[i]->parity[0], i + 1);
        }
        EXPECT_EQ(find_open_file(7, 100 + victim), nullptr);
        while (open_file_head != nullptr)
            del_open_file(open_file_head);
    }
}

TEST_F(open_file_table, find_tells_files_apart_by_device_and_inode) {
    open_file *a = new_open_file("a");
    a->device = 1;
    a->inode = 42;
    open_file *b = new_open_file("b");
    b->device = 2;
    b->inode = 42;
    EXPECT_EQ(find_open_file(1, 42), a);
    EXPECT_EQ(find_open_file(2, 42), b);
    EXPECT_EQ(find_open_file(3, 42), nullptr);
    EXPECT_EQ(find_open_file(1, 43), nullptr);
}

// A descriptor number handed out again (its descriptor closed behind the
// library) maps to the newest record, far beyond the first table size too.
TEST_F(open_file_table, newest_record_wins_for_a_descriptor_number) {
    for (int fd : {3, 63, 64, 1000, 70000}) {
        open_file *old_record = new_open_file("old");
        open_file *new_record = new_open_file("new");
        attach_descriptor(old_record, fd);
        EXPECT_EQ(get_open_file(fd), old_record);
        attach_descriptor(new_record, fd);
        EXPECT_EQ(get_open_file(fd), new_record) << fd;
        EXPECT_EQ(new_record->fd, fd);
        EXPECT_EQ(get_open_file(fd + 1), nullptr);
        EXPECT_EQ(detach_descriptor(fd), new_record);
        EXPECT_EQ(get_open_file(fd), nullptr);
        del_open_file(new_record);
        del_open_file(old_record);
    }
    EXPECT_EQ(get_open_file(-1), nullptr);
    EXPECT_EQ(get_open_file(INT_MAX), nullptr);
}

// All descriptors of one file share its record; the record follows the
// descriptors that remain as others are let go.
TEST_F(open_file_table, descriptors_of_one_file_share_the_record) {
    open_file *record = new_open_file("shared");
    attach_descriptor(record, 5);
    attach_descriptor(record, 9);
    attach_descriptor(record, 12);
    EXPECT_EQ(record->refs(), 3);
    EXPECT_EQ(get_open_file(5), record);
    EXPECT_EQ(get_open_file(9), record);
    EXPECT_EQ(get_open_file(12), record);

    EXPECT_EQ(detach_descriptor(12), record); // the newest: fd moves to another
    EXPECT_EQ(record->refs(), 2);
    EXPECT_TRUE(record->fd == 5 || record->fd == 9) << record->fd;
    EXPECT_EQ(detach_descriptor(12), nullptr); // already forgotten
    EXPECT_EQ(record->refs(), 2);
    EXPECT_EQ(detach_descriptor(5), record);
    EXPECT_EQ(record->fd, 9);
    EXPECT_EQ(detach_descriptor(9), record);
    EXPECT_EQ(record->refs(), 0);
    EXPECT_EQ(record->fd, -1);
}

// Deleting a record forgets every descriptor still mapped to it, so no
// lookup returns released memory (the sanitizer run makes this visible).
TEST_F(open_file_table, del_forgets_descriptors_still_mapped) {
    open_file *record = new_open_file("gone");
    open_file *other = new_open_file("stays");
    attach_descriptor(record, 20);
    attach_descriptor(record, 21);
    attach_descriptor(other, 22);
    del_open_file(record);
    EXPECT_EQ(get_open_file(20), nullptr);
    EXPECT_EQ(get_open_file(21), nullptr);
    EXPECT_EQ(get_open_file(22), other);
    EXPECT_EQ(detach_descriptor(20), nullptr);
    EXPECT_EQ(detach_descriptor(22), other);
}

struct resize_case {
    int64_t from; // slots before (0: no table yet)
    int64_t to;
};

class resize_open_file_cases : public unit::scratch_test,
                               public ::testing::WithParamInterface<resize_case> {};

// A resized table keeps the slots both sizes hold and is zero beyond them.
TEST_P(resize_open_file_cases, keeps_common_slots_and_zero_fills_the_rest) {
    const resize_case c = GetParam();
    open_file *record = new_open_file("r");
    if (c.from > 0) {
        resize_open_file(record, c.from);
        for (int64_t i = 0; i < c.from * 16; ++i)
            record->slot(0)[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    resize_open_file(record, c.to);
    EXPECT_EQ(record->blocks(), c.to);
    EXPECT_EQ((record->capacity() * 16), c.to * 16);
    int64_t kept = std::min(c.from, c.to) * 16;
    for (int64_t i = 0; i < kept; ++i)
        ASSERT_EQ(record->slot(0)[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    EXPECT_TRUE(all_zero(record->slot(0) + kept, static_cast<size_t>(c.to * 16 - kept)));
}

INSTANTIATE_TEST_SUITE_P(sizes, resize_open_file_cases,
                         ::testing::Values(resize_case{0, 0}, resize_case{0, 1}, resize_case{0, 24},
                                           resize_case{3, 3}, resize_case{3, 10},
                                           resize_case{10, 3}, resize_case{10, 0},
                                           resize_case{1, 4096}));

// reserve_slots grows the capacity without touching the slots in use.
TEST_F(open_file_table, reserve_slots_grows_capacity_only) {
    open_file *record = new_open_file("r");
    resize_open_file(record, 4);
    memset(record->slot(0), 0xab, 64);
    record->reserve(4);
    EXPECT_EQ((record->capacity() * 16), 64);
    record->reserve(5);
    EXPECT_GE((record->capacity() * 16), 5 * 16);
    EXPECT_EQ(record->blocks(), 4);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(record->slot(0)[i], 0xab);
    EXPECT_TRUE(
        all_zero(record->slot(0) + 64, static_cast<size_t>((record->capacity() * 16) - 64)));
    record->reserve(1000);
    EXPECT_GE((record->capacity() * 16), 1000 * 16);
    EXPECT_EQ(record->blocks(), 4);
}

// update_open_file takes everything from the descriptor, including the slot
// count (allocation where it exceeds the block count, otherwise the block
// count) and the meta path named after the inode.
TEST_F(open_file_table, update_takes_identity_size_slots_and_meta_path) {
    struct file_case {
        const char *name;
        off_t size;
        bool sparse; // made by truncate alone: nothing allocated
    } cases[] = {
        {"empty", 0, false},      {"small", 100, false},     {"two", 2 * 4096, false},
        {"partial", 8292, false}, {"sparse", 1 << 20, true}, {"sparse_odd", 40961, true},
    };
    for (const auto &c : cases) {
        if (c.sparse) {
            write_file(c.name, {});
            ASSERT_EQ(::truncate(path(c.name).c_str(), c.size), 0);
        } else {
            write_file(c.name, unit::random_bytes(static_cast<size_t>(c.size), 1));
        }
        struct stat st;
        ASSERT_EQ(::stat(path(c.name).c_str(), &st), 0);
        open_file *record = open_record(c.name, O_RDONLY);
        ASSERT_NE(record, nullptr);
        int64_t whole = (c.size + 4095) / 4096;
        int64_t expected = st.st_blocks > whole ? st.st_blocks : whole;
        EXPECT_EQ(record->blocks(), expected) << c.name;
        EXPECT_EQ((record->capacity() * 16), expected * 16) << c.name;
        EXPECT_GE(record->blocks(), whole) << c.name << ": every block needs a slot";
        if (c.sparse) {
            EXPECT_EQ(record->blocks(), whole) << c.name;
        }
        EXPECT_EQ(record->size(), c.size);
        EXPECT_EQ(record->inode, st.st_ino);
        EXPECT_EQ(record->device, st.st_dev);
        EXPECT_EQ(record->fd, fds_.back());
        char name[17];
        snprintf(name, sizeof name, "%016lx", static_cast<unsigned long>(st.st_ino));
        EXPECT_EQ(meta_of(record), meta_dir_ + "/" + name);
    }
}

TEST(slot_count, follows_allocation_only_where_it_exceeds_the_block_count) {
    struct {
        int64_t st_blocks;
        off_t size;
        int64_t slots;
    } cases[] = {
        {0, 0, 0},     {8, 0, 8},    {0, 1, 1},         {1, 100, 1},
        {8, 100, 8},   {8, 4096, 8}, {0, 4096, 1},      {24, 8292, 24},
        {3, 8292, 3},  {2, 8292, 3}, {0, 1 << 20, 256}, {2056, 1 << 20, 2056},
        {-5, 4096, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(slot_count(c.st_blocks, c.size), c.slots)
            << "st_blocks " << c.st_blocks << " size " << c.size;
}

TEST(format_meta_path, names_the_inode_in_sixteen_hex_digits) {
    const char *saved = home_dir;
    char out[meta_path_size];
    home_dir = "/m";
    format_meta_path(out, 255);
    EXPECT_STREQ(out, "/m/00000000000000ff");
    format_meta_path(out, static_cast<ino_t>(0xfedcba9876543210ULL));
    EXPECT_STREQ(out, "/m/fedcba9876543210");
    home_dir = "";
    format_meta_path(out, 1);
    EXPECT_STREQ(out, "/0000000000000001");
    // The longest directory start-up accepts still leaves room for all digits.
    std::string longest(home_dir_max, 'd');
    home_dir = longest.c_str();
    format_meta_path(out, static_cast<ino_t>(0xabcdef0123456789ULL));
    EXPECT_EQ(std::string(out), longest + "/abcdef0123456789");
    home_dir = saved;
}

// Fatal reports: "Error: MESSAGE", status 1.

using open_file_table_death = open_file_table;

TEST_F(open_file_table_death, fstat_failure_in_update_is_fatal) {
    EXPECT_EXIT(
        {
            open_file *record = new_open_file("x");
            update_open_file(record, -1);
        },
        ::testing::ExitedWithCode(1), "^Error: open: could not fstat file\\.\n$");
    int fd = ::open(path("").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd); // a descriptor number that was valid a moment ago
    EXPECT_EXIT(
        {
            open_file *record = new_open_file("x");
            update_open_file(record, fd);
        },
        ::testing::ExitedWithCode(1), "^Error: open: could not fstat file\\.\n$");
}

// The sanitizer run may warn about the failed allocation before the report.
TEST_F(open_file_table_death, a_table_that_cannot_be_had_is_reported) {
    EXPECT_EXIT(
        {
            open_file *record = new_open_file("x");
            resize_open_file(record, int64_t{1} << 50);
        },
        ::testing::ExitedWithCode(1), "(^|\n)Error: resize_open_file: out of memory\n$");
}

TEST(fatal_report, formats_one_line_and_ends_with_status_1) {
    EXPECT_EXIT(error("rec:write"), ::testing::ExitedWithCode(1), "^Error: rec:write\n$");
    EXPECT_EXIT(chkerr(-1, "dm:open"), ::testing::ExitedWithCode(1), "^Error: dm:open\n$");
    EXPECT_EXIT(out_of_memory("new_open_file"), ::testing::ExitedWithCode(1),
                "^Error: new_open_file: out of memory\n$");
    // A message too long for the report's buffer still ends in one newline.
    std::string longer(2000, 'm');
    EXPECT_EXIT(error(longer.c_str()), ::testing::ExitedWithCode(1), "^Error: m+\n$");
}

// Start-up runs once per process, so each case runs in a fresh one.
class start_up_death : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_style_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }
    std::string saved_style_;
};

TEST_F(start_up_death, home_directory_too_long_for_a_meta_path) {
    EXPECT_EXIT(
        {
            std::string home(home_dir_max + 1, 'h');
            setenv("VARNOSTIL_HOME", home.c_str(), 1);
            fs_init();
        },
        ::testing::ExitedWithCode(1),
        "^Error: fs_init: VARNOSTIL_HOME is too long to hold a meta path\n$");
}

TEST_F(start_up_death, longest_home_directory_and_empty_one_are_accepted) {
    for (size_t length : {home_dir_max, size_t{0}}) {
        EXPECT_EXIT(
            {
                std::string home(length, 'h');
                setenv("VARNOSTIL_HOME", home.c_str(), 1);
                fs_init();
                bool filled = o_open_2 != nullptr && o_pread != nullptr && o_unlink != nullptr;
                exit(filled && strlen(home_dir) == length ? 0 : 2);
            },
            ::testing::ExitedWithCode(0), "^$")
            << length;
    }
}

TEST_F(start_up_death, unset_home_directory) {
    EXPECT_EXIT(
        {
            unsetenv("VARNOSTIL_HOME");
            fs_init();
        },
        ::testing::ExitedWithCode(1),
        "^Error: Environment variable VARNOSTIL_HOME is not set\\.\n$");
}

} // namespace
