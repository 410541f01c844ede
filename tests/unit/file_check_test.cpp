// The open-time check of a whole file against its meta file, and the check
// of a run of blocks that reads serve.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/digest_table.h"
#include "whole_file/file_check.h"
#include "blocks/md5.h"
#include "home/meta_file.h"
#include "blocks/parity.h"
#include "whole_file/merged_store.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

class file_check : public unit::scratch_test {
  protected:
    open_file *checked(const std::string &name, int flags = O_RDWR) {
        open_file *record = open_record(name, flags);
        if (record == nullptr) return nullptr;
        block_io io(record, record->fd);
        check_at_open(record, io);
        return record;
    }

    // Protects content as name: its metadata generated and stored.
    void protect(const std::string &name, const bytes &content) {
        write_file(name, content);
        open_file *record = checked(name);
        ASSERT_NE(record, nullptr);
        ASSERT_TRUE(record->dirty());
        if (content.empty()) {
            // An empty file's metadata waits for its close: stored there.
            block_io io(record, record->fd);
            store_record(record, io);
        }
        del_open_file(record);
    }
};

struct check_case {
    const char *what;
    size_t size;
    std::vector<int64_t> damaged; // blocks damaged behind the library's back
    bool repaired;                // the file holds its protected content again
    bool corrupt;
};

class open_check : public file_check, public ::testing::WithParamInterface<check_case> {};

TEST_P(open_check, outcome) {
    const check_case c = GetParam();
    bytes content = unit::random_bytes(c.size, 1);
    protect("f", content);
    for (int64_t b : c.damaged) {
        size_t at = static_cast<size_t>(b) * page;
        overwrite("f", static_cast<off_t>(at), {static_cast<unsigned char>(content[at] ^ 0x80)});
    }
    bytes damaged = read_file("f");
    open_file *record = checked("f");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(read_file("f"), c.repaired ? content : damaged) << c.what;
    EXPECT_EQ(record->corrupt(), c.corrupt) << c.what;
    EXPECT_FALSE(record->dirty()) << c.what << ": a check stores nothing";
}

