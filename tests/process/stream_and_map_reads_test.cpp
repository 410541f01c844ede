// Programs that read a protected file through the C library's streams or a
// memory map, which fill their buffers where the library never sees a read:
// one damaged block is rebuilt before they read; damage beyond repair makes
// them fail (the stream or map is refused with EIO), never read as good.
#include "harness.h"

#include <algorithm>

using namespace harness;

namespace {

struct reader {
    const char *name;
    std::vector<std::string> argv; // FILE stands for the file's name
};

const reader readers[] = {
    {"md5sum", {"md5sum", "FILE"}},
    {"sha256sum", {"sha256sum", "FILE"}},
    {"cmp", {"cmp", "FILE", "FILE.clean"}},
    {"sort", {"sort", "FILE"}},
    {"python read", {"python3", "-c", "import sys; sys.stdout.buffer.write(open('FILE', 'rb').read())"}},
    {"python mmap",
     {"python3", "-c",
      "import mmap, os, sys\n"
      "m = mmap.mmap(os.open('FILE', os.O_RDONLY), 0, prot=mmap.PROT_READ)\n"
      "sys.stdout.buffer.write(m[:])"}},
};

class stream_and_map_reads : public process_test {
  protected:
    static std::vector<std::string> naming(std::vector<std::string> argv, const std::string &file) {
        for (std::string &a : argv)
            for (size_t at; (at = a.find("FILE")) != std::string::npos;)
                a.replace(at, 4, file);
        return argv;
    }
    result full(const std::vector<std::string> &argv) {
        options opt;
        opt.env["LD_PRELOAD"] = full_library();
        return under(argv, opt);
    }
};

TEST_F(stream_and_map_reads, one_damaged_block_is_read_repaired_and_more_fail) {
    int n = 0;
    for (const reader &r : readers) {
        for (int damaged : {1, 2}) {
            SCOPED_TRACE(std::string(r.name) + ", damaged blocks: " + std::to_string(damaged));
            std::string file = "f";
            file += std::to_string(n++);
            // Six blocks of text lines, so that sort has lines to sort.
            std::string content = random_bytes(6 * 4096, static_cast<unsigned>(n));
            for (size_t i = 0; i < content.size(); ++i)
                if (i % 61 == 60) content[i] = '\n';
            write_file(path(file), content);
            write_file(path(file + ".clean"), content);
            std::vector<std::string> argv = naming(r.argv, file);
            result want = plain(argv);
            ASSERT_EQ(want.status, 0) << want.err;
            result first = full({"cat", file});
            ASSERT_EQ(first.status, 0) << first.err;
            ASSERT_TRUE(meta_in_step(file)) << "the first read's messages: " << first.err;
            damage(file, 2 * 4096 + 100);
            if (damaged == 2) damage(file, 4 * 4096 + 7);
            result got = full(argv);
            if (damaged == 1) {
                EXPECT_EQ(got.status, 0) << got.err;
                EXPECT_TRUE(same_bytes(got.out, want.out));
                EXPECT_TRUE(same_bytes(read_file(path(file)), content)) << "repaired on disk";
            } else {
                EXPECT_NE(got.status, 0) << "damage beyond repair was read as good";
                EXPECT_NE(got.err.find("Input/output error"), std::string::npos) << got.err;
                EXPECT_FALSE(!want.out.empty() && got.out == want.out);
            }
        }
    }
}

// The standard input redirected from a protected file by a shell the library
// is not in: the stream reads it unchecked, so the file is checked (one
// damaged block rebuilt) as the library starts.
TEST_F(stream_and_map_reads, a_redirected_standard_input_is_read_repaired) {
    std::string content = random_bytes(6 * 4096, 11);
    write_file(path("f"), content);
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    result want = plain({"sh", "-c", "md5sum < f"});
    damage("f", 3 * 4096 + 17);
    options opt;
    opt.env["VARNOSTIL_HOME"] = home;
    result got = plain({"sh", "-c", "LD_PRELOAD=" + full_library() + " md5sum < f"}, opt);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_TRUE(same_bytes(read_file(path("f")), content));
}

// A writable shared map and streams that can read are refused over damage
// beyond repair; a map of intact blocks of the same file, a stream that only
// appends and one that empties the file are made, and the file is whole again.
TEST_F(stream_and_map_reads, writers_that_could_read_damage_are_refused_and_emptying_is_not) {
    write_file(path("f"), random_bytes(6 * 4096, 7));
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    damage("f", 4096);
    damage("f", 3 * 4096);
    result r = full({"python3", "-c",
                     "import errno, mmap, os, sys\n"
                     "fd = os.open('f', os.O_RDWR)\n"
                     "try:\n"
                     "    mmap.mmap(fd, 0)\n"
                     "    sys.exit(1)\n"
                     "except OSError as e:\n"
                     "    assert e.errno == errno.EIO, e\n"
                     "import ctypes\n"
                     "c = ctypes.CDLL(None, use_errno=True)\n"
                     "c.fopen.restype = ctypes.c_void_p\n"
                     "for mode in (b'a+', b'r+', b'r'):\n"
                     "    if c.fopen(b'f', mode) is not None: sys.exit(2)\n"
                     "    assert ctypes.get_errno() == errno.EIO, mode\n"
                     "f = c.fopen(b'f', b'a')\n"
                     "assert f is not None\n"
                     "m = mmap.mmap(fd, 4096, offset=5 * 4096)\n"
                     "m.close()\n"
                     "os.close(fd)\n"
                     "with open('f', 'w') as w:\n"
                     "    w.write('new\\n')\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("f")), "new\n"));
    EXPECT_TRUE(meta_in_step("f"));
}

} // namespace
