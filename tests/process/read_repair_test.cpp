// Files written under the library and damaged behind its back: one damaged
// whole block is rebuilt on disk and the reader gets the original bytes; more
// damage, or damage to the trailing partial block, is refused with EIO and the
// file is left as it is.
#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;
constexpr size_t whole_blocks = 10;

// A file of ten whole blocks, with or without a trailing partial block,
// written by dd under the library.
class written_file : public process_test {
  protected:
    void create(bool partial, unsigned seed = 1, size_t blocks = whole_blocks) {
        src = random_bytes(blocks * bs + (partial ? 1234 : 0), seed);
        write_file(path("src"), src);
        result r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(same_bytes(read_file(path("F")), src));
        ASSERT_TRUE(meta_in_step("F"));
        meta = read_file(meta_of("F"));
    }
    // The meta file is as dd stored it: not rewritten.
    void expect_meta_untouched() { EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta)); }

    std::string src, meta;
};

class reading : public written_file {};

TEST_F(reading, cat_returns_the_file_and_leaves_the_meta_file_alone) {
    create(true);
    long long stored = mtime_ns(meta_of("F"));
    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
    EXPECT_EQ(mtime_ns(meta_of("F")), stored);
}

// One whole block damaged: first, middle or last whole block, in a file with
// or without a trailing partial block.
struct one_block_case {
    const char *name;
    size_t block;
    bool partial;
    size_t blocks = whole_blocks;
};

class one_damaged_block : public written_file,
                          public ::testing::WithParamInterface<one_block_case> {};

TEST_P(one_damaged_block, cat_returns_the_original_and_repairs_the_file) {
    const auto &c = GetParam();
    create(c.partial, 1, c.blocks);
    damage("F", static_cast<off_t>(c.block) * bs + 17, 3);
    damage("F", static_cast<off_t>(c.block) * bs + 4000, 96);
    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "repaired on disk";
    expect_meta_untouched();
}

// Other readers of a file with its middle block damaged.
struct reader_case {
    const char *name;
    std::vector<std::string> argv;
};

class readers : public written_file, public ::testing::WithParamInterface<reader_case> {};

