// The parity block: generation, folding a block's rewrite into it, and the
// rebuild of one damaged block, which writes only what it can prove right.

#include <gtest/gtest.h>

#include <cstdio>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "blocks/block_io.h"
#include "whole_file/file_check.h"
#include "blocks/md5.h"
#include "blocks/parity.h"
#include "whole_file/block_rebuild.h"
#include "calls/write_accounting.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::block_of;
using unit::bytes;
using unit::page;

// The XOR of the whole blocks of content, except block skip.
bytes parity_of(const bytes &content, int64_t skip = -1) {
    bytes parity(page, 0);
    for (size_t b = 0; (b + 1) * page <= content.size(); ++b)
        if (static_cast<int64_t>(b) != skip) parity = unit::xor_of(parity, block_of(content, b));
    return parity;
}

bytes parity_bytes(const open_file *record) {
    return bytes(record->parity, record->parity + page);
}

TEST(xor_block, matches_a_bytewise_xor_at_any_alignment) {
    for (size_t shift : {0, 1, 3, 8, 15}) {
        bytes target_buffer = unit::random_bytes(page + 16, 1);
        bytes source_buffer = unit::random_bytes(page + 16, 2);
        bytes expected(target_buffer);
        for (size_t i = 0; i < page; ++i)
            expected[shift + i] ^= source_buffer[16 - shift + i];
        xor_block(target_buffer.data() + shift, source_buffer.data() + 16 - shift);
        EXPECT_EQ(target_buffer, expected) << shift; // bytes outside the block unchanged
    }
}

class parity : public unit::scratch_test {
  protected:
    // Writes content as name and opens a record for it whose parity and table
    // describe content, computed here independently of the library.
    open_file *protect(const std::string &name, const bytes &content, int flags = O_RDWR) {
        write_file(name, content);
        open_file *record = open_record(name, flags);
        if (record == nullptr) return nullptr;
        bytes p = parity_of(content);
        memcpy(record->parity, p.data(), page);
        for (size_t b = 0; b * page < content.size(); ++b) {
            bytes block = block_of(content, b);
            get_md5(record->slot(0) + b * digest_size, block.data(), block.size());
        }
        return record;
    }
};

// Every whole block below size is folded in, the trailing partial block
// never; skip leaves one block out; the target is accumulated into.
TEST_F(parity, generate_folds_whole_blocks_only) {
    const size_t sizes[] = {0, 100, 4096, 3 * 4096, 3 * 4096 + 100, 64 * 4096 + 4095, 66 * 4096};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        char name[32];
        snprintf(name, sizeof name, "f%zu", size);
        bytes content = unit::random_bytes(size, seed++);
        write_file(name, content);
        open_file *record = open_record(name, O_RDONLY);
        ASSERT_NE(record, nullptr);
        block_io io(record, record->fd);
        int64_t blocks = static_cast<int64_t>((size + page - 1) / page);
        for (int64_t skip : {int64_t{-1}, int64_t{0}, blocks / 2, blocks - 1}) {
            bytes start = unit::random_bytes(page, 99);
            bytes target(start);
            ASSERT_TRUE(generate_parity_block(target.data(), io, static_cast<off_t>(size), skip));
            EXPECT_EQ(target, unit::xor_of(start, parity_of(content, skip)))
                << "size " << size << " skip " << skip;
        }
    }
}

TEST_F(parity, generate_reports_a_file_shorter_than_its_size) {
    write_file("f", unit::random_bytes(2 * page, 3));
    open_file *record = open_record("f", O_RDONLY);
    ASSERT_NE(record, nullptr);
    block_io io(record, record->fd);
    bytes target(page, 0);
    EXPECT_FALSE(generate_parity_block(target.data(), io, 3 * page, -1));
}

// The parity as a write's accounting keeps it. Block 1 of three rewritten
// with N: the parity becomes B0 ^ N ^ B2. A block
// wholly beyond the end folds N itself in; so does the trailing partial
// block, which was never part of the parity and has nothing to fold out.
TEST_F(parity, update_folds_old_out_and_new_in) {
    struct update_case {
        const char *name;
        size_t size;
        int64_t block;
    } cases[] = {
        {"middle", 3 * page, 1}, {"first", 3 * page, 0},  {"last", 3 * page, 2},
        {"beyond", 3 * page, 5}, {"append", 3 * page, 3}, {"partial", 2 * page + 100, 2},
        {"tiny", 100, 0},        {"empty", 0, 0},
    };
    uint32_t seed = 20;
    for (const auto &c : cases) {
        bytes content = unit::random_bytes(c.size, seed++);
        open_file *record = protect(c.name, content);
        ASSERT_NE(record, nullptr);
        bytes replacement = unit::random_bytes(page, seed++);
        block_io io(record, record->fd);
        ASSERT_EQ(account_write(record, io,
                                write_span{c.block * static_cast<off_t>(page), replacement.data(),
                                           page, static_cast<off_t>(c.size)}),
                  0);

        // The parity the file has once the write is done.
        bytes after(content);
        size_t at = static_cast<size_t>(c.block) * page;
        if (after.size() < at + page) after.resize(at + page, 0);
        std::copy(replacement.begin(), replacement.end(), after.begin() + at);
        EXPECT_EQ(parity_bytes(record), parity_of(after)) << c.name;
    }
}

