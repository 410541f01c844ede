// Cases of the full library that the day's work and the exerciser do not
// single out: a stream left to the exit while another thread waits on
// standard input, and the meta files of files removed or replaced by name.
#include "harness.h"

using namespace harness;

namespace {

class full_doors : public process_test {
  protected:
    result full(const std::vector<std::string> &argv) {
        options opt;
        opt.env["LD_PRELOAD"] = full_library();
        return under(argv, opt);
    }
};

TEST_F(full_doors, exit_flushes_an_unclosed_stream_without_waiting_on_standard_input) {
    result r = full({host("stream_exit"), "out", "100000"});
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (long i = 0; i < 100000; ++i)
        want += static_cast<char>('a' + i * 7 % 26);
    EXPECT_TRUE(same_bytes(read_file(path("out")), want));
    EXPECT_TRUE(meta_in_step("out"));
    damage("out", 5 * 4096 + 9);
    result c = full({"cat", "out"});
    EXPECT_TRUE(same_bytes(c.out, want));
    EXPECT_TRUE(same_bytes(read_file(path("out")), want));
}

TEST_F(full_doors, removed_and_replaced_files_take_their_meta_files_along) {
    for (unsigned i = 0; i < 6; ++i) {
        std::string name = "f";
        name += static_cast<char>('0' + i);
        write_file(path(name), random_bytes(9000, i));
    }
    // Each file read once under the library, so each has a meta file.
    ASSERT_EQ(full({"sh", "-c", "cat f0 f1 f2 f3 f4 f5 > /dev/null"}).status, 0);
    ASSERT_EQ(list_dir(home).size(), 6u);
    result r = full({"bash", "-c",
                     "rm f0; mv f2 f1; sed -i s/x/y/ f3; cp f4 t && mv t f5; "
                     "ln f4 link && rm link"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Left: f1 (the old f2), f3 (a new inode), f4, f5 (a new inode).
    std::vector<std::string> metas = list_dir(home);
    EXPECT_EQ(metas.size(), 4u);
    for (const char *name : {"f1", "f3", "f4", "f5"})
        EXPECT_TRUE(meta_in_step(name)) << name;
}

} // namespace
