// Whole-file passes as real programs meet them: a file large enough for the
// open check to be split across helper threads is checked, repaired and
// refused as any other; and dd, which opens a file, moves it onto a standard
// stream with dup2 and closes the original, has it checked once, not again
// when it first reads the stream.
#include <sstream>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;
constexpr size_t large = 64u << 20; // split across threads where processors allow

class whole_file_pass : public process_test {};

TEST_F(whole_file_pass, large_file_checked_in_parts) {
    const std::string content = random_bytes(large, 61);
    write_file(path("F"), content);
    // The allocation of a large new file can still grow after its store
    // (ext4 adds extent blocks at writeback), and a changed allocation makes
    // the next open take the file as it is: it is settled first.
    ASSERT_EQ(plain({"sync"}).status, 0);
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    ASSERT_TRUE(meta_in_step("F"));

    // One damaged block in the last part is rebuilt by the open check.
    damage("F", static_cast<off_t>(large) - 3 * bs + 7);
    result r = under({"dd", "if=F", "of=/dev/null", "count=0", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_TRUE(meta_in_step("F"));

    // Two, in the first and the last part, are left as they are, and reads
    // that meet them are refused.
    damage("F", 5 * bs);
    damage("F", static_cast<off_t>(large) - bs);
    const std::string damaged = read_file(path("F"));
    r = under({"cat", "F"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), damaged));
}

// Bytes dd's process reads from F through pread (the library's own reads),
// from strace's report on standard error.
long long preads_of(const std::string &trace) {
    long long total = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("pread64(") == std::string::npos) continue;
        size_t eq = line.rfind("= ");
        if (eq != std::string::npos) total += std::atoll(line.c_str() + eq + 2);
    }
    return total;
}

TEST_F(whole_file_pass, dup2_then_close_keeps_the_record) {
    if (plain({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
    const size_t size = 4u << 20;
    const std::string content = random_bytes(size, 62);
    write_file(path("F"), content);
    write_file(path("G"), random_bytes(size, 63));
    ASSERT_EQ(under({"cat", "F", "G"}).status, 0);

    result r = under({"strace", "-f", "-e", "trace=pread64", "dd", "if=F", "of=G", "bs=1M",
                      "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("G")), content));
    EXPECT_TRUE(meta_in_step("G"));
    // Each file is checked once at its open (a whole pass each), and every
    // read and write checks what it covers: about four passes' worth. A second
    // whole-file check of each file on its stream would make it six.
    long long read_bytes = preads_of(r.err);
    EXPECT_GT(read_bytes, static_cast<long long>(3 * size));
    EXPECT_LT(read_bytes, static_cast<long long>(5 * size)) << r.err.substr(0, 2000);
}

} // namespace
