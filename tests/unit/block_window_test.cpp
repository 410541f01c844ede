// Small calls in order through the record's window: runs of small writes of
// every shape leave the record describing the file exactly, as the general
// accounting does; digests still pending are computed before any slot is
// looked at, and dropped with a cleared table; a block changed behind the
// window since it was read is never built on, and a read check meets it.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "blocks/block_window.h"
#include "calls/read_check.h"
#include "calls/small_write.h"
#include "calls/write_accounting.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

class block_window : public unit::scratch_test {
  protected:
    // One write as the write call makes it: through the window where it takes
    // it (accounted once the real write landed), else the general way (before
    // it). Returns whether the window took it.
    bool write(open_file *record, bytes &model, size_t position, const bytes &data) {
        block_io io(record, record->fd);
        write_span span{static_cast<off_t>(position), data.data(), data.size(), record->size()};
        window_write plan;
        int taken = prepare_window_write(record, io, span, &plan);
        EXPECT_LE(taken, 0);
        if (taken < 0) {
            EXPECT_TRUE(check_before_write(record, io, span));
            EXPECT_EQ(account_write(record, io, span), 0);
        }
        EXPECT_EQ(::pwrite(record->fd, data.data(), data.size(), static_cast<off_t>(position)),
                  static_cast<ssize_t>(data.size()));
        if (taken == 0) finish_window_write(record, plan, span, data.size());
        if (model.size() < position + data.size()) model.resize(position + data.size(), 0);
        std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(position));
        return taken == 0;
    }
};

struct run_case {
    const char *name;
    size_t size;  // the file
    size_t from;  // where the run of writes starts
    size_t chunk; // bytes per write
    size_t count; // writes
};

const run_case run_cases[] = {
    {"whole_blocks", 100 * page, 0, page, 100},
    {"thousand_bytes", 40 * page, 0, 1000, 160},
    {"across_boundaries", 50 * page, 100, 5000, 38},
    {"into_the_partial_block", 20 * page + 700, 15 * page + 3, 999, 5},
    {"over_the_end", 20 * page + 700, 18 * page, 1500, 4},
    {"past_a_window", 150 * page, 10 * page, 3 * page, 45},
};

class window_runs : public block_window, public ::testing::WithParamInterface<run_case> {};

TEST_P(window_runs, keep_the_record_exact) {
    const run_case c = GetParam();
    bytes model = unit::random_bytes(c.size, 1);
    open_file *record = generated("f", model);
    ASSERT_NE(record, nullptr);
    size_t taken = 0;
    for (size_t i = 0; i < c.count; ++i) {
        bytes data = unit::random_bytes(c.chunk, static_cast<uint32_t>(i + 2));
        taken += write(record, model, c.from + i * c.chunk, data) ? 1 : 0;
        if (i % 7 == 3) {
            // Between writes, a look at the table sees it complete.
            EXPECT_TRUE(unit::describes(record, model)) << "after write " << i;
        }
    }
    EXPECT_GT(taken, 0u) << "the window took none of the writes";
    EXPECT_TRUE(unit::describes(record, model));
    EXPECT_EQ(read_file("f"), model);
}