INSTANTIATE_TEST_SUITE_P(
    cases, open_check,
    ::testing::Values(check_case{"clean", 5 * page + 10, {}, true, false},
                      check_case{"first block", 5 * page + 10, {0}, true, false},
                      check_case{"middle block", 5 * page + 10, {2}, true, false},
                      check_case{"last whole block", 5 * page + 10, {4}, true, false},
                      check_case{"trailing partial block", 5 * page + 10, {5}, false, true},
                      check_case{"two blocks", 5 * page + 10, {1, 3}, false, true},
                      check_case{"whole and partial block", 5 * page + 10, {1, 5}, false, true},
                      check_case{"block beyond a read run", 70 * page, {66}, true, false},
                      check_case{"small file", 100, {0}, false, true},
                      check_case{"empty file", 0, {}, true, false}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// Without a meta file the content is taken as it is: generated, stored, and
// the record dirty; the stored table is each block's digest.
TEST_F(file_check, generates_and_stores_without_a_meta_file) {
    bytes content = unit::random_bytes(2 * page + 100, 2);
    write_file("f", content);
    open_file *record = checked("f");
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->dirty());
    EXPECT_FALSE(record->corrupt());
    bytes expected(page + static_cast<size_t>(record->blocks()) * digest_size, 0);
    for (size_t b = 0; b < 3; ++b) {
        bytes block = unit::block_of(content, b);
        if (block.size() == page) xor_block(expected.data(), block.data());
        get_md5(expected.data() + page + b * digest_size, block.data(), block.size());
    }
    EXPECT_EQ(read_path(meta_of(record)), expected);
}

// A file that grew or shrank behind the library's back keeps its slot count
// only when its allocation does; with the same count, a slot that describes a
// block the file no longer has is damage.
TEST_F(file_check, stored_slot_beyond_the_files_end_is_damage) {
    bytes content = unit::random_bytes(3 * page, 3);
    write_file("f", content);
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    if (record->blocks() < 4) GTEST_SKIP() << "needs slots beyond the last block (allocation)";
    block_io io(record, record->fd);
    ASSERT_TRUE(generate_metadata(record, io));
    record->reserve(4); // the table holds only the file's blocks in memory
    record->slot(3)[0] = 1;
    check_result one = check_file(record, io);
    EXPECT_TRUE(one.one_block());
    EXPECT_EQ(one.first_differing, 3);
    record->slot(2)[0] ^= 1;
    check_result two = check_file(record, io);
    EXPECT_EQ(two.differing, 2);
    EXPECT_EQ(two.first_differing, 2);
}

// The slot count follows the allocation (eight slots a block for a fully
// allocated file), but slots past the last block are zero: the table holds in
// memory only the file's blocks. A stored slot past them that is not zero is
// still damage, as it is when the table holds it.
TEST_F(file_check, the_table_holds_the_files_blocks_and_still_sees_every_stored_slot) {
    bytes content = unit::random_bytes(3 * page, 3);
    protect("f", content);
    // As the open path makes it: the table holds the file's blocks.
    auto opened = [&] {
        open_file *record = open_record("f");
        if (record != nullptr) record->start_table(record->blocks());
        return record;
    };
    open_file *record = opened();
    ASSERT_NE(record, nullptr);
    {
        block_io io(record, record->fd);
        check_at_open(record, io);
    }
    if (record->blocks() < 11) GTEST_SKIP() << "needs slots beyond the last block (allocation)";
    const int64_t slots = record->blocks();
    EXPECT_EQ(record->capacity(), 3);
    EXPECT_FALSE(record->corrupt());
    std::string meta = meta_of(record);
    EXPECT_EQ(read_path(meta).size(), page + static_cast<size_t>(slots) * digest_size);
    del_open_file(record);

    int fd = ::open(meta.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    unsigned char one = 1;
    ASSERT_EQ(::pwrite(fd, &one, 1, static_cast<off_t>(page + 10 * digest_size)), 1);
    ::close(fd);
    record = opened();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->capacity(), 3);
    ASSERT_EQ(load_meta(record), 0);
    EXPECT_EQ(record->blocks(), slots);
    block_io io(record, record->fd);
    check_result found = check_file(record, io);
    EXPECT_TRUE(found.one_block());
    EXPECT_EQ(found.first_differing, 10);
}

// A file just made (empty, nothing at its meta name) gets its metadata once,
// at its close, not also at the open that made it. Where something stands at
// the name already (an earlier file's meta file with the inode number), the
// open replaces it at once, as for any file without a usable meta file.
TEST_F(file_check, an_empty_new_file_is_stored_once_at_its_close) {
    for (bool leftover : {false, true}) {
        write_file("f", {});
        open_file *record = open_record("f");
        ASSERT_NE(record, nullptr);
        std::string meta = meta_of(record);
        if (leftover) {
            int fd = ::open(meta.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            bytes old(page + 2 * digest_size, 7);
            ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
            ::close(fd);
        }
        block_io io(record, record->fd);
        check_at_open(record, io);
        EXPECT_TRUE(record->dirty()) << leftover;
        struct stat st;
        EXPECT_EQ(::stat(meta.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(page), leftover)
            << leftover;
        store_record(record, io);
        EXPECT_EQ(read_path(meta), bytes(page, 0)) << leftover;
        del_open_file(record);
        ASSERT_EQ(::unlink(path("f").c_str()), 0);
        ::unlink(meta.c_str());
    }
}

// A file shorter than its record says cannot be vouched for.
TEST_F(file_check, a_file_shorter_than_its_size_is_corrupt) {
    write_file("f", unit::random_bytes(2 * page, 4));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    record->set_size(3 * page);
    resize_open_file(record, 3);
    block_io io(record, record->fd);
    EXPECT_FALSE(generate_metadata(record, io));
    // Without a descriptor of its own the check cannot take the length afresh.
    record->fd = -1;
    check_at_open(record, io);
    EXPECT_TRUE(record->corrupt());
}

// scan_blocks checks exactly the blocks asked for and shows each one's bytes.
TEST_F(file_check, scan_blocks_covers_the_range_asked_for) {
    bytes content = unit::random_bytes(6 * page + 50, 5);
    write_file("f", content);
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    ASSERT_TRUE(generate_metadata(record, io));
    record->slot(1)[0] ^= 1; // block 1 and block 4 now "damaged"
    record->slot(4)[0] ^= 1;
    const struct {
        int64_t first, last, differing, first_differing;
    } cases[] = {
        {0, 0, 0, -1}, {1, 1, 1, 1},   {2, 3, 0, -1}, {2, 4, 1, 4},  {0, 6, 2, 1},
        {5, 6, 0, -1}, {5, 99, 0, -1}, {7, 9, 0, -1}, {3, 2, 0, -1},
    };
    for (const auto &c : cases) {
        std::vector<int64_t> seen;
        bool bytes_right = true;
        check_result outcome = scan_blocks(
            record, io, c.first, c.last, [&](int64_t b, const unsigned char *data, size_t length) {
                seen.push_back(b);
                bytes block = unit::block_of(content, b);
                bytes_right = bytes_right && block.size() == length &&
                              memcmp(block.data(), data, length) == 0;
            });
        EXPECT_TRUE(outcome.readable);
        EXPECT_EQ(outcome.differing, c.differing) << c.first << ".." << c.last;
        EXPECT_EQ(outcome.first_differing, c.first_differing) << c.first << ".." << c.last;
        std::vector<int64_t> expected;
        for (int64_t b = c.first; b <= c.last && b <= 6; ++b)
            expected.push_back(b);
        EXPECT_EQ(seen, expected) << c.first << ".." << c.last;
        EXPECT_TRUE(bytes_right);
    }
}

} // namespace
