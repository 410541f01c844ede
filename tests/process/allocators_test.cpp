// Hosts whose allocator maps memory under its own lock on first use (jemalloc,
// tcmalloc, one of our own): the library's start-up, which may be what such
// an mmap reaches first, must neither allocate nor wait on anything the
// allocator holds. A hang shows as the harness's kill.
#include "harness.h"

#include <unistd.h>

using namespace harness;

namespace {

class allocators : public process_test {
  protected:
    // Runs a shell writing and reading a file with LD_PRELOAD as given (dd
    // and cat call the eight names themselves); the file must end protected.
    void writes_a_file(const std::string &preload) {
        options opt;
        opt.env["LD_PRELOAD"] = preload;
        opt.timeout_seconds = 20;
        result r = under({"sh", "-c", "dd if=/dev/urandom of=f bs=1000 count=9 status=none && "
                                 "cat f | wc -c"}, opt);
        ASSERT_TRUE(r.exited()) << "hung: killed by signal " << r.signal;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "9000\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(meta_in_step("f"));
    }
};

TEST_F(allocators, jemalloc_and_tcmalloc_before_and_after_the_library) {
    int ran = 0;
    for (const char *name : {"libjemalloc.so.2", "libtcmalloc.so.4", "libtcmalloc_minimal.so.4"}) {
        std::string allocator = std::string("/usr/lib/x86_64-linux-gnu/") + name;
        if (access(allocator.c_str(), R_OK) != 0) continue;
        ++ran;
        for (const std::string &library : {harness::library(), full_library()}) {
            SCOPED_TRACE(allocator + " with " + library);
            writes_a_file(allocator + ":" + library);
            writes_a_file(library + ":" + allocator);
        }
    }
    if (ran == 0) GTEST_SKIP() << "neither jemalloc nor tcmalloc is installed";
}

TEST_F(allocators, a_host_whose_malloc_maps_memory_on_first_use) {
    for (const std::string &library : {harness::library(), full_library()}) {
        SCOPED_TRACE(library);
        options opt;
        opt.env["LD_PRELOAD"] = library;
        opt.timeout_seconds = 20;
        result r = under({host("mapping_allocator"), "f"}, opt);
        ASSERT_TRUE(r.exited()) << "hung: killed by signal " << r.signal;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(meta_in_step("f"));
    }
}

} // namespace
