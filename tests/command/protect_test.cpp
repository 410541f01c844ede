// protect and accept, and every subcommand beside a live writer and after a
// writer that ended before storing.
#include <sys/stat.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::read_file;

// Takes one file through protect, a second protect, damage and accept. The metadata is known to be
// in step before the damage, so the failing check further down can come from nothing but the
// changed blocks.
TEST_F(command_test, protect_makes_metadata_once_and_accept_takes_a_deliberate_change) {
    harness::write_file(path("f"), harness::random_bytes(40000, 3));
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    harness::write_file(path("dir/a"), harness::random_bytes(5000, 4));
    // An empty file is a case of its own: it must still be reported as protected and get metadata.
    harness::write_file(path("dir/b"), harness::random_bytes(0, 5));

    auto first = varnostil({"protect", "f"}, in_work());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "f: protected\n");
    EXPECT_TRUE(meta_in_step("f"));
    // Taken after the first protect, so equality below means that the second one did not even
    // rewrite the metadata with the same contents: a replaced file would have another inode
    // number.
    auto home_before = snapshot_dir(home);
    auto again = varnostil({"protect", "--json", "f"}, in_work());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(json_lines(again.out).at(0)["verdict"], "already-protected");
    EXPECT_EQ(snapshot_dir(home), home_before) << "protect replaced usable metadata";

    auto tree = varnostil({"protect", "-r", "dir"}, in_work());
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, "dir/a: protected\ndir/b: protected\n");
    EXPECT_TRUE(meta_in_step("dir/a"));
    EXPECT_TRUE(meta_in_step("dir/b"));
    // Without -r a directory is a usage error, status 3, and not an empty success.
    auto without_r = varnostil({"protect", "dir"}, in_work());
    EXPECT_EQ(without_r.status, 3);
    EXPECT_NE(without_r.err.find("is a directory"), std::string::npos) << without_r.err;

    // A change made on purpose behind the library, of two blocks: damage to
    // the library until it is accepted.
    damage("f", 0);
    // Byte 20480 starts block 5, so blocks 0 and 5 of the file's ten are now damaged. Two blocks
    // give status 2 from check, where a single repairable one gives 1.
    damage("f", 5 * 4096);
    std::string changed = read_file(path("f"));
    EXPECT_EQ(varnostil({"check", "f"}, in_work()).status, 2);
    auto accepted = varnostil({"accept", "f"}, in_work());
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "f: accepted as it is now\n");
    EXPECT_TRUE(meta_in_step("f"));
    EXPECT_EQ(varnostil({"check", "f"}, in_work()).status, 0);
    // A read under the library repairs damage it can, so getting the changed bytes back shows that
    // accept made them the reference.
    auto read = under({"cat", path("f")});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(harness::same_bytes(read.out, changed));
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), changed));
}

// The writer sits waiting for its go file between the two snapshots, so any difference in the file
// or the metadata directory would be the command's doing.
TEST_F(command_test, a_live_writer_makes_every_subcommand_keep_off_the_file) {
    write_protected("w", 20 * 4096, 6);
    start_live_writer("w");
    // A failed ASSERT in the helper returns from the helper alone, so this test has to stop
    // itself.
    if (HasFatalFailure()) return;
    std::string file_before = read_file(path("w"));
    auto home_before = snapshot_dir(home);
    for (const char *sub : {"check", "repair", "protect", "accept"}) {
        auto r = varnostil({sub, "--json", path("w")});
        // Busy is a verdict and not a failure: the status stays 0 even for the subcommands that
        // would otherwise write.
        EXPECT_EQ(r.status, 0) << sub << ": " << r.err;
        auto objects = json_lines(r.out);
        ASSERT_EQ(objects.size(), 1u) << sub << ": " << r.out;
        EXPECT_EQ(objects[0]["verdict"], "busy") << sub;
    }
    auto scrub = varnostil({"scrub", work});
    EXPECT_EQ(scrub.status, 0);
    EXPECT_NE(scrub.out.find("w: busy"), std::string::npos) << scrub.out;
    EXPECT_TRUE(harness::same_bytes(read_file(path("w")), file_before));
    EXPECT_EQ(snapshot_dir(home), home_before);
    // Lets the host close the file and waits for it to end, after which check can give a real
    // verdict.
    release_live_writer();
    auto after = varnostil({"check", "w"}, in_work());
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "w: intact\n");
}

// The host leaves through _exit with the file still open, so its write at byte 8192, which is
// block 2, reaches the file but its metadata is not stored.
TEST_F(command_test, blocks_of_a_writer_that_ended_unstored_are_writes_not_damage) {
    write_protected("f", 80 * 4096, 7);
    auto r =
        under({harness::host("scripted"), "open:1:" + path("f"), "write:1:8192:4096:5", "_exit"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Read after the host has ended, so it includes the new block 2. A repair that took that block
    // for damage would put the old bytes back and fail the comparison below.
    std::string written = read_file(path("f"));
    auto home_before = snapshot_dir(home);
    auto check = varnostil({"check", "--json", path("f")});
    EXPECT_EQ(check.status, 0) << check.out;
    auto objects = json_lines(check.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["verdict"], "intact");
    EXPECT_EQ(objects[0]["pending_blocks"], 1);
    auto repair = varnostil({"repair", path("f")});
    EXPECT_EQ(repair.status, 0) << repair.out;
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), written)) << "a write was undone";
    EXPECT_EQ(snapshot_dir(home), home_before);
    // With damage beyond the named blocks (named 64 at a time) the parity
    // cannot be trusted after the unstored write: no repair.
    damage("f", 70 * 4096);
    // Counting in groups of 64, block 2 is in the first group (0 to 63) and block 70 in the
    // second, so the unstored write does not account for the change and it is reported as damage.
    auto damaged = varnostil({"repair", "--json", path("f")});
    EXPECT_EQ(damaged.status, 2) << damaged.out;
    EXPECT_EQ(json_lines(damaged.out).at(0)["verdict"], "damaged");
}

} // namespace
} // namespace command_test
