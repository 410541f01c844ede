// Writes through the library, by real tools and by our host, at any position
// and length and through any kind of descriptor: the written data is what is
// read back (never "repaired" away), the meta file describes the file exactly,
// and a block damaged afterwards is repaired to the written content.
#include "harness.h"

#include <functional>

using namespace harness;

namespace {

constexpr size_t bs = 4096;
// Ten whole blocks and a trailing partial block.
constexpr size_t base_size = 10 * bs + 1234;

using model_fn = std::function<std::string(std::string file, const std::string &data)>;

// data over file from offset, the gap (if any) filled with zeros.
std::string put(std::string file, size_t offset, const std::string &data) {
    if (file.size() < offset + data.size()) file.resize(offset + data.size(), '\0');
    file.replace(offset, data.size(), data);
    return file;
}

model_fn at(size_t offset) {
    return [offset](std::string file, const std::string &data) {
        return put(std::move(file), offset, data);
    };
}

model_fn append() {
    return [](std::string file, const std::string &data) { return file + data; };
}

struct overwrite_case {
    const char *name;
    std::vector<std::string> argv; // run in the work directory; "new" holds the data
    size_t data_size;
    model_fn model;         // the file afterwards; empty: what the program left on disk
    std::string out = "";   // what the host prints, when checked
    bool via_stdin = false; // the data goes to standard input rather than to "new"
};

class overwrites : public process_test, public ::testing::WithParamInterface<overwrite_case> {
  protected:
    // Damages one whole block and expects cat to return model and the file to
    // be repaired on disk.
    void damage_and_read_back(size_t block, const std::string &model) {
        damage("F", static_cast<off_t>(block * bs) + 1, 10);
        result r = under({"cat", "F"});
        EXPECT_EQ(r.status, 0) << "block " << block << ": " << r.err;
        EXPECT_TRUE(same_bytes(r.out, model)) << "block " << block;
        EXPECT_TRUE(same_bytes(read_file(path("F")), model)) << "block " << block;
        EXPECT_TRUE(meta_in_step("F"));
    }
};

TEST_P(overwrites, written_data_is_read_back_and_kept_repairable) {
    const overwrite_case &c = GetParam();
    std::string src = random_bytes(base_size, 11);
    write_file(path("src"), src);
    result r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string data = random_bytes(c.data_size, 12);
    write_file(path("new"), data);

    options opt;
    if (c.via_stdin) opt.input = data;
    r = under(c.argv, opt);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.out.empty()) {
        EXPECT_EQ(r.out, c.out);
    }
    std::string model = c.model ? c.model(src, data) : read_file(path("F"));
    EXPECT_TRUE(same_bytes(read_file(path("F")), model)) << "on disk";
    EXPECT_TRUE(meta_in_step("F"));

    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, model)) << "read back";
    EXPECT_TRUE(same_bytes(read_file(path("F")), model)) << "not \"repaired\"";
    EXPECT_TRUE(meta_in_step("F"));

    // Blocks the writes touched and one they did not; the last whole block.
    size_t last_whole = model.size() / bs - 1;
    for (size_t block : {size_t{1}, size_t{4}, last_whole})
        damage_and_read_back(block, model);
}

std::vector<std::string> fileops_write(const std::string &flags, const std::string &offset,
                                       const std::string &chunk) {
    return {host("fileops"), "write", "F", flags, offset, chunk};
}