INSTANTIATE_TEST_SUITE_P(shapes, window_runs, ::testing::ValuesIn(run_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(block_window, pending_digests_are_computed_before_a_slot_is_seen_or_dropped_on_reset) {
    bytes model = unit::random_bytes(40 * page, 3);
    open_file *record = generated("f", model);
    ASSERT_NE(record, nullptr);
    for (size_t i = 0; i < 6; ++i)
        write(record, model, i * 700, unit::random_bytes(700, static_cast<uint32_t>(10 + i)));
    ASSERT_GT(record->pending_digests, 0) << "the writes left nothing pending";
    unsigned char want[digest_size];
    get_md5(want, model.data(), page);
    EXPECT_EQ(memcmp(record->slot(0), want, digest_size), 0);
    EXPECT_EQ(record->pending_digests, 0);

    write(record, model, 6 * 700, unit::random_bytes(700, 20));
    write(record, model, 7 * 700, unit::random_bytes(700, 21));
    ASSERT_GT(record->pending_digests, 0);
    record->reset();
    static const unsigned char zero[digest_size] = {};
    for (int64_t b = 0; b < 2; ++b)
        EXPECT_EQ(memcmp(record->slot(b), zero, digest_size), 0) << "slot " << b;
}

// The window read blocks 1 to 64; block 3 then changes behind it. A write
// over block 3 is not taken by the window (the general check then rebuilds
// the block first), and a read over it is checked and repaired.
TEST_F(block_window, a_block_changed_since_the_window_read_it_is_not_built_on) {
    bytes model = unit::random_bytes(80 * page, 4);
    open_file *record = generated("f", model);
    ASSERT_NE(record, nullptr);
    write(record, model, 0, unit::random_bytes(page, 5));
    ASSERT_TRUE(write(record, model, page, unit::random_bytes(page, 6)));
    ASSERT_TRUE(write(record, model, 2 * page, unit::random_bytes(page, 7)));
    overwrite("f", 3 * page + 4000, {0x5a, 0xa5});

    bytes data = unit::random_bytes(100, 8);
    block_io io(record, record->fd);
    write_span span{static_cast<off_t>(3 * page + 10), data.data(), data.size(), record->size()};
    window_write plan;
    EXPECT_EQ(prepare_window_write(record, io, span, &plan), -1);
    EXPECT_TRUE(check_before_write(record, io, span));
    EXPECT_EQ(read_file("f"), model) << "the block is rebuilt before the write";

    // Damage to a block the window holds, met by a read of part of it.
    overwrite("f", 5 * page + 4000, {0x5a, 0xa5});
    unsigned char buffer[100];
    ASSERT_EQ(::pread(record->fd, buffer, sizeof buffer, 5 * page), 100);
    EXPECT_TRUE(check_read(record, io, 5 * page, buffer, sizeof buffer));
    EXPECT_EQ(read_file("f"), model) << "the read's block is repaired on disk";
    EXPECT_TRUE(unit::describes(record, model));
}

// The check of a file that fits in one window leaves its blocks there, for
// the reads that follow; a larger file's check leaves nothing.
TEST_F(block_window, a_small_file_is_remembered_by_its_check) {
    for (size_t size : {3 * page + 10, 64 * page, 65 * page}) {
        SCOPED_TRACE(size);
        bytes model = unit::random_bytes(size, 10);
        open_file *record = generated("f", model);
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        ASSERT_TRUE(check_file(record, io).clean());
        unsigned char digest[digest_size];
        bytes last = unit::block_of(model, (size - 1) / page);
        bool remembered = size <= 64 * page;
        EXPECT_EQ(remembered_digest(record, 0, model.data(), page, digest), remembered);
        EXPECT_EQ(remembered_digest(record, static_cast<int64_t>((size - 1) / page), last.data(),
                                    last.size(), digest),
                  remembered);
        del_open_file(record);
        ::close(fds_.back());
        fds_.pop_back();
    }
}

TEST_F(block_window, remembers_digests_of_exactly_the_bytes_it_read) {
    bytes model = unit::random_bytes(70 * page + 10, 9);
    open_file *record = generated("f", model);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    record->window_next = 4;
    ASSERT_TRUE(window_over(record, io, 4, 4));
    unsigned char digest[digest_size];
    unsigned char want[digest_size];
    bytes block = unit::block_of(model, 20);
    ASSERT_TRUE(remembered_digest(record, 20, block.data(), block.size(), digest));
    get_md5(want, block.data(), block.size());
    EXPECT_EQ(memcmp(digest, want, digest_size), 0);
    block[100] ^= 1;
    EXPECT_FALSE(remembered_digest(record, 20, block.data(), block.size(), digest));
    EXPECT_FALSE(remembered_digest(record, 3, model.data() + 3 * page, page, digest));
    // 64 blocks from block 4.
    bytes last = unit::block_of(model, 67);
    EXPECT_TRUE(remembered_digest(record, 67, last.data(), last.size(), digest));
    bytes beyond = unit::block_of(model, 68);
    EXPECT_FALSE(remembered_digest(record, 68, beyond.data(), beyond.size(), digest));
    // Calls that jump about do not move the window.
    EXPECT_FALSE(window_over(record, io, 69, 69));
    EXPECT_FALSE(window_over(record, io, 2, 2));
}

} // namespace
