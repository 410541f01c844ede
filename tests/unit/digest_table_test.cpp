// Digest tables: comparing a file with its table, and generating one from a
// file's content.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "blocks/block_io.h"
#include "blocks/digest_table.h"
#include "whole_file/file_check.h"
#include "blocks/md5.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

bytes md5_of(const bytes &data) {
    bytes out(digest_size);
    get_md5(out.data(), data.data(), data.size());
    return out;
}

bytes slot(const unsigned char *table, int64_t i) {
    return bytes(table + i * digest_size, table + (i + 1) * digest_size);
}

struct compare_case {
    int64_t blocks;
    std::set<int64_t> changed; // slots given a different digest
};

class compare_table : public unit::scratch_test {};

// The check of a file against its table finds no differing block, the one
// that differs, or that several do (counted to two, the first named).
TEST_F(compare_table, check_file_outcomes) {
    const compare_case cases[] = {
        {8, {}},        {8, {5}}, {8, {0}}, {8, {7}}, {8, {2, 7}},    {8, {0, 1}},
        {8, {1, 3, 6}}, {1, {}},  {1, {0}}, {0, {}},  {2056, {2055}}, {2056, {0, 2055}},
    };
    uint32_t seed = 3;
    for (const auto &c : cases) {
        write_file("f", unit::random_bytes(static_cast<size_t>(c.blocks) * page, seed++));
        open_file *record = open_record("f", O_RDONLY);
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        ASSERT_TRUE(generate_metadata(record, io));
        for (int64_t i : c.changed)
            record->slot(i)[15] ^= 1; // one bit of the slot
        check_result r = check_file(record, io);
        SCOPED_TRACE(testing::Message()
                     << "blocks " << c.blocks << ", " << c.changed.size() << " changed");
        EXPECT_TRUE(r.readable);
        EXPECT_EQ(r.differing, static_cast<int64_t>(std::min<size_t>(c.changed.size(), 2)));
        EXPECT_EQ(r.first_differing, c.changed.empty() ? -1 : *c.changed.begin());
        EXPECT_EQ(r.clean(), c.changed.empty());
        EXPECT_EQ(r.one_block(), c.changed.size() == 1);
        del_open_file(record);
    }
}

// Slots past the last block count while they are in use; capacity beyond the
// slots in use is not looked at.
TEST_F(compare_table, looks_at_the_slots_in_use_only) {
    write_file("f", unit::random_bytes(6 * page, 9));
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    record->set_slot_count(8);
    ASSERT_TRUE(generate_metadata(record, io));
    record->reserve(12);
    record->slot(10)[0] = 1;
    EXPECT_TRUE(check_file(record, io).clean());
    record->slot(7)[0] = 1;
    check_result r = check_file(record, io);
    EXPECT_TRUE(r.one_block());
    EXPECT_EQ(r.first_differing, 7);
}

TEST(digest_block, zero_block_digest_is_the_md5_of_a_zero_block) {
    bytes zero(page, 0);
    EXPECT_EQ(slot(zero_block_digest(), 0), md5_of(zero));
    unsigned char out[digest_size];
    memset(out, 0xee, sizeof out);
    digest_block(out, zero.data(), 0);
    EXPECT_EQ(slot(out, 0), bytes(digest_size, 0)) << "an absent block has a zero slot";
}

class generate_table : public unit::scratch_test {
  protected:
    // Generates the record's table (and parity) from its file.
    bytes generate(open_file *record) {
        block_io io(record, record->fd);
        EXPECT_TRUE(generate_metadata(record, io));
        return unit::table_of(record);
    }

    // The table an independent generation gives: each block's MD5 (the
    // partial one over its own bytes), zero beyond.
    static bytes expected_table(const bytes &content, int64_t slots) {
        bytes table(static_cast<size_t>(slots) * digest_size, 0);
        for (size_t b = 0; b * page < content.size() && static_cast<int64_t>(b) < slots; ++b) {
            bytes d = md5_of(unit::block_of(content, b));
            memcpy(table.data() + b * digest_size, d.data(), digest_size);
        }
        return table;
    }
};