INSTANTIATE_TEST_SUITE_P(
    overwrite, overwrites,
    ::testing::Values(
        // Real tools.
        overwrite_case{"dd_whole_blocks",
                       {"dd", "if=new", "of=F", "bs=4096", "seek=3", "conv=notrunc", "status=none"},
                       2 * bs,
                       at(3 * bs)},
        overwrite_case{"dd_bs_1000_seek_7",
                       {"dd", "if=new", "of=F", "bs=1000", "seek=7", "conv=notrunc", "status=none"},
                       5500,
                       at(7000)},
        // Runs of small writes in order, through the record's window.
        overwrite_case{"dd_bs_1000_over_the_whole_file",
                       {"dd", "if=new", "of=F", "bs=1000", "conv=notrunc", "status=none"},
                       base_size,
                       at(0)},
        overwrite_case{"dd_bs_512_from_block_2",
                       {"dd", "if=new", "of=F", "bs=512", "seek=16", "conv=notrunc", "status=none"},
                       6 * bs + 300,
                       at(2 * bs)},
        overwrite_case{
            "dd_across_the_partial_block",
            {"dd", "if=new", "of=F", "bs=1000", "seek=40", "conv=notrunc", "status=none"},
            3000,
            at(40000)},
        overwrite_case{"dd_fills_the_partial_block",
                       {"dd", "if=new", "of=F", "bs=4096", "seek=" + std::to_string(base_size),
                        "oflag=seek_bytes", "conv=notrunc", "status=none"},
                       11 * bs - base_size,
                       at(base_size)},
        overwrite_case{
            "dd_past_the_end",
            {"dd", "if=new", "of=F", "bs=4096", "seek=14", "conv=notrunc", "status=none"},
            bs + 100,
            at(14 * bs)},
        overwrite_case{"dd_direct",
                       {"dd", "if=new", "of=F", "bs=4096", "seek=2", "oflag=direct", "conv=notrunc",
                        "status=none"},
                       3 * bs,
                       at(2 * bs)},
        overwrite_case{"dd_append",
                       {"dd", "if=new", "of=F", "oflag=append", "conv=notrunc", "status=none"},
                       5000,
                       append()},
        overwrite_case{"dd_replaces",
                       {"dd", "if=new", "of=F", "bs=4096", "status=none"},
                       6 * bs + 10,
                       [](std::string, const std::string &d) { return d; }},
        overwrite_case{"shred", {"shred", "-n1", "F"}, 0, nullptr},
        overwrite_case{"shred_exact", {"shred", "-n1", "--exact", "F"}, 0, nullptr},
        // Descriptors no tool here makes.
        overwrite_case{"write_only", fileops_write("w", "5000", "0"), 9000, at(5000),
                       "wrote 9000\n", true},
        overwrite_case{"write_only_whole_blocks", fileops_write("w", "8192", "4096"), 3 * bs,
                       at(2 * bs), "wrote 12288\n", true},
        overwrite_case{"append", fileops_write("wa", "-", "1000"), 7000, append(), "wrote 7000\n",
                       true},
        overwrite_case{"append_read_write_after_seek", fileops_write("ra", "0", "0"), 3000,
                       append(), "wrote 3000\n", true},
        overwrite_case{"direct_set_afterwards", fileops_write("wD", "4096", "0"), 2 * bs, at(bs),
                       "wrote 8192\n", true},
        overwrite_case{"direct_write_only_past_the_end", fileops_write("wD", "49152", "4096"),
                       2 * bs, at(12 * bs), "wrote 8192\n", true},
        overwrite_case{"nonblocking_single_bytes", fileops_write("rn", "4000", "1"), 300, at(4000),
                       "wrote 300\n", true},
        overwrite_case{"truncating_open", fileops_write("wct", "-", "0"), 5 * bs + 7,
                       [](std::string, const std::string &d) { return d; }, "wrote 20487\n", true},
        // Short writes: the file size limit stops them part-way; what was not
        // written must not come back as a "repair".
        overwrite_case{
            "short_inside_the_file",
            {host("fileops"), "write", "F", "r", "4096", "0", std::to_string(3 * bs + 100)},
            3 * bs,
            [](std::string f, const std::string &d) {
                return put(std::move(f), bs, d.substr(0, 2 * bs + 100));
            },
            "wrote 8292\nstopped short\n",
            true},
        overwrite_case{"short_past_the_end",
                       {host("fileops"), "write", "F", "w", "40000", "0", "45000"},
                       2 * bs,
                       [](std::string f, const std::string &d) {
                           return put(std::move(f), 40000, d.substr(0, 5000));
                       },
                       "wrote 5000\nstopped short\n",
                       true},
        overwrite_case{"short_then_refused",
                       {host("fileops"), "write", "F", "w", "40000", "3000", "45000"},
                       3 * 3000,
                       [](std::string f, const std::string &d) {
                           return put(std::move(f), 40000, d.substr(0, 5000));
                       },
                       "wrote 5000\nstopped short\n",
                       true},
        overwrite_case{"refused_at_the_limit",
                       {host("fileops"), "write", "F", "wa", "-", "0", std::to_string(base_size)},
                       100,
                       [](std::string f, const std::string &) { return f; },
                       "wrote 0\nstopped EFBIG\n",
                       true}),
    [](const auto &info) { return std::string(info.param.name); });

// Two descriptors of one file: what one writes, the other reads back, and it
// is not taken for damage.
class two_descriptors : public process_test {};
class other_processes : public process_test {};
class writing : public process_test {};

