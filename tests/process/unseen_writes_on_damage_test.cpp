// Writes the full library cannot see (a stream flushed inside the C library,
// the standard output of a shell's redirection, stores through a shared map)
// into a file damaged behind its back. One damaged block is rebuilt at the
// open, and what the host wrote stands on top of it; damage beyond repair
// stays damage whatever is written unseen: no damaged block is taken in as
// written, while bytes appended past it are, and every byte the host wrote
// stays in the file.
#include <set>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;
constexpr size_t file_bytes = 40000; // nine whole blocks and a partial one

struct writer {
    const char *name;
    std::vector<std::string> argv; // run in the work directory on the file "f"
    off_t at;                      // where its bytes land; -1 at the end
    std::string bytes;
    bool refused_when_damaged; // its write (or its map) is one the library sees, refused with EIO
};

// The C library's stream calls, reached from Python.
const char c_streams[] = "import ctypes, os\n"
                         "c = ctypes.CDLL(None)\n"
                         "c.fopen.restype = ctypes.c_void_p\n"
                         "c.fdopen.restype = ctypes.c_void_p\n"
                         "c.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]\n"
                         "c.fclose.argtypes = [ctypes.c_void_p]\n";

const writer writers[] = {
    {"shell_appends_a_program_s_output", {"sh", "-c", "seq 3 >> f"}, -1, "1\n2\n3\n", false},
    {"bash_opens_for_appending", {"bash", "-c", ": >> f"}, -1, "", false},
    {"shell_builtin_appends", {"sh", "-c", "echo x >> f"}, -1, "x\n", true},
    {"dd_writes_its_standard_output",
     {"sh", "-c", "printf x | dd of=f conv=notrunc status=none"},
     0,
     "x",
     true},
    // As mawk writes "print >> file": open(O_APPEND), then fdopen(fd, "w").
    {"fdopen_of_an_appending_descriptor",
     {"python3", "-c",
      std::string(c_streams) + "f = c.fdopen(os.open('f', os.O_WRONLY | os.O_APPEND), b'w')\n"
                               "c.fputs(b'appended', f)\n"
                               "c.fclose(f)\n"},
     -1,
     "appended",
     false},
    {"fopen_to_append",
     {"python3", "-c",
      std::string(c_streams) + "f = c.fopen(b'f', b'a')\n"
                               "c.fputs(b'appended', f)\n"
                               "c.fclose(f)\n"},
     -1,
     "appended",
     false},
    {"standard_output_open_for_reading_and_writing",
     {"sh", "-c", "seq 3 1<>f"},
     0,
     "1\n2\n3\n",
     false},
    {"shared_map",
     {"python3", "-c",
      "import mmap, os\n"
      "fd = os.open('f', os.O_RDWR)\n"
      "m = mmap.mmap(fd, 0)\n"
      "m[100:103] = b'map'\n"
      "m.close()\n"},
     100,
     "map",
     true}, // a map that would show damage beyond repair is not made
};

struct damage_case {
    const char *name;
    std::vector<off_t> offsets;
};

const damage_case damages[] = {
    {"one_block", {5000}},
    {"two_blocks", {5000, 20000}},
    {"two_blocks_one_the_last", {5000, 39000}},
};

void PrintTo(const writer &w, std::ostream *os) {
    *os << w.name;
}
void PrintTo(const damage_case &d, std::ostream *os) {
    *os << d.name;
}

class full_doors_on_damage : public process_test {
  protected:
    result full(const std::vector<std::string> &argv) {
        options opt;
        opt.env["LD_PRELOAD"] = full_library();
        return under(argv, opt);
    }
};

class unseen_writes_on_damage
    : public full_doors_on_damage,
      public ::testing::WithParamInterface<std::tuple<writer, damage_case>> {};

std::string with_write(std::string content, const writer &w) {
    if (w.at < 0) return content + w.bytes;
    content.replace(static_cast<size_t>(w.at), w.bytes.size(), w.bytes);
    return content;
}

std::string slot(const std::string &meta, size_t b) {
    return meta.substr(bs + 16 * b, 16);
}

