// The check of a read: blocks wholly inside the read are hashed from the
// caller's buffer, the partial blocks at its edges from the file; one damaged
// whole block anywhere in the range is rebuilt (in the file and in the
// buffer), damage that cannot be rebuilt refuses the read.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "whole_file/file_check.h"
#include "calls/read_check.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

struct read_case {
    const char *name;
    size_t position, length;     // the read
    std::vector<size_t> damaged; // bytes inverted on disk before the read
    bool served;                 // the check passes (after any rebuild)
};

// A file of 6 whole blocks and a partial seventh of 300 bytes.
constexpr size_t file_size = 6 * page + 300;

const read_case read_cases[] = {
    {"clean_aligned", page, 2 * page, {}, true},
    {"clean_partial_edges", page + 100, 2 * page, {}, true},
    {"damage_inside_the_buffer", page, 3 * page, {2 * page + 5}, true},
    {"damage_in_the_leading_edge_outside_the_read", page + 100, page, {page + 10}, true},
    {"damage_in_the_trailing_edge_outside_the_read", page + 100, page, {2 * page + 4000}, true},
    {"damage_inside_a_small_read", 3 * page + 10, 20, {3 * page + 15}, true},
    {"damage_just_outside_a_small_read", 3 * page + 10, 20, {3 * page + 3000}, true},
    {"damage_in_the_partial_last_block", 6 * page, 300, {6 * page + 7}, false},
    {"damage_in_the_partial_last_block_read_in_part", 5 * page, page + 10, {6 * page + 200}, false},
    {"two_damaged_blocks", 0, 4 * page, {page, 3 * page}, false},
    {"damage_in_a_block_not_read", page, page, {4 * page}, true},
    {"read_through_the_end", 5 * page + 10, page + 290, {5 * page}, true},
};

class read_check : public unit::scratch_test, public ::testing::WithParamInterface<read_case> {};

TEST_P(read_check, edges_and_damage) {
    const read_case c = GetParam();
    bytes content = unit::random_bytes(file_size, 12);
    write_file("f", content);
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    ASSERT_TRUE(generate_metadata(record, io));
    for (size_t at : c.damaged)
        overwrite("f", static_cast<off_t>(at), {static_cast<unsigned char>(~content[at])});
    bytes damaged = read_file("f");

    bytes buffer(c.length);
    ASSERT_EQ(::pread(record->fd, buffer.data(), c.length, static_cast<off_t>(c.position)),
              static_cast<ssize_t>(c.length));
    bool served = check_read(record, io, static_cast<off_t>(c.position), buffer.data(), c.length);
    EXPECT_EQ(served, c.served);
    if (c.served) {
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(),
                               content.begin() + static_cast<long>(c.position)))
            << "the host sees the protected bytes";
        bool in_range = false;
        for (size_t at : c.damaged)
            in_range = in_range || (at / page >= c.position / page &&
                                    at / page <= (c.position + c.length - 1) / page);
        EXPECT_EQ(read_file("f"), in_range ? content : damaged)
            << "a block the read touches is rebuilt in the file; others are left";
    } else {
        EXPECT_EQ(read_file("f"), damaged) << "nothing is written on a refusal";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, read_check, ::testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Bytes past the record's size (the file grew behind it) are not vouched for.
TEST_F(read_check, bytes_the_metadata_does_not_cover_are_refused) {
    bytes content = unit::random_bytes(2 * page, 13);
    write_file("f", content);
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    ASSERT_TRUE(generate_metadata(record, io));
    record->set_size(page);
    bytes buffer(content.begin() + page, content.end());
    EXPECT_FALSE(check_read(record, io, page, buffer.data(), buffer.size()));
    EXPECT_TRUE(check_read(record, io, 0, content.data(), page));
}

} // namespace
