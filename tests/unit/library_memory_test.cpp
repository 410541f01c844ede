// The library's own memory: pieces of every size are aligned, zero and apart;
// a resized piece keeps what it held and is zero beyond it, also after it was
// shrunk and grown again (a table cut and regrown must not find old digests);
// and threads taking and giving back at once never share a piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/library_memory.h"

namespace {

using namespace varnostil;

bool aligned(const void *p) {
    return reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

bool all_zero(const unsigned char *p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

void fill(unsigned char *p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 12));
}

bool filled(const unsigned char *p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<unsigned char>(seed + i * 7 + (i >> 12))) return false;
    return true;
}

// Sizes on both sides of each class edge and of the mapped pieces.
const size_t sizes[] = {0, 1, 63, 64, 65, 4096, 4097, 65535, 65536, 65537, size_t{5} << 20};

TEST(library_memory, pieces_are_aligned_zero_apart_and_zero_again_when_reused) {
    for (int round = 0; round < 2; ++round) {
        std::vector<unsigned char *> pieces;
        for (size_t n : sizes) {
            SCOPED_TRACE(n);
            auto *p = static_cast<unsigned char *>(memory_take(n));
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(aligned(p));
            EXPECT_GE(memory_capacity(p), n);
            EXPECT_TRUE(all_zero(p, 0, memory_capacity(p)));
            pieces.push_back(p);
        }
        // Written to the last byte each, none disturbs another.
        for (size_t i = 0; i < pieces.size(); ++i)
            fill(pieces[i], memory_capacity(pieces[i]), static_cast<unsigned>(i));
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_TRUE(filled(pieces[i], memory_capacity(pieces[i]), static_cast<unsigned>(i)))
                << sizes[i];
            memory_give_back(pieces[i]);
        }
    }
    memory_give_back(nullptr);
    // A length no memory can have is refused, not wrapped around.
    EXPECT_EQ(memory_take(SIZE_MAX - 10), nullptr);
    void *p = memory_take(100);
    EXPECT_EQ(memory_resize(p, SIZE_MAX - 10), nullptr);
    memory_give_back(p);
}

TEST(library_memory, resizing_keeps_what_was_held_and_is_zero_beyond_it) {
    // Each path from one length to the next: within a class, across classes,
    // into and out of mappings of their own, and back down; shrunk and grown
    // again within one piece, of a class and of a mapping.
    const size_t lengths[] = {16,      800,     4800,   4000,   4800,   64000, 4800000, 8000000,
                              7999000, 8000000, 144000, 140000, 144000, 80,    9600000, 16};
    unsigned char *p = nullptr;
    size_t held = 0;
    unsigned seed = 1;
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        auto *q = static_cast<unsigned char *>(memory_resize(p, n));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(aligned(q));
        size_t kept = held < n ? held : n;
        EXPECT_TRUE(filled(q, kept, seed));
        EXPECT_TRUE(all_zero(q, kept, n)) << "what lies beyond the old length is zero";
        p = q;
        held = n;
        fill(p, held, ++seed);
    }
    memory_give_back(p);
}

TEST(library_memory, threads_taking_and_giving_back_never_share_a_piece) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const auto mark = static_cast<unsigned char>(t + 1);
            std::vector<std::pair<unsigned char *, size_t>> held;
            auto intact = [mark](const std::pair<unsigned char *, size_t> &piece) {
                for (size_t k = 0; k < piece.second; ++k)
                    if (piece.first[k] != mark) return false;
                return true;
            };
            for (int i = 0; i < 4000; ++i) {
                size_t n = sizes[(i * 7 + t) % 9];
                auto *p = static_cast<unsigned char *>(memory_take(n));
                if (p == nullptr || !all_zero(p, 0, n)) ++failures[t];
                if (p == nullptr) continue;
                memset(p, mark, n);
                held.emplace_back(p, n);
                if (held.size() > 20) {
                    // Still this thread's bytes: no other thread was given it.
                    if (!intact(held.front())) ++failures[t];
                    memory_give_back(held.front().first);
                    held.erase(held.begin());
                }
            }
            for (const auto &piece : held) {
                if (!intact(piece)) ++failures[t];
                memory_give_back(piece.first);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