TEST_P(unseen_writes_on_damage, damage_found_at_open_stays_damage) {
    const writer &w = std::get<0>(GetParam());
    const damage_case &d = std::get<1>(GetParam());
    const std::string original = random_bytes(file_bytes, 7);
    write_file(path("f"), original);
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    ASSERT_TRUE(meta_in_step("f"));
    for (off_t at : d.offsets)
        damage("f", at);
    const std::string damaged = read_file(path("f"));

    result r = full(w.argv);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;

    if (d.offsets.size() == 1) {
        // Rebuilt at the open; the write lands on the mended file and is taken in.
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string want = with_write(original, w);
        EXPECT_TRUE(same_bytes(read_file(path("f")), want));
        EXPECT_TRUE(meta_in_step("f"));
        result c = full({"cat", "f"});
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_TRUE(same_bytes(c.out, want));
        return;
    }

    // Beyond repair: every byte the host wrote is in the file (or its write
    // was refused), the damage is still there and still refused to readers.
    const bool refused = w.refused_when_damaged;
    if (!refused) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string now = read_file(path("f"));
    EXPECT_TRUE(same_bytes(now, refused ? damaged : with_write(damaged, w)));
    result c = full({"cat", "f"});
    EXPECT_NE(c.status, 0) << "the damaged file was served whole";

    // The meta file still holds the damaged blocks' own digests; the blocks
    // from the old end on that hold no damage describe what was appended.
    write_file(path("original"), original);
    const std::string was = expected_meta(path("original"));
    const std::string is = expected_meta(path("f"));
    const std::string meta = read_file(meta_of("f"));
    ASSERT_GE(meta.size(), bs + 16 * ((now.size() + bs - 1) / bs));
    std::set<size_t> hit;
    for (off_t at : d.offsets)
        hit.insert(static_cast<size_t>(at / bs));
    const size_t old_end = file_bytes / bs;
    for (size_t b = 0; b * bs < now.size(); ++b) {
        if (hit.count(b)) {
            EXPECT_EQ(slot(meta, b), slot(was, b)) << "damaged block " << b << " taken in";
        } else if (b >= old_end) {
            EXPECT_EQ(slot(meta, b), slot(is, b)) << "appended block " << b << " not taken in";
        } else if (now.compare(b * bs, bs, original, b * bs, bs) == 0) {
            EXPECT_EQ(slot(meta, b), slot(was, b)) << "block " << b;
        }
    }
    // What was appended past intact blocks reads back.
    if (!hit.count(old_end)) {
        result t = full({"tail", "-c", "100", "f"});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, now.substr(now.size() - 100));
    }
}

// A standard output that appends reaches the file from its end on only:
// damage done behind the library's back, while the host holds it, to a block
// before that end is rebuilt when the host reads it, never taken for the
// output's doing.
TEST_F(full_doors_on_damage, an_appending_standard_output_leaves_earlier_damage_to_be_rebuilt) {
    const std::string original = random_bytes(file_bytes, 8);
    write_file(path("f"), original);
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    const char *script = "import os, subprocess, sys\n"
                         "out = os.open('f', os.O_WRONLY | os.O_APPEND)\n"
                         "os.dup2(out, 1)\n"
                         "os.close(out)\n"
                         "env = {k: v for k, v in os.environ.items() if k != 'LD_PRELOAD'}\n"
                         "subprocess.run([sys.executable, '-c', 'import os\\n'\n"
                         "                'fd = os.open(\"f\", os.O_RDWR)\\n'\n"
                         "                'b = os.pread(fd, 4, 5000)\\n'\n"
                         "                'os.pwrite(fd, bytes(x ^ 255 for x in b), 5000)\\n'],\n"
                         "               env=env, check=True)\n"
                         "fd = os.open('f', os.O_RDONLY)\n"
                         "seen = os.pread(fd, 8192, 4096)\n"
                         "os.close(fd)\n"
                         "open('seen', 'wb').write(seen)\n"
                         "print('appended', end='')\n";
    result r = full({"python3", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("seen")), original.substr(4096, 8192)));
    EXPECT_TRUE(same_bytes(read_file(path("f")), original + "appended"));
    EXPECT_TRUE(meta_in_step("f"));
}

INSTANTIATE_TEST_SUITE_P(full, unseen_writes_on_damage,
                         ::testing::Combine(::testing::ValuesIn(writers),
                                            ::testing::ValuesIn(damages)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
