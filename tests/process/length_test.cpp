// Changing a file's length through the library, by truncate(1) (ftruncate),
// by truncate(path) and by ftruncate in our host: the file has the new length
// and content, the meta file describes it exactly, damage from before the call
// is repaired first, damage after it is repaired later, and a file found
// corrupt is not cut at all.
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr size_t bs = 4096;
constexpr size_t base_size = 10 * bs + 1234;

enum class how { tool, truncate_call, ftruncate_call };

std::vector<std::string> change_length(how h, size_t length) {
    std::string n = std::to_string(length);
    switch (h) {
    case how::tool:
        return {"truncate", "-s", n, "F"};
    case how::truncate_call:
        return {host("fileops"), "truncate", "F", n};
    case how::ftruncate_call:
        return {host("fileops"), "ftruncate", "F", "w", n};
    }
    return {};
}

std::string how_name(how h) {
    switch (h) {
    case how::tool:
        return "truncate_tool";
    case how::truncate_call:
        return "truncate_call";
    case how::ftruncate_call:
        return "ftruncate_call";
    }
    return "";
}

std::string resized(std::string s, size_t length) {
    s.resize(length, '\0');
    return s;
}

class lengths : public process_test {
  protected:
    void create(unsigned seed = 31) {
        src = random_bytes(base_size, seed);
        write_file(path("src"), src);
        result r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(meta_in_step("F"));
    }
    // After a length change: a meta file, when there is one, in step (a file
    // of some length always has one), and cat reads the content.
    void expect_file(const std::string &model) {
        EXPECT_EQ(file_size(path("F")), static_cast<off_t>(model.size()));
        EXPECT_TRUE(same_bytes(read_file(path("F")), model));
        if (!model.empty() || exists(meta_of("F"))) {
            EXPECT_TRUE(meta_in_step("F"));
        }
        result r = under({"cat", "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, model));
    }
    std::string src;
};

struct length_case {
    const char *name;
    size_t length;
};

class to_length : public lengths,
                  public ::testing::WithParamInterface<std::tuple<how, length_case>> {};

TEST_P(to_length, file_and_meta_file_follow) {
    auto [h, c] = GetParam();
    create();
    result r = under(change_length(h, c.length));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string model = resized(src, c.length);
    expect_file(model);

    // Damage afterwards to a whole block is repaired. Only blocks that hold
    // data: damage written into a hole of a lengthened file allocates it,
    // and a file whose allocation changed gets its metadata generated afresh.
    for (size_t block : {0, 3, 6, 9, 10}) {
        if (block >= c.length / bs) continue;
        damage("F", static_cast<off_t>(block * bs) + 100);
        r = under({"cat", "F"});
        EXPECT_EQ(r.status, 0) << block << ": " << r.err;
        EXPECT_TRUE(same_bytes(r.out, model)) << block;
        EXPECT_TRUE(same_bytes(read_file(path("F")), model)) << block;
    }
    if (c.length > 0) {
        EXPECT_TRUE(meta_in_step("F"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    length, to_length,
    ::testing::Combine(::testing::Values(how::tool, how::truncate_call, how::ftruncate_call),
                       ::testing::Values(length_case{"aligned", 4 * bs},
                                         length_case{"unaligned", 10000},
                                         length_case{"under_one_block", 100},
                                         length_case{"zero", 0},
                                         length_case{"inside_the_partial_block", 10 * bs + 1000},
                                         length_case{"same", base_size},
                                         length_case{"fill_the_partial_block", 11 * bs},
                                         length_case{"beyond_unaligned", 50000},
                                         length_case{"beyond_aligned", 16 * bs})),
    [](const auto &info) {
        return how_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// A block damaged before the call is judged by the metadata as it was, and
// repaired, whether it stays or is cut away.
struct before_case {
    const char *name;
    size_t damaged_block;
    size_t length;
};

class damaged_before : public lengths,
                       public ::testing::WithParamInterface<std::tuple<how, before_case>> {};

TEST_P(damaged_before, is_repaired_not_taken_in) {
    auto [h, c] = GetParam();
    create();
    damage("F", static_cast<off_t>(c.damaged_block * bs) + 2000);
    result r = under(change_length(h, c.length));
    EXPECT_EQ(r.status, 0) << r.err;
    expect_file(resized(src, c.length));
}

INSTANTIATE_TEST_SUITE_P(
    length, damaged_before,
    ::testing::Combine(::testing::Values(how::tool, how::truncate_call, how::ftruncate_call),
                       ::testing::Values(before_case{"kept_block_shrink", 1, 10000},
                                         before_case{"block_cut_in_two", 2, 10000},
                                         before_case{"block_cut_away", 8, 10000},
                                         before_case{"kept_block_grow", 3, 50000},
                                         before_case{"last_whole_block_grow", 9, 50000})),
    [](const auto &info) {
        return how_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Two damaged blocks (2 and 7): a change that keeps either is refused with
// EIO and the file is not cut; a cut that takes both away stands on the
// blocks it keeps, each proven, and leaves a file in step, with no damage.
class corrupt_file : public lengths,
                     public ::testing::WithParamInterface<std::tuple<how, size_t>> {};

TEST_P(corrupt_file, is_cut_only_below_its_damage) {
    auto [h, length] = GetParam();
    create();
    damage("F", 2 * bs + 9);
    damage("F", 7 * bs + 9);
    std::string damaged = read_file(path("F"));
    std::string meta = read_file(meta_of("F"));
    result r = under(change_length(h, length));
    if (length <= 2 * bs) {
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        expect_file(resized(src, length));
        return;
    }
    EXPECT_EQ(r.status, 1);
    if (h == how::tool)
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    else
        EXPECT_NE(r.out.find("-1 EIO"), std::string::npos) << r.out;
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));
}

INSTANTIATE_TEST_SUITE_P(
    length, corrupt_file,
    ::testing::Combine(::testing::Values(how::tool, how::truncate_call, how::ftruncate_call),
                       ::testing::Values(size_t{0}, size_t{4096}, size_t{5000}, size_t{8192},
                                         size_t{10000}, base_size, size_t{50000})),
    [](const auto &info) {
        return how_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
    });

// Cut to length 0, the file has nothing left to protect: its meta file goes
// and is not stored again (the next open generates it). truncate(path, 0) of a
// file without a meta file warns that there was none to remove; the other two
// open the file first, which gives it one.
class emptied : public lengths, public ::testing::WithParamInterface<std::tuple<how, bool>> {};

TEST_P(emptied, loses_its_meta_file) {
    auto [h, had_meta] = GetParam();
    create();
    if (!had_meta) {
        ASSERT_EQ(unlink(meta_of("F").c_str()), 0);
    }
    result r = under(change_length(h, 0));
    EXPECT_EQ(r.status, 0) << r.err;
    bool warns = h == how::truncate_call && !had_meta;
    EXPECT_EQ(r.err, warns ? "the unlink to delete meta didn't work\n" : "");
    EXPECT_EQ(file_size(path("F")), 0);
    EXPECT_FALSE(exists(meta_of("F")));
    EXPECT_FALSE(exists(meta_of("F") + ".intent"));
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(meta_in_step("F"));
}

INSTANTIATE_TEST_SUITE_P(length, emptied,
                         ::testing::Combine(::testing::Values(how::tool, how::truncate_call,
                                                              how::ftruncate_call),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return how_name(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_with_meta_file"
                                                             : "_without_meta_file");
                         });

// The file is cut while the host holds a descriptor of it, which then goes on
// writing and reading.
class cut_while_open : public lengths,
                       public ::testing::WithParamInterface<std::tuple<const char *, size_t>> {};

TEST_P(cut_while_open, the_descriptor_sees_the_cut_file) {
    auto [how, length] = GetParam();
    create();
    std::string data = random_bytes(5000, 8);
    options opt;
    opt.input = data;
    result r = under({host("fileops"), "cut_while_open", "F", std::to_string(length), how}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string model = resized(src, length) + data;
    EXPECT_TRUE(same_bytes(r.out, model));
    expect_file(model);
    damage("F", 1);
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, model));
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
}

INSTANTIATE_TEST_SUITE_P(length, cut_while_open,
                         ::testing::Combine(::testing::Values("path", "fd"),
                                            ::testing::Values(size_t{0}, size_t{4096},
                                                              size_t{10000}, base_size,
                                                              size_t{60000})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Through a symbolic link: the target is cut, its damage repaired first.
TEST_F(lengths, through_a_symbolic_link) {
    create();
    ASSERT_EQ(plain({"ln", "-s", "F", "S"}).status, 0);
    damage("F", 1 * bs + 1);
    result r = under({host("fileops"), "truncate", "S", "10000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_file(resized(src, 10000));
    damage("F", 2 * bs - 1, 1);
    r = under({"truncate", "-s", "30000", "S"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_file(resized(src.substr(0, 10000), 30000));
}

// A length change followed by writes and a second change, all in one file's
// life: each step leaves the meta file exact.
TEST_F(lengths, changes_and_writes_in_turn) {
    create();
    std::string model = src;
    auto step = [&](const std::vector<std::string> &argv, const std::string &input,
                    const std::string &expected) {
        options opt;
        opt.input = input;
        result r = under(argv, opt);
        EXPECT_EQ(r.status, 0) << argv[1] << ": " << r.err;
        model = expected;
        expect_file(model);
    };
    step(change_length(how::tool, 20000), "", resized(model, 20000));
    std::string data = random_bytes(3000, 5);
    step({host("fileops"), "write", "F", "w", "19000", "0"}, data, resized(model, 19000) + data);
    step(change_length(how::truncate_call, 30000), "", resized(model, 30000));
    step({host("fileops"), "write", "F", "wa", "-", "0"}, data, model + data);
    step(change_length(how::ftruncate_call, 8192), "", resized(model, 8192));
    step(change_length(how::tool, 0), "", "");
    step({host("fileops"), "write", "F", "w", "0", "0"}, data, data);
}

} // namespace
