// The lane kernels against digests computed elsewhere and against the scalar
// compression, in every lane and for every batch size around the lane count.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/md5.h"
#include "blocks/md5_lanes.h"
#include "unit_support.h"

namespace {

using varnostil::digest_size;
constexpr size_t page = 4096;

std::string hex(const unsigned char digest[digest_size]) {
    return unit::hex_digest(digest);
}

// One way of digesting a batch: each lane set this processor can run, the
// scalar path, and md5_blocks as the library calls it.
struct digester {
    std::string name;
    const varnostil::lane_set *set; // nullptr: scalar
    bool through_md5_blocks;

    void operator()(const unsigned char *const *blocks, size_t count,
                    unsigned char (*out)[digest_size]) const {
        if (through_md5_blocks)
            varnostil::md5_blocks(blocks, count, out);
        else
            varnostil::md5_blocks_with(set, blocks, count, out);
    }
    size_t lanes() const { return set != nullptr ? set->lanes : 1; }
};

// Every lane set compiled in, and whether this processor can run it.
struct compiled_set {
    const varnostil::lane_set *set;
    bool (*supported)();
};

const compiled_set compiled_sets[] = {
    {&varnostil::sse2_lane_set, varnostil::cpu_has_sse2},
    {&varnostil::avx2_lane_set, varnostil::cpu_has_avx2},
    {&varnostil::avx512_lane_set, varnostil::cpu_has_avx512},
};

bool runnable(const compiled_set &c) {
    return c.set->kernel != nullptr && c.supported();
}

std::vector<digester> digesters() {
    std::vector<digester> all = {{"scalar", nullptr, false}, {"md5_blocks", nullptr, true}};
    for (const auto &c : compiled_sets)
        if (runnable(c)) all.push_back({c.set->name, c.set, false});
    return all;
}

// The tests below cover the sets this processor runs; the others are named
// here as skipped, so that a run on a machine without them says so.
TEST(Md5Lanes, EverySetCompiledInRunsHere) {
    std::string missing;
    for (const auto &c : compiled_sets) {
        EXPECT_LE(c.set->lanes, varnostil::max_lanes) << c.set->name;
        if (c.set->kernel != nullptr && !c.supported())
            missing += std::string(missing.empty() ? "" : ", ") + c.set->name;
    }
    if (!missing.empty())
        GTEST_SKIP() << "this processor lacks " << missing << ": those lane kernels are not tested";
}

// 4096-byte messages and their digests as coreutils' md5sum gives them.
struct known_page {
    const char *what;
    unsigned char (*byte)(size_t i);
    const char *digest;
};

const known_page known_pages[] = {
    {"zeros", [](size_t) -> unsigned char { return 0; }, "620f0b67a91f7f74151bc5be745b7110"},
    {"a", [](size_t) -> unsigned char { return 'a'; }, "21a199c53f422a380e20b162fb6ebe9c"},
    {"digits",
     [](size_t i) -> unsigned char {
         return static_cast<unsigned char>('1' + i % 10 - (i % 10 == 9 ? 10 : 0));
     },
     "60fb29716a43222eea2c541a916d72ef"},
    {"quadratic",
     [](size_t i) -> unsigned char { return static_cast<unsigned char>((i * i + 7 * i) % 256); },
     "90a72a78693a935b050d81f4c2597bc3"},
};

// Every lane of every kernel gets each known page, the other lanes holding
// the other pages, so that a lane reading another's words shows.
TEST(Md5Lanes, KnownPagesInEveryLane) {
    constexpr size_t kinds = sizeof known_pages / sizeof known_pages[0];
    std::vector<unsigned char> pages(kinds * page);
    for (size_t k = 0; k < kinds; ++k)
        for (size_t i = 0; i < page; ++i)
            pages[k * page + i] = known_pages[k].byte(i);
    for (const auto &digest : digesters()) {
        SCOPED_TRACE(digest.name);
        const size_t lanes = digest.lanes() < kinds ? kinds : digest.lanes();
        for (size_t shift = 0; shift < kinds; ++shift) {
            std::vector<const unsigned char *> blocks(lanes);
            for (size_t l = 0; l < lanes; ++l)
                blocks[l] = pages.data() + (l + shift) % kinds * page;
            std::vector<unsigned char[digest_size]> out(lanes);
            digest(blocks.data(), lanes, out.data());
            for (size_t l = 0; l < lanes; ++l)
                EXPECT_EQ(hex(out[l]), known_pages[(l + shift) % kinds].digest) << "lane " << l;
        }
    }
}

// Random blocks at odd addresses, for every batch size up to two full
// kernel calls and a remainder: each digest agrees with the scalar one of
// the same block, and nothing is written past the last.
TEST(Md5Lanes, RandomBlocksAgreeWithScalarForEveryCount) {
    std::mt19937 rng(1321);
    constexpr size_t most = 2 * varnostil::max_lanes + 5;
    std::vector<unsigned char> pool(most * page + 64);
    for (auto &byte : pool)
        byte = static_cast<unsigned char>(rng());
    std::vector<const unsigned char *> blocks(most);
    for (size_t i = 0; i < most; ++i)
        blocks[i] = pool.data() + (i * 11 % most) * page + (i * 13) % 64;

    std::vector<unsigned char[digest_size]> expected(most);
    for (size_t i = 0; i < most; ++i)
        varnostil::get_md5(expected[i], blocks[i], page);

    for (const auto &digest : digesters()) {
        SCOPED_TRACE(digest.name);
        for (size_t count = 0; count <= most; ++count) {
            SCOPED_TRACE(count);
            std::vector<unsigned char[digest_size]> out(most + 1);
            std::memset(out.data(), 0xa5, (most + 1) * digest_size);
            digest(blocks.data(), count, out.data());
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(hex(out[i]), hex(expected[i])) << "block " << i;
            for (size_t i = count; i <= most; ++i)
                for (unsigned char byte : out[i])
                    ASSERT_EQ(byte, 0xa5) << "written past the last digest";
        }
    }
}

// A single changed byte anywhere in a block changes its digest and only its
// own: catches a message word taken from the wrong place in the transpose.
TEST(Md5Lanes, OneChangedWordChangesOneLane) {
    for (const auto &digest : digesters()) {
        if (digest.set == nullptr) continue;
        SCOPED_TRACE(digest.name);
        const size_t lanes = digest.lanes();
        std::vector<unsigned char> pool(lanes * page, 0x5c);
        std::vector<const unsigned char *> blocks(lanes);
        for (size_t l = 0; l < lanes; ++l)
            blocks[l] = pool.data() + l * page;
        std::vector<unsigned char[digest_size]> base(lanes), out(lanes);
        digest(blocks.data(), lanes, base.data());
        std::mt19937 rng(5);
        for (size_t trial = 0; trial < 64; ++trial) {
            const size_t lane = rng() % lanes, at = trial * 64 + rng() % 64;
            pool[lane * page + at] ^= 0x01;
            digest(blocks.data(), lanes, out.data());
            for (size_t l = 0; l < lanes; ++l) {
                if (l == lane) {
                    unsigned char alone[digest_size];
                    varnostil::get_md5(alone, blocks[l], page);
                    EXPECT_EQ(hex(out[l]), hex(alone)) << "lane " << l << " byte " << at;
                } else {
                    EXPECT_EQ(hex(out[l]), hex(base[l])) << "lane " << l << " byte " << at;
                }
            }
            pool[lane * page + at] ^= 0x01;
        }
    }
}

TEST(Md5Lanes, ChoiceFollowsTheProcessor) {
    const varnostil::lane_set *chosen = varnostil::chosen_lanes();
    EXPECT_EQ(chosen, varnostil::chosen_lanes()); // decided once
    // The widest set the processor runs.
    const varnostil::lane_set *widest = nullptr;
    for (const auto &c : compiled_sets)
        if (runnable(c) && (widest == nullptr || c.set->lanes > widest->lanes)) widest = c.set;
    EXPECT_EQ(chosen, widest);
}

} // namespace