TEST_P(readers, get_the_original_and_repair_the_file) {
    create(true);
    damage("F", 4 * bs + 4095, 1);
    result r = under(GetParam().argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "repaired on disk";
    expect_meta_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    read_repair, readers,
    ::testing::Values(
        reader_case{"dd_bs_4096", {"dd", "if=F", "bs=4096", "status=none"}},
        reader_case{"dd_bs_1000", {"dd", "if=F", "bs=1000", "status=none"}},
        reader_case{"dd_direct", {"dd", "if=F", "bs=4096", "iflag=direct", "status=none"}},
        // Reads of part of a block: their checks cannot read
        // through the host's direct descriptor.
        reader_case{"dd_direct_bs_512", {"dd", "if=F", "bs=512", "iflag=direct", "status=none"}},
        reader_case{"head", {"head", "-c", "1000000", "F"}},
        reader_case{"cat_from_stdin", {"bash", "-c", "cat < F"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The damage is done after the host opened the file, so the read's own check
// finds it; reads of every size, aligned and not.
struct read_case {
    const char *name;
    size_t block;
    bool partial;
    size_t chunk;
    off_t start;
};

class damaged_while_open : public written_file, public ::testing::WithParamInterface<read_case> {};

TEST_P(damaged_while_open, the_read_repairs_it) {
    const auto &c = GetParam();
    create(c.partial);
    off_t at = static_cast<off_t>(c.block) * bs + 2049;
    result r = under({host("fileops"), "damage_read", "F", std::to_string(c.chunk),
                      std::to_string(c.start), std::to_string(at)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, src.substr(static_cast<size_t>(c.start))));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "repaired on disk";
    expect_meta_untouched();
}

// More than one damaged block: the damaged ones are refused, the file keeps
// its bytes; the intact ones are still served.
class two_damaged_blocks : public written_file, public ::testing::WithParamInterface<bool> {};

TEST_P(two_damaged_blocks, cat_fails_and_nothing_is_changed) {
    create(GetParam());
    damage("F", 2 * bs + 5);
    damage("F", 7 * bs + 4090);
    std::string damaged = read_file(path("F"));

    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: F: Input/output error\n");
    EXPECT_EQ(src.compare(0, r.out.size(), r.out), 0) << "only intact bytes are served";

    for (int block : {0, 1, 4, 9}) {
        r = under(
            {"dd", "if=F", "bs=4096", "skip=" + std::to_string(block), "count=1", "status=none"});
        EXPECT_EQ(r.status, 0) << block << ": " << r.err;
        EXPECT_TRUE(same_bytes(r.out, src.substr(static_cast<size_t>(block * bs), bs))) << block;
    }
    r = under({"head", "-c", "6000", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src.substr(0, 6000)));
    for (int block : {2, 7}) {
        r = under(
            {"dd", "if=F", "bs=4096", "skip=" + std::to_string(block), "count=1", "status=none"});
        EXPECT_EQ(r.status, 1) << block;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << block;
    }
    // A block damaged after the open is not rebuilt on a descriptor found corrupt.
    r = under({host("fileops"), "damage_read", "F", "100", std::to_string(4 * bs),
               std::to_string(4 * bs + 1)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fileops: read: Input/output error\n");

    damaged[4 * bs + 1] = static_cast<char>(~damaged[4 * bs + 1]);
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged)) << "the file is left as it is";
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
}

INSTANTIATE_TEST_SUITE_P(read_repair, two_damaged_blocks, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "with" : "without") + "_partial_block";
});

// The trailing partial block is not part of the parity: its damage cannot be
// repaired, and the file must not be "rebuilt" or lengthened.
TEST_F(reading, damaged_trailing_partial_block_is_refused) {
    create(true);
    damage("F", static_cast<off_t>(whole_blocks) * bs + 1000, 2);
    std::string damaged = read_file(path("F"));

    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: F: Input/output error\n");
    EXPECT_EQ(src.compare(0, r.out.size(), r.out), 0) << "only intact bytes are served";

    r = under({"dd", "if=F", "bs=4096", "skip=10", "status=none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    r = under({host("fileops"), "damage_read", "F", "4096", std::to_string(whole_blocks * bs)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fileops: read: Input/output error\n");
    r = under({"dd", "if=F", "bs=4096", "skip=3", "count=2", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src.substr(3 * bs, 2 * bs)));

    // Writing onto the damaged block would take the damage into its digest.
    write_file(path("new"), random_bytes(3000, 4));
    r = under({"dd", "if=new", "of=F", "oflag=append", "conv=notrunc", "status=none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    options opt;
    opt.input = "appended";
    r = under({host("fileops"), "write", "F", "wa", "-", "0"}, opt);
    EXPECT_EQ(r.out, "wrote 0\nstopped EIO\n");

    EXPECT_EQ(file_size(path("F")), static_cast<off_t>(src.size())) << "not lengthened";
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged)) << "not rewritten";
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
}

// Damage to the meta file itself: a rebuild that does not prove itself is
// never written, and no wrong bytes are served.
TEST_F(reading, damaged_metadata_never_rewrites_the_file) {
    create(false);
    // A digest slot: the data is intact but no longer matches it.
    damage(meta_of("F"), 4096 + 16 * 3 + 2, 1);
    result r = under({"cat", "F"});
    EXPECT_EQ(src.compare(0, r.out.size(), r.out), 0) << "only intact bytes are served";
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "the file is not rewritten";

    // The parity block, and then a data block: its rebuild would be wrong.
    ASSERT_EQ(plain({"rm", meta_of("F")}).status, 0);
    r = under({"cat", "F"});
    ASSERT_TRUE(meta_in_step("F"));
    damage(meta_of("F"), 100, 1);
    damage("F", 5 * bs + 7);
    std::string damaged = read_file(path("F"));
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: F: Input/output error\n");
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged)) << "no wrong rebuild is written";
}

// Two descriptors of one file read in turn, with one block damaged before.
TEST_F(reading, two_descriptors_in_turn) {
    create(true);
    for (const char *chunk : {"4096", "3000"}) {
        damage("F", 5 * bs + 99);
        result r = under({host("fileops"), "read2", "F", chunk});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "same\n");
        EXPECT_TRUE(same_bytes(r.out, src)) << chunk;
        EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << chunk;
    }
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
}

// Descriptors the host inherited, opened without the library: the library
// takes them under protection on their first read or write.
TEST_F(reading, inherited_descriptors) {
    create(true);
    damage("F", 3 * bs + 5);
    std::string env = "LD_PRELOAD=" + library() + " VARNOSTIL_HOME=" + home;
    result r = plain({"bash", "-c", env + " cat < F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "repaired on disk";

    std::string more = random_bytes(5000, 9);
    write_file(path("more"), more);
    // (dd, not cat: cat copies between files with copy_file_range, which is
    // not one of the calls the library sees.)
    r = plain({"bash", "-c", env + " dd if=more bs=1000 status=none >> F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), src + more));
    EXPECT_TRUE(meta_in_step("F"));
    r = plain({"bash", "-c", env + " dd if=more bs=4096 seek=2 conv=notrunc status=none 1<>F"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string model = src + more;
    model.replace(2 * bs, more.size(), more);
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
    EXPECT_TRUE(meta_in_step("F"));
}

std::string partial_name(bool partial) {
    return partial ? "_with_partial_block" : "_whole_blocks_only";
}

INSTANTIATE_TEST_SUITE_P(read_repair, one_damaged_block,
                         ::testing::Values(one_block_case{"first", 0, false},
                                           one_block_case{"first", 0, true},
                                           one_block_case{"middle", 4, false},
                                           one_block_case{"middle", 4, true},
                                           one_block_case{"last_whole", whole_blocks - 1, false},
                                           one_block_case{"last_whole", whole_blocks - 1, true},
                                           // Files of many blocks, read in many calls.
                                           one_block_case{"large_file_block_37", 37, true, 300},
                                           one_block_case{"large_file_block_64", 64, false, 300},
                                           one_block_case{"large_file_last_whole", 299, true, 300}),
                         [](const auto &info) {
                             return std::string(info.param.name) + partial_name(info.param.partial);
                         });

INSTANTIATE_TEST_SUITE_P(
    read_repair, damaged_while_open,
    ::testing::Values(read_case{"first_block_read_in_4096", 0, true, 4096, 0},
                      read_case{"middle_block_read_in_1", 4, false, 1, 3 * bs},
                      read_case{"middle_block_read_in_100_unaligned", 4, true, 100, 1000},
                      read_case{"middle_block_read_in_5000_unaligned", 4, true, 5000, 777},
                      read_case{"middle_block_read_in_8192", 4, false, 8192, 0},
                      read_case{"last_whole_block_read_in_65536", whole_blocks - 1, true, 65536, 0},
                      read_case{"last_whole_block_read_in_65536_unaligned", whole_blocks - 1, false,
                                65536, 4095}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// One read through a descriptor of F after the damage the case makes: damage
// before the open marks the descriptor corrupt; damage after it is met by the
// read's own check.
struct one_read_case {
    const char *name;
    std::vector<off_t> before_open; // damaged before the host opens F
    std::vector<off_t> after_open;  // damaged behind the open descriptor
    size_t count;
    off_t start;
    const char *expect; // what the host prints
    bool repaired;      // the file is back to its original bytes afterwards
};

class one_read : public written_file, public ::testing::WithParamInterface<one_read_case> {};

// A refused read returns -1 with EIO, leaves the position where it was and
// puts none of the damaged bytes in the caller's buffer. A read of no bytes
// checks the block that holds the position, as a read of one byte would.
TEST_P(one_read, is_served_or_refused_without_handing_out_damage) {
    const auto &c = GetParam();
    create(true);
    std::vector<std::string> argv = {host("fileops"), "refused_read", "F", std::to_string(c.count),
                                     std::to_string(c.start)};
    for (off_t at : c.before_open) {
        damage("F", at, 1);
        argv.push_back("=" + std::to_string(at));
    }
    for (off_t at : c.after_open)
        argv.push_back(std::to_string(at));
    result r = under(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expect);
    if (c.repaired) {
        EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << "repaired on disk";
    } else {
        EXPECT_FALSE(same_bytes(read_file(path("F")), src)) << "the damage is left";
    }
}

constexpr off_t third = 2 * bs + 100; // in block 2
constexpr off_t fifth = 4 * bs + 7;   // in block 4

INSTANTIATE_TEST_SUITE_P(
    read_repair, one_read,
    ::testing::Values(one_read_case{"two_damaged_blocks_in_range",
                                    {},
                                    {third, fifth},
                                    5 * bs,
                                    0,
                                    "read -1 EIO\nposition 0\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"two_damaged_blocks_unaligned",
                                    {},
                                    {third, fifth},
                                    3 * bs,
                                    2 * bs + 50,
                                    "read -1 EIO\nposition 8242\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"corrupt_descriptor_meets_damage",
                                    {third, fifth},
                                    {},
                                    bs,
                                    2 * bs,
                                    "read -1 EIO\nposition 8192\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"corrupt_descriptor_intact_block",
                                    {third, fifth},
                                    {},
                                    bs,
                                    0,
                                    "read 4096 0\nposition 4096\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"no_bytes_rebuilds_the_block",
                                    {},
                                    {third},
                                    0,
                                    2 * bs + 10,
                                    "read 0 0\nposition 8202\ndamaged bytes in buffer 0\n",
                                    true},
                      one_read_case{"no_bytes_corrupt_descriptor_meets_damage",
                                    {third, fifth},
                                    {},
                                    0,
                                    4 * bs,
                                    "read -1 EIO\nposition 16384\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"no_bytes_corrupt_descriptor_intact_block",
                                    {third, fifth},
                                    {},
                                    0,
                                    bs,
                                    "read 0 0\nposition 4096\ndamaged bytes in buffer 0\n",
                                    false},
                      one_read_case{"no_bytes_at_the_end",
                                    {},
                                    {third},
                                    0,
                                    10 * bs + 1234,
                                    "read 0 0\nposition 42194\ndamaged bytes in buffer 0\n",
                                    false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
