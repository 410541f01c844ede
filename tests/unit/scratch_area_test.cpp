// The scratch area that holds the library's block and path buffers: space is
// aligned, taken and given back in stack order, nested space never overlaps
// the space below it, and requests larger than a chunk are served.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/scratch.h"

namespace {

using namespace varnostil;

bool aligned(const void *p) {
    return reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

TEST(scratch_area, nested_space_is_apart_aligned_and_given_back) {
    unsigned char *first_seen = nullptr;
    for (int round = 0; round < 3; ++round) {
        scratch outer(100);
        if (round == 0) first_seen = outer.bytes();
        EXPECT_EQ(outer.bytes(), first_seen) << "given back, the same space is taken again";
        memset(outer.bytes(), 0xaa, 100);
        {
            block_buffer block;
            path_buffer path;
            EXPECT_TRUE(aligned(outer.bytes()) && aligned(block.bytes()) && aligned(path.bytes()));
            EXPECT_GE(block.bytes(), outer.bytes() + 100);
            EXPECT_GE(path.bytes(), block.bytes() + block_size);
            memset(block.bytes(), 0x55, block_size);
            memset(path.bytes(), 0x33, path_buffer::size);
            // More than a chunk: a chunk of its own, above the rest.
            scratch large((size_t{3} << 20) + 5);
            memset(large.bytes(), 0x11, (size_t{3} << 20) + 5);
            EXPECT_TRUE(aligned(large.bytes()));
            scratch after(64);
            memset(after.bytes(), 0x22, 64);
        }
        for (size_t i = 0; i < 100; ++i)
            ASSERT_EQ(outer.bytes()[i], 0xaa) << "nested space never overlaps";
    }
}

TEST(scratch_area, many_small_requests_move_on_to_further_chunks) {
    std::vector<scratch *> held;
    for (int i = 0; i < 600; ++i) { // 600 blocks: more than two chunks
        held.push_back(new scratch(block_size));
        memset(held.back()->bytes(), i & 0xff, block_size);
    }
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(held[i]->bytes()[block_size - 1], i & 0xff) << i;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        delete *it;
    scratch again(16);
    EXPECT_TRUE(aligned(again.bytes()));
}

} // namespace
