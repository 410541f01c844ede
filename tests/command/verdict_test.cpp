// check, repair and scrub on one file in each state a user meets: intact, one
// damaged whole block, a damaged partial tail block, two damaged blocks, no
// metadata, metadata of another length, another file's metadata. check must
// change nothing at all, on the file or in the metadata directory.
#include <sys/xattr.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::read_file;

constexpr size_t file_size = 40000; // 9 whole blocks and a tail of 3136 bytes

// Declared ahead because each type needs the other: verdict_case holds a function taking the
// fixture, and the fixture is parameterized by verdict_case.
class command_verdicts;

struct verdict_case {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char *name;
    void (*setup)(command_verdicts &);
    const char *check_verdict;
    int check_status;
    // Damaged block numbers in ascending order, as check reports them; empty means its JSON must
    // have no "blocks" key at all.
    std::vector<int64_t> blocks;
    const char *text; // in check's line
    const char *repair_verdict;
    int repair_status;
    // Compared with the bytes written() makes, so it is also true where the content was never
    // harmed and only the metadata is missing or foreign. When false, nothing is asked about the
    // original bytes.
    bool repair_restores; // the file is back to what was written
};

// GoogleTest finds this by argument lookup and shows the case's name in failures, where it would
// otherwise dump the struct's raw bytes.
void PrintTo(const verdict_case &c, std::ostream *os) {
    *os << c.name;
}

// The using declarations make damage and path public here, so that the lambdas in cases, which are
// not members, can call them.
class command_verdicts : public command_test, public ::testing::WithParamInterface<verdict_case> {
  public:
    using command_test::damage;
    using command_test::path;
    // The seed 11 is used again where the tests rebuild the expected content, and in the
    // no_metadata case; change them together.
    void written() { write_protected("f", file_size, 11); }
    void grown_behind() {
        written();
        // Grown behind the library: its allocation no longer fits the meta file.
        harness::options opt;
        opt.input = std::string(8192, 'x');
        // Without conv=notrunc dd would truncate the file on opening it, and the appended bytes
        // would be all that is left: 8192 instead of 40000 + 8192 = 48192.
        auto r =
            plain({"dd", "of=" + path("f"), "oflag=append", "conv=notrunc", "status=none"}, opt);
        // A failed ASSERT leaves only this helper, not the test, which is why the tests look at
        // HasFatalFailure after setup.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void with_meta_of_other() {
        written();
        // Same length as f but another seed, so the length cannot tell the two meta files apart.
        write_protected("g", file_size, 12);
        std::string from = meta_of("g"), to = meta_of("f");
        harness::write_file(to, read_file(from));
        char owner[128];
        // write_file carries only bytes, so the owner attribute has to be copied by itself. The
        // value has no terminator; n is its exact length. The skip ends just this helper, and the
        // tests check IsSkipped to stop as well.
        ssize_t n = getxattr(from.c_str(), "user.varnostil.owner", owner, sizeof owner);
        if (n <= 0 || setxattr(to.c_str(), "user.varnostil.owner", owner, n, 0) != 0)
            GTEST_SKIP() << "no user extended attributes here";
    }
};

const verdict_case cases[] = {
    {"intact",
     [](command_verdicts &t) { t.written(); },
     "intact",
     0,
     {},
     ": intact",
     "intact",
     0,
     true},
    {"one_whole_block",
     [](command_verdicts &t) {
         t.written();
         // Byte 12388 lies in block 3, which covers 12288 to 16383.
         t.damage("f", 3 * 4096 + 100);
     },
     "repairable",
     1,
     {3},
     "block 3 damaged, repairable",
     "repaired",
     1,
     true},
    {"partial_tail_block",
     [](command_verdicts &t) {
         t.written();
         // Byte 36874 lies in block 9, the tail from 36864 to 39999. A single damaged block is
         // expected to be beyond repair when it is the partial one.
         t.damage("f", 9 * 4096 + 10);
     },
     "damaged",
     2,
     {9},
     "damaged beyond repair (block 9)",
     "damaged",
     2,
     false},
    {"two_blocks",
     [](command_verdicts &t) {
         t.written();
         t.damage("f", 1 * 4096);
         // Byte 28576 is near the end of block 6, which covers 24576 to 28671.
         t.damage("f", 6 * 4096 + 4000);
     },
     "damaged",
     2,
     {1, 6},
     "damaged beyond repair (blocks 1, 6)",
     "damaged",
     2,
     false},
    {"no_metadata",
     [](command_verdicts &t) {
         // Written without protect, so no metadata is made, yet with the usual seed, so the bytes
         // still match what repair_restores compares.
         harness::write_file(t.path("f"), harness::random_bytes(file_size, 11));
     },
     "no-metadata",
     0,
     {},
     ": no metadata",
     "no-metadata",
     0,
     true},
    {"metadata_of_another_length",
     [](command_verdicts &t) { t.grown_behind(); },
     "stale-metadata",
     0,
     {},
     "metadata of another length",
     "stale-metadata",
     0,
     false},
    {"metadata_of_another_file",
     [](command_verdicts &t) { t.with_meta_of_other(); },
     "foreign-metadata",
     0,
     {},
     "metadata of another file",
     "foreign-metadata",
     0,
     true},
};

