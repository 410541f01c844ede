// Keeping the record in step with writes: for every shape of write (inside a
// block, across block boundaries, growing the file, opening a hole, filling a
// partial block) the record after the accounting and the real write describes
// the file exactly as a model of the file says; a write that came short or
// failed is accounted back to what the file holds.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "whole_file/file_check.h"
#include "calls/write_accounting.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

struct write_case {
    const char *name;
    size_t size;     // the file before the write
    size_t position; // where the write lands
    size_t length;
};

const write_case write_cases[] = {
    {"whole_block_in_place", 3 * page, page, page},
    {"inside_one_block", 3 * page, page + 10, 100},
    {"across_one_boundary", 3 * page, page - 10, 20},
    {"across_several_blocks", 5 * page, 100, 3 * page},
    {"across_the_accounting_runs", 10 * page, 100, 7 * page},
    {"across_runs_the_check_kept", 140 * page, 100, 130 * page},
    {"past_what_the_check_kept", 300 * page + 5, 3 * page + 7, 290 * page},
    {"over_the_whole_file", 2 * page + 7, 0, 2 * page + 7},
    {"append_aligned", 3 * page, 3 * page, page},
    {"append_to_a_partial_block", 2 * page + 100, 2 * page + 100, 50},
    {"append_filling_the_partial_block", 2 * page + 100, 2 * page + 100, page - 100},
    {"append_past_the_partial_block", 2 * page + 100, 2 * page + 100, page + 200},
    {"over_the_partial_block_and_on", 2 * page + 100, 2 * page, 200},
    {"inside_the_partial_block", 2 * page + 100, 2 * page + 10, 20},
    {"past_the_end_opening_a_hole", 2 * page + 100, 5 * page + 7, 10},
    {"past_the_end_aligned_hole", 2 * page, 4 * page, page},
    {"into_an_empty_file", 0, 0, 10},
    {"into_an_empty_file_far_out", 0, 3 * page + 5, 5},
    {"nothing", 3 * page, page, 0},
};

bytes after_write(bytes content, size_t position, const bytes &data) {
    if (content.size() < position + data.size()) content.resize(position + data.size(), 0);
    std::copy(data.begin(), data.end(), content.begin() + static_cast<long>(position));
    return content;
}

class write_accounting : public unit::scratch_test,
                         public ::testing::WithParamInterface<write_case> {};

// Both ways: the accounting reading the old blocks itself, and building on the
// copy the check kept of them (as the write call does).
TEST_P(write_accounting, record_describes_the_file_after_the_write) {
    const write_case c = GetParam();
    bytes content = unit::random_bytes(c.size, 1);
    bytes data = unit::random_bytes(c.length, 2);
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "on the check's copy" : "reading");
        open_file *record = generated("f", content);
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        write_span span{static_cast<off_t>(c.position), data.data(), data.size(),
                        static_cast<off_t>(c.size)};
        old_blocks verified(span);
        EXPECT_TRUE(check_before_write(record, io, span, kept ? &verified : nullptr));
        ASSERT_EQ(account_write(record, io, span, kept ? &verified : nullptr), 0);
        ASSERT_EQ(::pwrite(record->fd, data.data(), data.size(), static_cast<off_t>(c.position)),
                  static_cast<ssize_t>(data.size()));
        bytes model = c.length == 0 ? content : after_write(content, c.position, data);
        EXPECT_TRUE(unit::describes(record, model));
        EXPECT_EQ(read_file("f"), model);
        del_open_file(record);
        ::close(fds_.back());
        fds_.pop_back();
    }
}

// The real write stopped after a part (or wrote nothing): once accounted
// back, the record describes what the file holds, not what was asked.
TEST_P(write_accounting, short_write_is_accounted_back) {
    const write_case c = GetParam();
    if (c.length < 2) GTEST_SKIP() << "nothing to cut short";
    bytes content = unit::random_bytes(c.size, 3);
    bytes data = unit::random_bytes(c.length, 4);
    for (size_t landed : {size_t{0}, c.length / 2}) {
        SCOPED_TRACE(landed);
        open_file *record = generated("f", content);
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        write_span span{static_cast<off_t>(c.position), data.data(), data.size(),
                        static_cast<off_t>(c.size)};
        ASSERT_EQ(account_write(record, io, span), 0);
        ASSERT_EQ(::pwrite(record->fd, data.data(), landed, static_cast<off_t>(c.position)),
                  static_cast<ssize_t>(landed));
        bytes model = landed == 0 ? content
                                  : after_write(content, c.position,
                                                bytes(data.begin(), data.begin() + landed));
        reaccount_write(record, io, span, static_cast<off_t>(model.size()));
        EXPECT_TRUE(unit::describes(record, model));
        del_open_file(record);
        ::close(fds_.back());
        fds_.pop_back();
    }
}

INSTANTIATE_TEST_SUITE_P(shapes, write_accounting, ::testing::ValuesIn(write_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A block the write builds on that was damaged behind the library's back
// stops the write when it cannot be rebuilt, and is rebuilt first when it can.
TEST_F(write_accounting, damage_under_a_partial_write_is_repaired_or_refused) {
    bytes content = unit::random_bytes(4 * page, 5);
    bytes data = unit::random_bytes(100, 6);
    write_span span{static_cast<off_t>(page + 10), data.data(), data.size(), 4 * page};

    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", page + 3000, {0x11, 0x22});
    block_io io(record, record->fd);
    EXPECT_TRUE(check_before_write(record, io, span));
    EXPECT_EQ(read_file("f"), content) << "the block is rebuilt before the write";

    overwrite("f", page + 3000, {0x11, 0x22});
    overwrite("f", 3 * page + 5, {0x33});
    record->parity[0] ^= 1; // the parity no longer proves a rebuild
    EXPECT_FALSE(check_before_write(record, io, span));
}

} // namespace
