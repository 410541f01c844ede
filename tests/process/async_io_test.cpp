// Asynchronous I/O under the full library: fio's POSIX AIO and libaio
// engines (buffered and direct), and a list of POSIX AIO reads of our own.
// Writes land where the library never sees them and are taken in; reads of
// damage beyond repair are refused, one damaged block is rebuilt first.
#include "harness.h"

#include <unistd.h>

using namespace harness;

namespace {

class async_io : public process_test {
  protected:
    void SetUp() override {
        process_test::SetUp();
        if (access("/usr/bin/fio", X_OK) != 0) GTEST_SKIP() << "fio is not installed";
    }
    result full(const std::vector<std::string> &argv) {
        options opt;
        opt.env["LD_PRELOAD"] = full_library();
        opt.timeout_seconds = 120;
        return under(argv, opt);
    }
    result fio(const std::string &engine, const std::string &rw, const std::string &file,
               bool direct, bool verify) {
        std::vector<std::string> argv = {"fio", "--name=j", "--filename=" + file,
                                         "--ioengine=" + engine, "--rw=" + rw, "--bs=4k",
                                         "--size=4m", "--iodepth=16", "--output-format=terse"};
        if (direct) argv.push_back("--direct=1");
        if (verify) {
            argv.push_back("--verify=md5");
            argv.push_back("--do_verify=1");
        }
        return full(argv);
    }
};

struct engine {
    const char *name;
    bool direct;
};
const engine engines[] = {{"posixaio", false}, {"libaio", false}, {"libaio", true}};

TEST_F(async_io, fio_writes_verify_and_the_files_end_intact) {
    for (const engine &e : engines) {
        SCOPED_TRACE(std::string(e.name) + (e.direct ? " direct" : ""));
        std::string file = std::string(e.name) + (e.direct ? "-direct" : "");
        for (const char *rw : {"randwrite", "write", "randrw"}) {
            SCOPED_TRACE(rw);
            result r = fio(e.name, rw, file, e.direct, std::string(rw) != "randrw");
            ASSERT_TRUE(r.exited()) << "signal " << r.signal;
            if (e.direct && r.err.find("Invalid argument") != std::string::npos)
                GTEST_SKIP() << "this file system refuses O_DIRECT";
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(meta_in_step(file));
        }
    }
}

TEST_F(async_io, fio_reads_of_damage_are_refused_and_one_block_is_rebuilt) {
    for (const engine &e : engines) {
        for (int damaged : {1, 2}) {
            SCOPED_TRACE(std::string(e.name) + (e.direct ? " direct" : "") +
                         ", damaged blocks: " + std::to_string(damaged));
            std::string file = std::string(e.name) + (e.direct ? "-direct" : "") +
                               std::to_string(damaged);
            std::string content = random_bytes(4 << 20, static_cast<unsigned>(damaged));
            write_file(path(file), content);
            ASSERT_EQ(full({"cat", file}).status, 0);
            damage(file, 100 * 4096 + 5);
            if (damaged == 2) damage(file, 700 * 4096 + 9);
            result r = fio(e.name, "read", file, e.direct, false);
            ASSERT_TRUE(r.exited()) << "signal " << r.signal;
            if (damaged == 1) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(same_bytes(read_file(path(file)), content));
                EXPECT_TRUE(meta_in_step(file));
            } else {
                EXPECT_NE(r.status, 0) << "damage beyond repair was read as good";
                EXPECT_NE((r.out + r.err).find("Input/output error"), std::string::npos) << r.err;
            }
        }
    }
}

// fio's jobs run in forked children that end with _exit, after writing
// through a shared map: nothing is stored at their end, and the entries they
// leave make the next open take their writes in as written.
TEST_F(async_io, fio_map_jobs_ending_by__exit_leave_their_writes_to_the_next_open) {
    result r = fio("mmap", "randwrite", "mapped", false, true);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string content = read_file(path("mapped"));
    result c = full({"cat", "mapped"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(same_bytes(c.out, content));
    EXPECT_TRUE(meta_in_step("mapped"));
}

TEST_F(async_io, a_list_of_reads_refuses_only_the_damaged_block) {
    write_file(path("f"), random_bytes(8 * 4096, 3));
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    damage("f", 3 * 4096);
    damage("f", 5 * 4096);
    result r = full({host("async_io"), "f", "0", "3", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 EIO 0 EIO\n");
}

} // namespace
