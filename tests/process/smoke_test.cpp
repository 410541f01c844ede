/*
 * Copies a file through the library, compares its meta file with the expected one, then overwrites
 * four bytes of block 3 and expects one cat to print the source and mend the file.
 */
#include "harness.h"

using namespace harness;

namespace {

class smoke : public process_test {};

TEST_F(smoke, copy_damage_and_read_back_repaired) {
    std::string src = random_bytes(40000, 1);
    write_file(path("src"), src);
    auto r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(meta_of("F")), expected_meta(path("F"))));

    overwrite(path("F"), 3 * 4096 + 10, "XXXX");
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("F")), src));
}

} // namespace