TEST_P(command_verdicts, check_changes_nothing_and_repair_writes_only_the_proven_block) {
    const verdict_case &c = GetParam();
    c.setup(*this);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string before = read_file(path("f"));
    // Taken after setup and before the first command, so that any difference found later comes
    // from check or scrub.
    auto home_before = snapshot_dir(home);

    auto text = varnostil({"check", "f"}, in_work());
    EXPECT_EQ(text.status, c.check_status) << text.out << text.err;
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    auto json = varnostil({"check", "--json", path("f")});
    EXPECT_EQ(json.status, c.check_status) << json.err;
    auto objects = json_lines(json.out);
    ASSERT_EQ(objects.size(), 1u) << json.out;
    // The path is given back as it was passed: absolute here, while the text run above names the
    // file relative to the working directory.
    EXPECT_EQ(objects[0]["path"], path("f"));
    EXPECT_EQ(objects[0]["verdict"], c.check_verdict);
    // Only the stale case has a file that grew: 40000 + 8192 = 48192.
    EXPECT_EQ(objects[0]["size"],
              file_size + (c.check_verdict == std::string("stale-metadata") ? 8192 : 0));
    if (!c.blocks.empty()) {
        EXPECT_EQ(objects[0]["blocks"].get<std::vector<int64_t>>(), c.blocks);
        EXPECT_EQ(objects[0]["damaged_blocks"], c.blocks.size());
    } else {
        EXPECT_FALSE(objects[0].contains("blocks"));
    }
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), before)) << "check changed the file";
    EXPECT_EQ(snapshot_dir(home), home_before) << "check changed the metadata directory";

    // scrub of the tree agrees, in its summary and its exit status.
    auto scrub = varnostil({"scrub", "--json", work});
    // The file f decides the status; the second file of the foreign case is intact and cannot
    // raise it.
    EXPECT_EQ(scrub.status, c.check_status) << scrub.out << scrub.err;
    auto lines = json_lines(scrub.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["summary"]["counts"][c.check_verdict], 1) << scrub.out;
    EXPECT_EQ(snapshot_dir(home), home_before) << "scrub changed the metadata directory";

    auto repair = varnostil({"repair", "--json", path("f")});
    // A successful repair still exits with 1, telling that damage was found; only the check after
    // it gives 0.
    EXPECT_EQ(repair.status, c.repair_status) << repair.out << repair.err;
    auto repaired = json_lines(repair.out);
    ASSERT_EQ(repaired.size(), 1u) << repair.out;
    EXPECT_EQ(repaired[0]["verdict"], c.repair_verdict);
    std::string after = read_file(path("f"));
    if (c.repair_restores) {
        EXPECT_TRUE(harness::same_bytes(after, harness::random_bytes(file_size, 11)));
    }
    if (std::string(c.repair_verdict) != "repaired") {
        EXPECT_TRUE(harness::same_bytes(after, before)) << "repair wrote what it could not prove";
        // repair takes the hosts' lock, making the lock file where there was none.
        auto home_after = snapshot_dir(home);
        std::erase_if(home_after, [](const auto &e) { return e.first.rfind(".lock", 0) == 0; });
        // Dropped from both snapshots, since the lock file may already have been there before the
        // repair.
        std::erase_if(home_before, [](const auto &e) { return e.first.rfind(".lock", 0) == 0; });
        EXPECT_EQ(home_after, home_before);
    } else {
        auto again = varnostil({"check", "f"}, in_work());
        EXPECT_EQ(again.status, 0) << again.out;
    }
}

// protect leaves a file with usable metadata alone, damaged or not (damage is
// never taken for content), and makes metadata for the others; accept takes
// any file as it is.
TEST_P(command_verdicts, protect_never_blesses_damage_and_accept_takes_the_file_as_it_is) {
    const verdict_case &c = GetParam();
    c.setup(*this);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string before = read_file(path("f"));
    auto home_before = snapshot_dir(home);
    std::string verdict = c.check_verdict;
    // These three verdicts mean the metadata belongs to this file at this length, even if some
    // blocks fail against it. With the others protect has to make new metadata.
    bool usable = verdict == "intact" || verdict == "repairable" || verdict == "damaged";

    auto protect = varnostil({"protect", "--json", path("f")});
    EXPECT_EQ(protect.status, 0) << protect.err;
    EXPECT_EQ(json_lines(protect.out).at(0)["verdict"], usable ? "already-protected" : "protected");
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), before));
    if (usable) {
        EXPECT_EQ(snapshot_dir(home), home_before) << "protect replaced usable metadata";
        // The damage is still reported after protect: one_whole_block still gives 1, two_blocks
        // still gives 2.
        EXPECT_EQ(varnostil({"check", path("f")}).status, c.check_status);
    } else {
        EXPECT_TRUE(meta_in_step("f"));
    }

    auto accept = varnostil({"accept", "--json", path("f")});
    EXPECT_EQ(accept.status, 0) << accept.err;
    EXPECT_EQ(json_lines(accept.out).at(0)["verdict"], "accepted");
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), before));
    EXPECT_TRUE(meta_in_step("f"));
    // Unlike protect, accept turns even the damaged cases intact without touching the file: the
    // metadata now describes the bytes as they stand.
    EXPECT_EQ(varnostil({"check", path("f")}).out, path("f") + ": intact\n");
}

// Runs both tests once for each case, with the case's name in place of the index.
INSTANTIATE_TEST_SUITE_P(states, command_verdicts, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace command_test