// The old content comes from the record's own file even when its path now
// names another file and the host's descriptor cannot read.
TEST_F(parity, update_reads_the_records_own_file) {
    bytes content = unit::random_bytes(3 * page, 30);
    open_file *record = protect("f", content, O_WRONLY);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::rename(path("f").c_str(), path("moved").c_str()), 0);
    write_file("f", unit::random_bytes(3 * page, 31)); // an impostor at the old path
    bytes replacement = unit::random_bytes(page, 32);
    block_io io(record, record->fd);
    ASSERT_EQ(account_write(record, io, write_span{page, replacement.data(), page, 3 * page}), 0);
    bytes after(content);
    std::copy(replacement.begin(), replacement.end(), after.begin() + page);
    EXPECT_EQ(parity_bytes(record), parity_of(after));
}

struct rebuild_case {
    size_t size;
    int64_t block;
    const char *where;
};

class rebuild : public parity, public ::testing::WithParamInterface<rebuild_case> {};

// One damaged whole block, first, middle or last, with and without a trailing
// partial block: rebuilt in place from the parity, the position of the host's
// descriptor unchanged, the rest of the file untouched.
TEST_P(rebuild, restores_a_damaged_whole_block) {
    const rebuild_case c = GetParam();
    bytes content = unit::random_bytes(c.size, 40);
    open_file *record = protect("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", c.block * page + 17, {0xde, 0xad});
    ASSERT_EQ(::lseek(record->fd, 777, SEEK_SET), 777);
    bytes parity_before = parity_bytes(record);
    bytes table_before(record->slot(0), record->slot(0) + (record->capacity() * 16));

    block_io io(record, record->fd);
    bytes out(page, 0);
    EXPECT_TRUE(reconstruct_file(record, c.block, io, out.data())) << c.where;
    EXPECT_EQ(read_file("f"), content) << c.where;
    EXPECT_EQ(out, block_of(content, static_cast<size_t>(c.block)));
    EXPECT_EQ(::lseek(record->fd, 0, SEEK_CUR), 777);
    EXPECT_EQ(parity_bytes(record), parity_before);
    EXPECT_EQ(bytes(record->slot(0), record->slot(0) + (record->capacity() * 16)), table_before);
    EXPECT_FALSE(record->dirty());
}

// The same from what the check's pass over the file read: the file is not
// read again, and the result is the same.
TEST_P(rebuild, restores_from_what_the_check_read) {
    const rebuild_case c = GetParam();
    bytes content = unit::random_bytes(c.size, 41);
    open_file *record = protect("f", content);
    ASSERT_NE(record, nullptr);
    overwrite("f", c.block * page + 17, {0xde, 0xad});
    block_io io(record, record->fd);
    auto pass = std::make_unique<passed_parity>();
    check_result found = check_file(record, io, pass.get());
    ASSERT_TRUE(found.one_block()) << c.where;
    EXPECT_EQ(pass->block, c.block);
    bytes out(page, 0);
    EXPECT_TRUE(reconstruct_from_pass(record, c.block, io, *pass, out.data())) << c.where;
    EXPECT_EQ(read_file("f"), content) << c.where;
    EXPECT_EQ(out, block_of(content, static_cast<size_t>(c.block)));
}

INSTANTIATE_TEST_SUITE_P(positions, rebuild,
                         ::testing::Values(rebuild_case{4 * page, 0, "first"},
                                           rebuild_case{4 * page, 2, "middle"},
                                           rebuild_case{4 * page, 3, "last"},
                                           rebuild_case{4 * page + 100, 0, "first, partial after"},
                                           rebuild_case{4 * page + 100, 1, "middle, partial after"},
                                           rebuild_case{4 * page + 100, 3, "last whole"},
                                           rebuild_case{page, 0, "only block"},
                                           rebuild_case{70 * page, 65, "second run"}));

