// Keeping the record in step with length changes: cuts and growth across
// block boundaries leave the record describing the file exactly; a length
// changed behind the record (another process) is followed, and the check at
// open goes by the length the file has once it holds the lock.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "whole_file/file_check.h"
#include "home/meta_file.h"
#include "whole_file/merged_store.h"
#include "calls/length_change.h"
#include "frame/scratch.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

struct length_case {
    const char *name;
    size_t size;
    size_t length;
};

const length_case length_cases[] = {
    {"cut_inside_a_block", 5 * page, 2 * page + 100},
    {"cut_at_a_boundary", 5 * page, 2 * page},
    {"cut_inside_the_partial_block", 3 * page + 500, 3 * page + 20},
    {"cut_the_partial_block_away", 3 * page + 500, 3 * page},
    {"cut_to_one_byte", 5 * page + 7, 1},
    {"cut_most_of_a_long_file", 70 * page, page + 1},
    {"cut_a_little_of_a_long_file", 70 * page, 69 * page + 9},
    {"cut_to_nothing", 3 * page, 0},
    {"grow_a_partial_block_inside_itself", 2 * page + 100, 2 * page + 900},
    {"grow_a_partial_block_to_whole", 2 * page + 100, 3 * page},
    {"grow_a_partial_block_past_itself", 2 * page + 100, 5 * page + 3},
    {"grow_aligned", 2 * page, 4 * page},
    {"grow_an_empty_file", 0, page + 1},
    {"same_length", 3 * page + 1, 3 * page + 1},
};

class length_change : public unit::scratch_test,
                      public ::testing::WithParamInterface<length_case> {};

TEST_P(length_change, record_describes_the_file_at_its_new_length) {
    const length_case c = GetParam();
    bytes content = unit::random_bytes(c.size, 7);
    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    scratch space(sizeof(length_plan));
    length_plan &plan = *space.as<length_plan>();
    ASSERT_TRUE(plan_length_change(record, io, static_cast<off_t>(c.length), &plan));
    ASSERT_EQ(::ftruncate(record->fd, static_cast<off_t>(c.length)), 0);
    apply_length_change(record, plan);
    bytes model(content);
    model.resize(c.length, 0);
    EXPECT_TRUE(unit::describes(record, model));
    EXPECT_TRUE(record->dirty());
}

// Damage in a block the change carries over is rebuilt first; damage that
// cannot be rebuilt refuses the change and leaves the record as it was.
TEST_P(length_change, damage_in_what_the_change_keeps_is_rebuilt_or_refused) {
    const length_case c = GetParam();
    // The block that holds the new end of a cut, or the old partial block that
    // growth fills with zeros: its bytes are carried into the new metadata.
    bool cut = c.length < c.size;
    if (cut ? c.length % page == 0 : c.length == c.size || c.size % page == 0)
        GTEST_SKIP() << "no block's bytes are carried over";
    size_t block = (cut ? c.length : c.size) / page;
    bytes content = unit::random_bytes(c.size, 8);
    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", static_cast<off_t>(block * page),
              {static_cast<unsigned char>(~content[block * page])});
    block_io io(record, record->fd);
    scratch space(sizeof(length_plan));
    length_plan &plan = *space.as<length_plan>();
    // A whole block is rebuilt; the partial one is not in the parity.
    bool whole = (block + 1) * page <= c.size;
    EXPECT_EQ(plan_length_change(record, io, static_cast<off_t>(c.length), &plan), whole);
    if (whole) {
        EXPECT_EQ(read_file("f"), content) << "rebuilt before the change";
    }
}

INSTANTIATE_TEST_SUITE_P(shapes, length_change, ::testing::ValuesIn(length_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Another process cut the file: following the length zeroes the slots of the
// blocks that are gone and leaves the parity unfit for a rebuild.
TEST_F(length_change, a_length_changed_elsewhere_is_followed) {
    bytes content = unit::random_bytes(6 * page + 100, 9);
    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::truncate(path("f").c_str(), 2 * page + 50), 0);
    block_io io(record, record->fd);
    follow_length(record, io, 2 * page + 50);
    EXPECT_EQ(record->size(), 2 * page + 50);
    EXPECT_TRUE(record->parity_stale());
    unsigned char zero[digest_size] = {};
    for (int64_t b = 3; b < record->blocks() && b < record->capacity(); ++b)
        EXPECT_EQ(memcmp(record->slot(b), zero, digest_size), 0) << b;
    EXPECT_EQ(record->first_nonzero_slot(3, record->blocks()), -1);
    // The kept whole blocks still hold their digests.
    bytes block0 = unit::block_of(content, 0);
    unsigned char d[digest_size];
    get_md5(d, block0.data(), block0.size());
    EXPECT_EQ(memcmp(record->slot(0), d, digest_size), 0);
}

// The file grew between the record's fstat and the check (another process
// wrote and ended while this one waited for the lock): the check goes by the
// length the file has now, and the stored meta file describes all of it.
TEST_F(length_change, the_open_check_takes_the_length_the_file_has_now) {
    bytes content = unit::random_bytes(2 * page, 10);
    write_file("f", content);
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    bytes grown = content;
    bytes more = unit::random_bytes(3 * page + 77, 11);
    grown.insert(grown.end(), more.begin(), more.end());
    write_file("f", grown);
    block_io io(record, record->fd);
    check_at_open(record, io);
    EXPECT_FALSE(record->corrupt());
    EXPECT_TRUE(unit::describes(record, grown));
    EXPECT_EQ(read_path(meta_of(record)).size(), page + record->blocks() * digest_size);
}

} // namespace
