// fio as a peer: its verifying jobs (md5 and crc32c of every block it wrote,
// read back through the same engine) at 4 KiB and at 1000 bytes, random
// writes and then random reads, under each library where it sees the
// engine's calls: sync (read and write) under both, psync (pread and pwrite)
// and mmap under the full library. Every job verifies clean, and scrub
// finds every file it left intact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_support.h"

using namespace harness;

namespace {

struct fio_case {
    const char *engine;
    bool full;
};

class fio_jobs : public command_test::command_test,
                 public ::testing::WithParamInterface<fio_case> {};

TEST_P(fio_jobs, verify_clean_and_scrub_finds_them_intact) {
    if (access("/usr/bin/fio", X_OK) != 0) GTEST_SKIP() << "fio is not installed";
    auto [engine, full] = GetParam();
    ASSERT_EQ(mkdir(path("data").c_str(), 0755), 0);
    options opt;
    if (full) opt.env["LD_PRELOAD"] = full_library();
    opt.timeout_seconds = 120;
    int n = 0;
    for (const char *verify : {"md5", "crc32c"}) {
        for (const char *bs : {"4k", "1000"}) {
            SCOPED_TRACE(std::string(verify) + " at " + bs);
            std::string name = "job" + std::to_string(n++);
            result r = under(
                {"fio", "--name=" + name, "--directory=data", std::string("--ioengine=") + engine,
                 "--rw=randwrite", std::string("--bs=") + bs, "--size=512k",
                 std::string("--verify=") + verify, "--do_verify=1", "--verify_fatal=1",
                 "--randrepeat=1", "--norandommap", "--output-format=terse", "--minimal"},
                opt);
            ASSERT_TRUE(r.exited()) << "signal " << r.signal;
            EXPECT_EQ(r.status, 0) << r.err << r.out;
            EXPECT_EQ(r.err.find("verify"), std::string::npos) << r.err;
            // The same file read back at random, checked by the library.
            result back = under(
                {"fio", "--name=" + name, "--directory=data", std::string("--ioengine=") + engine,
                 "--rw=randread", std::string("--bs=") + bs, "--size=512k",
                 std::string("--verify=") + verify, "--verify_only", "--verify_fatal=1",
                 "--randrepeat=1", "--norandommap", "--output-format=terse", "--minimal"},
                opt);
            EXPECT_EQ(back.status, 0) << back.err << back.out;
        }
    }
    result scrub = varnostil({"scrub", path("data")}, in_work());
    EXPECT_EQ(scrub.status, 0) << scrub.out << scrub.err;
    EXPECT_EQ(scrub.out.find("damaged"), std::string::npos) << scrub.out;
    EXPECT_EQ(scrub.out.find("no metadata"), std::string::npos) << scrub.out;
}

INSTANTIATE_TEST_SUITE_P(, fio_jobs,
                         ::testing::Values(fio_case{"sync", false}, fio_case{"sync", true},
                                           fio_case{"psync", true}, fio_case{"mmap", true}),
                         [](const auto &info) {
                             return std::string(info.param.full ? "full_" : "") + info.param.engine;
                         });

} // namespace