TEST_F(two_descriptors, a_write_through_one_is_read_through_the_other) {
    std::string src = random_bytes(base_size, 21);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    for (size_t offset : {bs, size_t{6000}}) {
        std::string data = random_bytes(2 * bs, static_cast<unsigned>(offset));
        options opt;
        opt.input = data;
        result r = under({host("fileops"), "write_between", "F", std::to_string(offset)}, opt);
        src = put(src, offset, data);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, src)) << offset;
        EXPECT_TRUE(same_bytes(read_file(path("F")), src)) << offset;
        EXPECT_TRUE(meta_in_step("F"));
    }
    damage("F", 2 * bs + 7);
    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src));
}

// Another process opens the file while a descriptor that rewrote a block is
// still open: the rewritten block differs from the stored metadata, and its
// "repair" would undo the write.
TEST_F(other_processes, do_not_undo_unstored_writes) {
    std::string src = random_bytes(base_size, 28);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    std::string data = random_bytes(bs, 29);
    options opt;
    opt.input = data;
    result r =
        under({host("fileops"), "write_then_run", "F", std::to_string(2 * bs), "cat", "F"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "program ended 0\n");
    std::string model = put(src, 2 * bs, data);
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
    EXPECT_TRUE(meta_in_step("F"));
}

// A reader holds the file open while another process appends to it through
// the library: the appended bytes are read, not refused.
TEST_F(other_processes, reader_follows_what_another_appends) {
    std::string src = random_bytes(base_size, 30);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    write_file(path("new"), random_bytes(3000, 31));
    result r = under({host("fileops"), "read_run_read", "F", "dd", "if=new", "of=F", "oflag=append",
                      "conv=notrunc", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "program ended 0\n");
    EXPECT_TRUE(same_bytes(r.out, read_file(path("new"))));
    EXPECT_TRUE(meta_in_step("F"));
}

// A file found corrupt refuses every write with EIO and keeps its bytes.
TEST_F(writing, corrupt_file_refuses_writes) {
    std::string src = random_bytes(base_size, 23);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    damage("F", 1 * bs + 50);
    damage("F", 8 * bs + 50);
    std::string damaged = read_file(path("F"));
    std::string meta = read_file(meta_of("F"));
    write_file(path("new"), random_bytes(2 * bs, 24));

    result r = under({"dd", "if=new", "of=F", "bs=4096", "seek=4", "conv=notrunc", "status=none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    options opt;
    opt.input = "some bytes";
    for (const char *flags : {"w", "r", "wa"}) {
        r = under({host("fileops"), "write", "F", flags, "100", "0"}, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote 0\nstopped EIO\n") << flags;
    }
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), meta));

    // A truncating open empties it: the new content starts afresh.
    r = under({"dd", "if=new", "of=F", "bs=4096", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), read_file(path("new"))));
    EXPECT_TRUE(meta_in_step("F"));
}

// New files made by our host's open with O_CREAT, written at any offset.
struct new_file_case {
    const char *name;
    const char *flags;
    size_t offset;
    const char *chunk;
};

class new_files : public process_test, public ::testing::WithParamInterface<new_file_case> {};

TEST_P(new_files, are_protected_from_the_first_write) {
    const new_file_case &c = GetParam();
    std::string data = random_bytes(5 * bs + 300, 27);
    if (std::string(c.flags).find('D') != std::string::npos) data.resize(5 * bs);
    options opt;
    opt.input = data;
    result r =
        under({host("fileops"), "write", "F", c.flags, std::to_string(c.offset), c.chunk}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + std::to_string(data.size()) + "\n");
    std::string model = put("", c.offset, data);
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
    EXPECT_TRUE(meta_in_step("F"));
    damage("F", static_cast<off_t>(model.size() - bs - 500));
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, model));
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
}

INSTANTIATE_TEST_SUITE_P(
    overwrite, new_files,
    ::testing::Values(new_file_case{"write_only", "wc", 0, "3000"},
                      new_file_case{"write_only_after_a_hole", "wc", 5000, "3000"},
                      new_file_case{"read_write_after_a_hole", "rc", 8192, "0"},
                      new_file_case{"append", "wca", 0, "1000"},
                      new_file_case{"direct", "wcD", 0, "4096"},
                      new_file_case{"direct_after_a_hole", "wcD", 8192, "8192"}),
    [](const auto &info) { return std::string(info.param.name); });

// A block damaged before a host opens the file for writing, through any kind
// of descriptor, is repaired; the write lands on the repaired file.
class damaged_before_writing : public process_test,
                               public ::testing::WithParamInterface<const char *> {};

