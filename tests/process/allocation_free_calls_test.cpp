// The library's calls take their memory from the kernel, never from the C
// library's allocator: a host whose own allocator counts what it is asked
// while a file call is under way counts nothing, under either library, for
// files made, grown past many table sizes, cut, rewritten, read and removed.
#include <sys/stat.h>

#include "harness.h"

using namespace harness;

namespace {

class allocation_free_calls : public process_test, public ::testing::WithParamInterface<bool> {};

TEST_P(allocation_free_calls, the_host_s_allocator_is_never_asked) {
    // The same files twice: under the library here, without it in plain/.
    std::string plain_dir = path("plain");
    ASSERT_EQ(mkdir(plain_dir.c_str(), 0755), 0);
    for (const std::string &dir : {work, plain_dir}) {
        write_file(dir + "/small", random_bytes(4000, 3));
        write_file(dir + "/large", random_bytes(2 << 20, 4));
    }
    ASSERT_EQ(under({"cat", "small", "large"}).status, 0);
    result plain_run = plain({host("counted_allocator"), plain_dir});
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    ASSERT_NE(plain_run.out.find("total 0\n"), std::string::npos)
        << "the C library's own calls allocate here:\n"
        << plain_run.out;

    options opt;
    if (GetParam()) opt.env["LD_PRELOAD"] = full_library();
    result r = under({host("counted_allocator"), work}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plain_run.out);
    EXPECT_TRUE(same_bytes(read_file(path("large")), read_file(plain_dir + "/large")));
    EXPECT_TRUE(meta_in_step("small"));
    EXPECT_TRUE(meta_in_step("large"));
    EXPECT_FALSE(exists(meta_of("grown")));
}

INSTANTIATE_TEST_SUITE_P(, allocation_free_calls, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "full" : "eight_names"; });

} // namespace
