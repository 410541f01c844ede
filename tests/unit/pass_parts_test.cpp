// Whole-file passes split across helper threads: every block is seen once,
// with its own bytes and digest, whatever the number of parts; the results
// put together from the parts are those of one pass; and no thread is left
// behind once the pass returns.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <string>

#include "whole_file/file_check.h"
#include "blocks/file_pass.h"
#include "blocks/md5.h"
#include "blocks/parity.h"
#include "blocks/pass_threads.h"
#include "whole_file/reconcile.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

size_t threads_now() {
    size_t n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The threads there are once those joined have left: a joined thread is
// still listed for a moment while the kernel finishes its exit (the join
// returns when it has let its stack go).
size_t threads_settled(size_t expected) {
    size_t n = threads_now();
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(5000);
        n = threads_now();
    }
    return n;
}

class pass_parts_test : public unit::scratch_test {
  protected:
    // content as file name, with its metadata generated (in one pass).
    open_file *generated(const std::string &name, const bytes &content) {
        write_file(name, content);
        open_file *record = open_record(name);
        block_io io(record, record->fd);
        EXPECT_TRUE(generate_metadata(record, io));
        return record;
    }
};

// Six runs of blocks and a partial block: each part count sees every block
// exactly once, with the bytes and the digest of that block.
TEST_F(pass_parts_test, every_block_once_for_every_part_count) {
    const bytes content = unit::random_bytes(6 * pass_blocks * page - 3 * page + 100, 7);
    write_file("f", content);
    open_file *record = open_record("f");
    const size_t before = threads_now();
    for (size_t parts = 1; parts <= max_pass_parts + 1; ++parts) {
        SCOPED_TRACE(parts);
        std::mutex guard;
        std::map<int64_t, int> seen;
        bool mismatch = false;
        block_io io(record, record->fd);
        bool ok = pass_over_file_in_parts(
            io, static_cast<off_t>(content.size()), parts, [&](size_t, const block_run &run) {
                for (size_t i = 0; i < run.count; ++i) {
                    int64_t b = run.first + static_cast<int64_t>(i);
                    bytes expected = unit::block_of(content, static_cast<size_t>(b));
                    unsigned char digest[digest_size];
                    get_md5(digest, expected.data(), expected.size());
                    bool same = run.lengths[i] == expected.size() &&
                                memcmp(run.blocks[i], expected.data(), expected.size()) == 0 &&
                                memcmp(run.digests[i], digest, digest_size) == 0;
                    std::lock_guard<std::mutex> hold(guard);
                    ++seen[b];
                    if (!same) mismatch = true;
                }
            });
        EXPECT_TRUE(ok);
        EXPECT_FALSE(mismatch);
        ASSERT_EQ(seen.size(), block_count(static_cast<off_t>(content.size())));
        for (const auto &[block, times] : seen)
            EXPECT_EQ(times, 1) << "block " << block;
        EXPECT_EQ(threads_settled(before), before) << "a helper thread outlived the pass";
    }
}

// A file that ends before its size in any part fails the pass.
TEST_F(pass_parts_test, a_short_file_fails_in_any_part) {
    const bytes content = unit::random_bytes(4 * pass_blocks * page, 8);
    write_file("f", content);
    open_file *record = open_record("f");
    block_io io(record, record->fd);
    EXPECT_FALSE(pass_over_file_in_parts(io, static_cast<off_t>(content.size() + page), 4,
                                         [](size_t, const block_run &) {}));
}

// The merge of the open check with entries, split in parts, gives the slots,
// parity and counts of the single pass.
TEST_F(pass_parts_test, reconcile_in_parts_matches_one_pass) {
    const bytes content = unit::random_bytes(5 * pass_blocks * page + 10, 9);
    open_file *record = generated("f", content);
    const bytes table = unit::table_of(record);
    // Blocks in different parts take other slots: some explained, some not.
    const int64_t changed[] = {3, 70, 150, 200, 319};
    for (size_t parts : {size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
        SCOPED_TRACE(parts);
        memcpy(record->slot(0), table.data(), static_cast<size_t>(record->capacity()) * digest_size);
        for (int64_t b : changed)
            record->slot(b)[0] ^= 1;
        block_io io(record, record->fd);
        block_buffer parity;
        reconcile_outcome out = reconcile_table(
            record, io, parity.bytes(),
            [](int64_t b, const unsigned char *) { return b == 70 || b == 200; }, parts);
        EXPECT_TRUE(out.readable);
        EXPECT_EQ(out.accepted, 2);
        EXPECT_EQ(out.unexplained, 3);
        EXPECT_EQ(out.first_unexplained, 3);
        EXPECT_EQ(memcmp(parity.bytes(), record->parity, page), 0);
        for (int64_t b : changed)
            EXPECT_EQ(memcmp(record->slot(b), table.data() + b * digest_size, digest_size) == 0,
                      b == 70 || b == 200)
                << "block " << b;
    }
}

// A file large enough for the open check to use helper threads, wherever the
// processors allow: the generated table and parity are those of a pass by
// hand, and the check finds one damaged block (in the last part) and two in
// different parts as one pass would.
TEST_F(pass_parts_test, large_file_generation_and_check) {
    const size_t blocks = 100 * 256; // 100 MiB
    const bytes content = unit::random_bytes(blocks * page, 10);
    open_file *record = generated("f", content);
    if (pass_parts(static_cast<off_t>(content.size())) < 2)
        std::printf("note: one processor here, the pass was not split\n");
    bytes parity(page, 0);
    for (size_t b = 0; b < blocks; ++b) {
        unsigned char digest[digest_size];
        get_md5(digest, content.data() + b * page, page);
        ASSERT_EQ(memcmp(record->slot(static_cast<int64_t>(b)), digest, digest_size), 0) << b;
        parity = unit::xor_of(parity, unit::block_of(content, b));
    }
    EXPECT_EQ(bytes(record->parity, record->parity + page), parity);

    const size_t before = threads_now();
    struct damage_case {
        std::vector<int64_t> blocks;
        int64_t differing;
        int64_t first;
    };
    for (const damage_case &c :
         {damage_case{{}, 0, -1}, damage_case{{int64_t(blocks) - 1}, 1, int64_t(blocks) - 1},
          damage_case{{5, int64_t(blocks) - 7}, 2, 5}}) {
        for (int64_t b : c.blocks)
            overwrite("f", b * static_cast<off_t>(page),
                      {static_cast<unsigned char>(content[b * page] ^ 1)});
        block_io io(record, record->fd);
        check_result out = check_file(record, io);
        EXPECT_TRUE(out.readable);
        EXPECT_EQ(out.differing, c.differing);
        if (c.differing > 0) {
            EXPECT_EQ(out.first_differing, c.first);
        }
        for (int64_t b : c.blocks)
            overwrite("f", b * static_cast<off_t>(page), {content[b * page]});
    }
    EXPECT_EQ(threads_settled(before), before);
}

} // namespace