TEST_P(damaged_before_writing, is_repaired_and_the_write_kept) {
    std::string flags = GetParam();
    std::string src = random_bytes(base_size, 25);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    damage("F", 6 * bs + 1);
    std::string data = random_bytes(2 * bs, 26);
    options opt;
    opt.input = data;
    bool appends = flags.find('a') != std::string::npos;
    result r = under({host("fileops"), "write", "F", flags, appends ? "-" : "4096", "0"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 8192\n");
    std::string model = appends ? src + data : put(src, bs, data);
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
    EXPECT_TRUE(meta_in_step("F"));
}

// The damage comes after the host's open, so the write itself meets it: the
// blocks it builds on are repaired first, and an unrepairable one refuses it.
struct damaged_write_case {
    const char *name;
    const char *flags;
    const char *offset;
    size_t length;
    std::vector<size_t> damage; // offsets
    bool refused;
    bool elsewhere = false; // the damage is in a block the write does not touch
};

class write_meets_damage : public process_test,
                           public ::testing::WithParamInterface<damaged_write_case> {};

TEST_P(write_meets_damage, builds_on_repaired_blocks_only) {
    const damaged_write_case &c = GetParam();
    std::string src = random_bytes(base_size, 32);
    write_file(path("src"), src);
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    std::string data = random_bytes(c.length, 33);
    options opt;
    opt.input = data;
    std::vector<std::string> argv = {host("fileops"), "damage_write", "F", c.flags, c.offset};
    std::string damaged = src;
    for (size_t at : c.damage) {
        argv.push_back(std::to_string(at));
        damaged[at] = static_cast<char>(~damaged[at]);
    }
    result r = under(argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.refused) {
        EXPECT_EQ(r.out, "wrote 0 stopped EIO\n");
        EXPECT_TRUE(same_bytes(read_file(path("F")), damaged)) << "left as it was";
        return;
    }
    EXPECT_EQ(r.out, "wrote " + std::to_string(c.length) + "\n");
    auto written = [&](const std::string &before) {
        return std::string(c.offset) == "-" ? before + data
                                            : put(before, std::stoul(c.offset), data);
    };
    std::string model = written(src);
    if (c.elsewhere) {
        // The write did not touch the damaged block: it is still there.
        EXPECT_TRUE(same_bytes(read_file(path("F")), written(damaged)));
    } else {
        EXPECT_TRUE(same_bytes(read_file(path("F")), model));
        EXPECT_TRUE(meta_in_step("F"));
    }
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, model));
    EXPECT_TRUE(same_bytes(read_file(path("F")), model));
    EXPECT_TRUE(meta_in_step("F"));
    damage("F", 5 * bs + 5);
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, model));
}

INSTANTIATE_TEST_SUITE_P(
    overwrite, write_meets_damage,
    ::testing::Values(
        damaged_write_case{"inside_the_written_block", "r", "8292", 100, {8192 + 3000}, false},
        damaged_write_case{"block_written_whole", "w", "8192", bs, {8192 + 3000}, false},
        damaged_write_case{"across_two_blocks", "w", "6000", 5000, {4096 + 10}, false},
        damaged_write_case{"direct_aligned", "wD", "12288", bs, {12288 + 1}, false},
        damaged_write_case{"append_onto_the_partial_block", "wa", "-", 100, {10 * bs + 1}, true},
        // A write that starts at or before the old partial block and ends
        // before the old end keeps some of its bytes: they are checked.
        damaged_write_case{
            "over_the_start_of_the_partial_block", "r", "40960", 100, {10 * bs + 1000}, true},
        damaged_write_case{
            "from_before_into_the_partial_block", "r", "40910", 200, {10 * bs + 1000}, true},
        damaged_write_case{
            "over_the_whole_partial_block", "r", "40960", 2000, {10 * bs + 1000}, false},
        damaged_write_case{"two_damaged_blocks", "r", "8192", 200, {8192 + 1, 4 * bs + 1}, true},
        damaged_write_case{"damage_elsewhere", "r", "0", 100, {7 * bs + 1}, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(overwrite, damaged_before_writing,
                         ::testing::Values("w", "r", "wa", "ra", "wD", "rn"), [](const auto &info) {
                             std::string name;
                             for (const char *f = info.param; *f; ++f)
                                 name += *f == 'D' ? std::string("direct") : std::string(1, *f);
                             return name;
                         });

} // namespace