// Files of many shapes, the run boundary of the large reads included.
TEST_F(generate_table, slots_hold_each_blocks_digest_and_zero_beyond) {
    const size_t sizes[] = {
        1,         100,           4095,      4096,          4097, 2 * 4096 + 100,
        64 * 4096, 64 * 4096 + 1, 65 * 4096, 130 * 4096 + 7};
    uint32_t seed = 10;
    for (size_t size : sizes) {
        char name[32];
        snprintf(name, sizeof name, "f%zu", size);
        bytes content = unit::random_bytes(size, seed++);
        write_file(name, content);
        open_file *record = open_record(name, O_RDONLY);
        ASSERT_NE(record, nullptr);
        ASSERT_GE(record->blocks(), static_cast<int64_t>((size + page - 1) / page));
        EXPECT_EQ(generate(record), expected_table(content, record->blocks())) << size;
    }
}

// The example of two whole blocks and a partial third, with 24 slots.
TEST_F(generate_table, partial_third_block_with_24_slots) {
    bytes content = unit::random_bytes(2 * page + 100, 4);
    write_file("f", content);
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    resize_open_file(record, 24);
    bytes table = generate(record);
    EXPECT_EQ(slot(table.data(), 0), md5_of(unit::block_of(content, 0)));
    EXPECT_EQ(slot(table.data(), 1), md5_of(unit::block_of(content, 1)));
    EXPECT_EQ(slot(table.data(), 2), md5_of(bytes(content.begin() + 2 * page, content.end())));
    for (int64_t i = 3; i < 24; ++i)
        EXPECT_EQ(slot(table.data(), i), bytes(digest_size, 0)) << i;
}

// A sparse file (nothing allocated) and a file of size 0 are hashed without
// complaint; the empty file's slots are all zero.
TEST_F(generate_table, sparse_and_empty_files) {
    write_file("sparse", {});
    ASSERT_EQ(::truncate(path("sparse").c_str(), 1 << 20), 0);
    open_file *record = open_record("sparse", O_RDONLY);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->blocks(), 256);
    bytes table = generate(record);
    for (int64_t i = 0; i < 256; ++i)
        ASSERT_EQ(slot(table.data(), i), slot(zero_block_digest(), 0)) << i;

    write_file("empty", {});
    open_file *empty = open_record("empty", O_RDONLY);
    ASSERT_NE(empty, nullptr);
    resize_open_file(empty, 8);
    EXPECT_EQ(generate(empty), bytes(8 * digest_size, 0));
}

// Exactly the blocks below the record's size are hashed: bytes the file
// gained since its fstat do not enter the table, and a table with fewer slots
// than the file has blocks is not written past its end.
TEST_F(generate_table, hashes_exactly_what_the_size_covers) {
    bytes content = unit::random_bytes(3 * page, 5);
    write_file("f", content);
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    record->set_size(page + 100);
    bytes table = generate(record);
    EXPECT_EQ(slot(table.data(), 0), md5_of(unit::block_of(content, 0)));
    EXPECT_EQ(slot(table.data(), 1),
              md5_of(bytes(content.begin() + page, content.begin() + page + 100)));
    for (int64_t i = 2; i < record->blocks(); ++i)
        EXPECT_EQ(slot(table.data(), i), bytes(digest_size, 0)) << i;

    // Fewer slots in use than the file has blocks: the table grows to hold
    // them rather than being written past its end.
    record->set_size(3 * page);
    resize_open_file(record, 1);
    table = generate(record);
    ASSERT_EQ(record->blocks(), 3);
    EXPECT_EQ(table, expected_table(content, 3));
}

// The host's descriptor keeps its position across the generation.
TEST_F(generate_table, leaves_the_descriptor_position_alone) {
    write_file("f", unit::random_bytes(5 * page, 6));
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::lseek(record->fd, 1234, SEEK_SET), 1234);
    generate(record);
    EXPECT_EQ(::lseek(record->fd, 0, SEEK_CUR), 1234);
}

// A host descriptor that cannot read (write-only) still gets its file hashed,
// through a descriptor of the library's own.
TEST_F(generate_table, write_only_descriptor_is_hashed_through_a_reader_of_its_own) {
    bytes content = unit::random_bytes(3 * page + 9, 7);
    write_file("f", content);
    open_file *record = open_record("f", O_WRONLY);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(generate(record), expected_table(content, record->blocks()));
}

} // namespace