// Refusals: nothing is written, the damaged file stays as it is.
TEST_F(parity, rebuild_refuses_what_it_cannot_prove) {
    const size_t size = 4 * page + 100;
    struct refusal {
        const char *what;
        std::vector<int64_t> damaged; // blocks damaged on disk
        int64_t block;                // block to rebuild
        bool parity_out_of_step;
    } cases[] = {
        {"trailing partial block", {4}, 4, false},
        {"second damaged block after", {1, 3}, 1, false},
        {"second damaged block before", {0, 2}, 2, false},
        {"parity out of step", {1}, 1, true},
        {"block beyond the end", {}, 5, false},
        {"negative block", {}, -1, false},
    };
    uint32_t seed = 50;
    for (const auto &c : cases) {
        bytes content = unit::random_bytes(size, seed++);
        open_file *record = protect("f", content);
        ASSERT_NE(record, nullptr);
        for (int64_t b : c.damaged)
            overwrite("f", b * page + 5, {0x55, 0xaa, 0x55});
        if (c.parity_out_of_step) record->parity[100] ^= 0x01;
        bytes damaged = read_file("f");
        block_io io(record, record->fd);
        EXPECT_FALSE(reconstruct_file(record, c.block, io)) << c.what;
        EXPECT_EQ(read_file("f"), damaged) << c.what << ": nothing may be written";
        del_open_file(record);
    }
}

// A rebuild from a pass proves itself the same way, and never writes over a
// block that changed after the pass read it (a change, not damage), nor from a
// pass that read another block.
TEST_F(parity, rebuild_from_a_pass_keeps_what_changed_since) {
    const struct {
        const char *what;
        bool block_written_since;
        int64_t other_block; // the pass names this block instead (-1: the damaged one)
        bool parity_out_of_step;
    } cases[] = {
        {"the block written since the pass", true, -1, false},
        {"a pass of another block", false, 2, false},
        {"parity out of step", false, -1, true},
    };
    uint32_t seed = 80;
    for (const auto &c : cases) {
        bytes content = unit::random_bytes(4 * page, seed++);
        open_file *record = protect("f", content);
        ASSERT_NE(record, nullptr);
        overwrite("f", page + 9, {0x55, 0xaa});
        block_io io(record, record->fd);
        auto pass = std::make_unique<passed_parity>();
        ASSERT_TRUE(check_file(record, io, pass.get()).one_block()) << c.what;
        if (c.block_written_since) overwrite("f", page + 100, {1, 2, 3});
        if (c.other_block >= 0) pass->block = c.other_block;
        if (c.parity_out_of_step) record->parity[7] ^= 1;
        bytes before = read_file("f");
        EXPECT_FALSE(reconstruct_from_pass(record, 1, io, *pass)) << c.what;
        EXPECT_EQ(read_file("f"), before) << c.what << ": nothing may be written";
        del_open_file(record);
    }
}

// The rebuild reaches the record's own file through a write-only host
// descriptor, after the path was renamed and another file put in its place.
TEST_F(parity, rebuild_reaches_the_records_own_file) {
    bytes content = unit::random_bytes(3 * page, 60);
    open_file *record = protect("f", content, O_WRONLY);
    ASSERT_NE(record, nullptr);
    overwrite("f", page, bytes(page, 0));
    ASSERT_EQ(::rename(path("f").c_str(), path("moved").c_str()), 0);
    bytes impostor = unit::random_bytes(3 * page, 61);
    write_file("f", impostor);
    block_io io(record, record->fd);
    EXPECT_TRUE(reconstruct_file(record, 1, io));
    EXPECT_EQ(read_file("moved"), content);
    EXPECT_EQ(read_file("f"), impostor);
}

// A file this process cannot write: the proven block is handed out and the
// file is left as it is, for a process that can write it. Permission bits stop
// anyone but root; root is stopped by the immutable flag.
TEST_F(parity, rebuild_of_an_unwritable_file_serves_the_block_and_leaves_the_file) {
    bytes content = unit::random_bytes(3 * page, 70);
    open_file *record = protect("f", content, O_RDONLY);
    ASSERT_NE(record, nullptr);
    overwrite("f", 2 * page, {1, 2, 3});
    bytes damaged = read_file("f");
    ASSERT_EQ(::chmod(path("f").c_str(), 0444), 0);
    int attr = 0;
    bool made_immutable = false;
    int probe = ::open(path("f").c_str(), O_WRONLY);
    if (probe >= 0) {
        ::close(probe);
        if (ioctl(record->fd, FS_IOC_GETFLAGS, &attr) != 0) GTEST_SKIP() << "no inode flags here";
        int immutable = attr | FS_IMMUTABLE_FL;
        if (ioctl(record->fd, FS_IOC_SETFLAGS, &immutable) != 0)
            GTEST_SKIP() << "cannot make a file unwritable here";
        made_immutable = true;
    }
    bytes out(page);
    {
        block_io io(record, record->fd);
        EXPECT_TRUE(reconstruct_file(record, 2, io, out.data()));
    }
    EXPECT_EQ(out, bytes(content.begin() + 2 * page, content.end()));
    EXPECT_EQ(read_file("f"), damaged);
    if (made_immutable) {
        EXPECT_EQ(ioctl(record->fd, FS_IOC_SETFLAGS, &attr), 0);
    }
}

} // namespace
