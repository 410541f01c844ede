// A host that moves its environment and writes over the original strings (a
// server setting its process title) keeps the metadata directory the library
// was started with, whatever it does to its environment afterwards.
#include "harness.h"

using namespace harness;

namespace {

class process_title : public process_test {};

TEST_F(process_title, the_metadata_directory_outlives_the_hosts_environment) {
    for (const std::string &library : {harness::library(), full_library()}) {
        SCOPED_TRACE(library);
        options opt;
        opt.env["LD_PRELOAD"] = library;
        result r = under({host("process_title"), "out"}, opt);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("out")), "the first file\n");
        EXPECT_TRUE(meta_in_step("out"));
        EXPECT_TRUE(meta_in_step("out.2")) << "after the host changed VARNOSTIL_HOME itself";
    }
}

} // namespace
