// The host's descriptors stay its own: the numbers it is given are those it
// gets without the library, its children inherit nothing of the library's,
// and a number the library uses is, to the host, a number that is not open.
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

class descriptors : public process_test {};

// A write-only file written in part (the library reads the block's other
// bytes through a reader of its own, which it keeps), then a dup, another
// open and a child's view of what it inherits; then every number up to the
// limit is closed, as daemons do, and the work goes on.
const char *script = R"(
import os, subprocess, sys
a = os.open("A", os.O_WRONLY)
os.lseek(a, 100, os.SEEK_SET)
os.write(a, b"x" * 10)
d = os.dup(a)
b = os.open("B", os.O_RDONLY)
print("numbers", a, d, b)
child = subprocess.run(["ls", "/proc/self/fd"], capture_output=True, text=True, close_fds=False)
print("child", sorted(int(n) for n in child.stdout.split()))
closed = []
for n in range(b + 1, 1024):
    try:
        os.close(n)
        closed.append(n)
    except OSError:
        pass
print("closed", closed)
os.lseek(a, 5000, os.SEEK_SET)
os.write(a, b"y" * 10)
os.close(a)
os.close(d)
os.close(b)
print("next", os.open("B", os.O_RDONLY))
)";

TEST_F(descriptors, numbers_are_the_host_s_as_without_the_library) {
    std::string content = random_bytes(3 * 4096 + 10, 3);
    write_file(path("A"), content);
    write_file(path("B"), content);
    write_file(path("script.py"), script);
    result plain_run = plain({"python3", "script.py"});
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full library" : "eight-name library");
        // A afresh, its old meta file gone with its old content.
        unlink(meta_of("A").c_str());
        write_file(path("A"), content);
        ASSERT_EQ(under({"cat", "A", "B"}).status, 0);
        options opt;
        if (full) opt.env["LD_PRELOAD"] = full_library();
        result r = under({"python3", "script.py"}, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain_run.out);
        std::string expected = content;
        expected.replace(100, 10, std::string(10, 'x'));
        expected.replace(5000, 10, std::string(10, 'y'));
        EXPECT_TRUE(same_bytes(read_file(path("A")), expected));
        EXPECT_TRUE(meta_in_step("A"));
    }
}

// A write lease, granted by Linux only to a file's one open descriptor, is
// granted after a write that made the library read the file (a partial
// block through a write-only descriptor), under either library.
TEST_F(descriptors, a_write_lease_is_granted_as_without_the_library) {
    write_file(path("lease.py"), "import fcntl, os\n"
                                 "fd = os.open('L', os.O_WRONLY)\n"
                                 "os.lseek(fd, 100, os.SEEK_SET)\n"
                                 "os.write(fd, b'x' * 10)\n"
                                 "try:\n"
                                 "    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
                                 "    print('lease', fcntl.fcntl(fd, fcntl.F_GETLEASE))\n"
                                 "    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)\n"
                                 "except OSError as e:\n"
                                 "    print('error', e.errno)\n"
                                 "os.lseek(fd, 5000, os.SEEK_SET)\n"
                                 "os.write(fd, b'y' * 10)\n"
                                 "os.close(fd)\n");
    std::string content = random_bytes(9000, 8);
    write_file(path("L"), content);
    result plain_run = plain({"python3", "lease.py"});
    ASSERT_EQ(plain_run.out, "lease 1\n") << plain_run.err;
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full library" : "eight-name library");
        unlink(meta_of("L").c_str());
        write_file(path("L"), content);
        options opt;
        if (full) opt.env["LD_PRELOAD"] = full_library();
        result r = under({"python3", "lease.py"}, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain_run.out);
        EXPECT_TRUE(meta_in_step("L"));
    }
}

} // namespace
