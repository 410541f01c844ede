// The one decision whether a call may rebuild a damaged block: one proven
// block per call, never while another process is at work on the file, never
// from a stale parity, never for a record found corrupt.
#include <gtest/gtest.h>

#include "whole_file/block_repair.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

struct allowance_case {
    const char *name;
    bool corrupt, stale, others_at_work, spent; // spent: the call rebuilt a block already
    bool rebuilt;
};

const allowance_case allowance_cases[] = {
    {"proven", false, false, false, false, true},
    {"record_corrupt", true, false, false, false, false},
    {"parity_stale", false, true, false, false, false},
    {"another_process_at_work", false, false, true, false, false},
    {"second_block_of_the_call", false, false, false, true, false},
};

class repair_allowance_test : public unit::scratch_test,
                              public ::testing::WithParamInterface<allowance_case> {};

TEST_P(repair_allowance_test, decides) {
    const allowance_case c = GetParam();
    bytes content = unit::random_bytes(4 * page, 40);
    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", 2 * page + 1, {static_cast<unsigned char>(~content[2 * page + 1])});
    overwrite("f", 3 * page + 1, {static_cast<unsigned char>(~content[3 * page + 1])});
    // Block 3 is put right by hand again, as the call's first rebuild would.
    overwrite("f", 3 * page + 1, {content[3 * page + 1]});
    bytes damaged = read_file("f");
    if (c.corrupt) record->found_beyond_repair();
    if (c.stale) record->parity_went_stale();
    block_io io(record, record->fd);
    repair_allowance repair(record);
    bool asked = false;
    auto at_work = [&] {
        asked = true;
        return c.others_at_work;
    };
    if (c.spent) repair.rebuild(io, 3, [] { return false; });
    EXPECT_EQ(repair.rebuild(io, 2, at_work), c.rebuilt);
    EXPECT_EQ(read_file("f"), c.rebuilt ? content : damaged);
    EXPECT_EQ(repair.used(), c.spent || c.rebuilt);
    // Whether others are at work takes the meta lock: asked only when nothing
    // else refuses first.
    EXPECT_EQ(asked, !c.corrupt && !c.stale && !c.spent);
}

INSTANTIATE_TEST_SUITE_P(cases, repair_allowance_test, ::testing::ValuesIn(allowance_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A rebuild that does not prove itself writes nothing and spends the call's one
// rebuild all the same.
TEST_F(repair_allowance_test, an_unproven_rebuild_writes_nothing) {
    bytes content = unit::random_bytes(4 * page, 41);
    open_file *record = generated("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", page, {static_cast<unsigned char>(~content[page])});
    overwrite("f", 2 * page, {static_cast<unsigned char>(~content[2 * page])});
    bytes damaged = read_file("f");
    block_io io(record, record->fd);
    repair_allowance repair(record);
    EXPECT_FALSE(repair.rebuild(io, 1, [] { return false; }));
    EXPECT_TRUE(repair.used());
    EXPECT_EQ(read_file("f"), damaged);
}

} // namespace
