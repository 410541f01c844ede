// The MD5 module against published digests, against the system's md5sum, and
// against itself fed in different ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "blocks/md5.h"
#include "unit_support.h"

namespace {

using varnostil::digest_size;
using bytes = std::vector<unsigned char>;

std::string hex(const unsigned char digest[digest_size]) {
    return unit::hex_digest(digest);
}

std::string one_shot(const unsigned char *data, size_t length) {
    unsigned char digest[digest_size];
    varnostil::get_md5(digest, data, length);
    return hex(digest);
}

std::string one_shot(const bytes &data) {
    return one_shot(data.data(), data.size());
}

bytes random_bytes(std::mt19937 &rng, size_t length) {
    bytes data(length);
    for (auto &byte : data)
        byte = static_cast<unsigned char>(rng());
    return data;
}

// The digest coreutils' md5sum gives for data, or "" when it cannot be run.
std::string md5sum_of(const bytes &data) {
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/md5_test_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    bool written = data.empty() || write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    std::string result;
    if (written) {
        std::string command = "md5sum '" + path + "' 2>/dev/null";
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char line[256];
            if (fgets(line, sizeof line, pipe) != nullptr && std::strlen(line) > 32 &&
                line[32] == ' ')
                result.assign(line, 32);
            pclose(pipe);
        }
    }
    unlink(path.c_str());
    return result;
}

bool md5sum_available() {
    static const bool available = md5sum_of(bytes{'a'}) == "0cc175b9c0f1b6a831c399e269772661";
    return available;
}

// The customary MD5 test messages and their digests.
struct known_digest {
    const char *message;
    const char *digest;
};

const known_digest published[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, PublishedDigests) {
    for (const auto &c : published) {
        SCOPED_TRACE(c.message);
        const auto *data = reinterpret_cast<const unsigned char *>(c.message);
        EXPECT_EQ(one_shot(data, std::strlen(c.message)), c.digest);
    }
}

// Lengths where the padding changes shape (the length field fits in the last
// block or needs one more), and whole blocks and pages.
TEST(Md5, AgreesWithMd5sumAtPaddingBoundaries) {
    if (!md5sum_available()) GTEST_SKIP() << "md5sum cannot be run";
    std::mt19937 rng(1321);
    for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4095, 4096, 4097, 8192}) {
        SCOPED_TRACE(length);
        const bytes data = random_bytes(rng, length);
        EXPECT_EQ(one_shot(data), md5sum_of(data));
    }
}

TEST(Md5, AgreesWithMd5sumOnRandomInputs) {
    if (!md5sum_available()) GTEST_SKIP() << "md5sum cannot be run";
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<size_t> length(0, 20000);
    for (int i = 0; i < 40; ++i) {
        const bytes data = random_bytes(rng, length(rng));
        SCOPED_TRACE(data.size());
        EXPECT_EQ(one_shot(data), md5sum_of(data));
    }
}

// Feeding the same bytes in pieces of every size, empty ones included, must
// not change the digest: this goes through the partial-buffer paths of
// md5_update that a single call never reaches. A whole page is among the
// lengths, as get_md5 takes a shortcut for it.
TEST(Md5, PiecewiseUpdateMatchesOneShot) {
    std::mt19937 rng(7);
    std::vector<size_t> lengths = {4096, 4096};
    for (int i = 0; i < 200; ++i)
        lengths.push_back(rng() % 5000);
    for (size_t length : lengths) {
        const bytes data = random_bytes(rng, length);
        SCOPED_TRACE(data.size());
        varnostil::md5_context ctx;
        varnostil::md5_starts(&ctx);
        size_t done = 0;
        while (done < data.size()) {
            // Mostly short pieces so that many land inside one 64-byte block.
            size_t piece = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
            piece = std::min(piece, data.size() - done);
            varnostil::md5_update(&ctx, data.data() + done, piece);
            done += piece;
        }
        unsigned char digest[digest_size];
        varnostil::md5_finish(&ctx, digest);
        EXPECT_EQ(hex(digest), one_shot(data));
    }
}

// Blocks at odd addresses, scattered in one buffer in no particular order.
TEST(Md5, BlocksMatchOneShotPerBlock) {
    constexpr size_t page = 4096;
    constexpr size_t count = 37;
    std::mt19937 rng(99);
    const bytes pool = random_bytes(rng, (count + 1) * page + 64);
    const unsigned char *blocks[count];
    for (size_t i = 0; i < count; ++i)
        blocks[i] = pool.data() + (i * 7919 % count) * page + i % 64;
    // The last two blocks hold the same bytes.
    blocks[count - 1] = blocks[count - 2];

    unsigned char digests[count + 1][digest_size];
    std::memset(digests, 0xa5, sizeof digests);
    varnostil::md5_blocks(blocks, count, digests);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hex(digests[i]), one_shot(blocks[i], page));
    }
    // Nothing is written past the last digest.
    for (unsigned char byte : digests[count])
        EXPECT_EQ(byte, 0xa5);

    varnostil::md5_blocks(blocks, 0, digests + count);
    for (unsigned char byte : digests[count])
        EXPECT_EQ(byte, 0xa5);
}

// The byte count spans two words. Messages of 512 MiB and more cannot be fed
// here, so the count is set by hand and the final block is checked against
// one built from the 64-bit bit length: a lost carry between the words, or
// the top bits of the low word not reaching the high one, changes it.
TEST(Md5, LengthFieldUsesBothCountWords) {
    const uint64_t totals[] = {
        0x1fffffc0,         // bit length still fits in 32 bits
        0x20000000,         // bit length just needs the high word
        0xffffffc0,         // largest byte count in the low word alone
        0x100000000,        // the count itself has wrapped into the high word
        0x12345678e0000040, // both words busy
        0xffffffffffffffc0, // the bit length loses the top three bits
    };
    for (uint64_t total : totals) {
        SCOPED_TRACE(total);
        varnostil::md5_context ctx;
        varnostil::md5_starts(&ctx);
        ctx.total[0] = static_cast<uint32_t>(total);
        ctx.total[1] = static_cast<uint32_t>(total >> 32);
        unsigned char digest[digest_size];
        varnostil::md5_finish(&ctx, digest);

        // The count is a multiple of 64, so all that is left is one block:
        // the marker, zeros and the bit length modulo 2^64, little-endian.
        unsigned char last[64] = {0x80};
        const uint64_t bits = total * 8;
        for (int i = 0; i < 8; ++i)
            last[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
        varnostil::md5_context expected;
        varnostil::md5_starts(&expected);
        varnostil::md5_process(&expected, last);
        unsigned char expected_digest[digest_size];
        for (int i = 0; i < 16; ++i)
            expected_digest[i] = static_cast<unsigned char>(expected.state[i / 4] >> (8 * (i % 4)));
        EXPECT_EQ(hex(digest), hex(expected_digest));
    }
}

TEST(Md5, UpdateCarriesTheCountIntoTheHighWord) {
    varnostil::md5_context ctx;
    varnostil::md5_starts(&ctx);
    ctx.total[0] = 0xffffffc0;
    const unsigned char data[100] = {};
    varnostil::md5_update(&ctx, data, sizeof data);
    EXPECT_EQ(ctx.total[0], 100u - 64u);
    EXPECT_EQ(ctx.total[1], 1u);
}

} // namespace
