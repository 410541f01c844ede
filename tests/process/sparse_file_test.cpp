// Sparse files: blocks in holes are taken as zero blocks without being read
// or hashed (SEEK_DATA), and everything else is checked as before: the meta
// file is what generation from the raw bytes gives, a damaged data block is
// rebuilt, and writes into holes are kept.
#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;

class sparse_file : public process_test {
  protected:
    // 64 MiB with data in blocks 3, 4000 and the last whole one, and a short
    // tail; everything else a hole.
    void make() {
        write_file(path("src"), random_bytes(bs, 31));
        ASSERT_EQ(plain({"truncate", "-s", std::to_string(size), "F"}).status, 0);
        for (off_t b : {off_t{3}, off_t{4000}, size / bs - 1})
            ASSERT_EQ(plain({"dd", "if=src", "of=F", "bs=4096", "seek=" + std::to_string(b),
                             "conv=notrunc", "status=none"})
                          .status,
                      0);
        ASSERT_EQ(plain({"truncate", "-s", std::to_string(size + 100), "F"}).status, 0);
        content = read_file(path("F"));
    }
    const off_t size = off_t{64} << 20;
    std::string content;
};

TEST_F(sparse_file, holes_count_as_zero_blocks_and_data_blocks_are_checked) {
    make();
    result r = under({"cat", "F"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(meta_in_step("F"));
    // A damaged data block is found among the holes and rebuilt.
    damage("F", 4000 * bs + 9);
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
}

TEST_F(sparse_file, writes_into_holes_are_kept) {
    make();
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    write_file(path("new"), random_bytes(2 * bs, 32));
    result r =
        under({"dd", "if=new", "of=F", "bs=4096", "seek=9000", "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    content.replace(9000 * bs, 2 * bs, read_file(path("new")));
    r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(meta_in_step("F"));
}

} // namespace
