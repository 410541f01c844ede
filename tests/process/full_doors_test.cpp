// Cases of the full library that the day's work and the exerciser do not
// single out: a stream left to the exit while another thread waits on
// standard input, the meta files of files removed or replaced by name, and a
// clone of another file's extents into a protected file.
#include <unistd.h>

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

// A clone (FICLONERANGE, as cp and deduplicators make on xfs and btrfs) moves
// another file's bytes in without passing them through the host: the record
// takes them as written, never as damage to put back. Runs where TMPDIR is on
// a file system that clones (the file-system runs of CI); skipped elsewhere.
TEST_F(full_doors, a_clone_into_a_protected_file_is_taken_as_written) {
    std::string a = random_bytes(5 * 4096, 1), b = random_bytes(5 * 4096, 2);
    write_file(path("f"), a);
    write_file(path("src"), b);
    ASSERT_EQ(full({"cat", "f"}).status, 0);
    ASSERT_TRUE(meta_in_step("f"));
    // Blocks 1 and 2 of src over blocks 1 and 2 of f.
    result r = full({"python3", "-c",
                     "import errno, fcntl, os, struct, sys\n"
                     "d = os.open('f', os.O_RDWR); s = os.open('src', os.O_RDONLY)\n"
                     "try:\n"
                     "    fcntl.ioctl(d, 0x4020940d, struct.pack('qQQQ', s, 4096, 8192, 4096))\n"
                     "except OSError as e:\n"
                     "    sys.exit(3 if e.errno in (errno.EOPNOTSUPP, errno.EXDEV, errno.EINVAL,"
                     " errno.ENOTTY) else 1)\n"});
    if (r.status == 3) GTEST_SKIP() << "this file system does not clone";
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = a.substr(0, 4096) + b.substr(4096, 8192) + a.substr(3 * 4096);
    EXPECT_TRUE(same_bytes(read_file(path("f")), want));
    EXPECT_TRUE(meta_in_step("f"));
    result c = full({"cat", "f"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(same_bytes(c.out, want));
    EXPECT_TRUE(same_bytes(read_file(path("f")), want));
}

// Descriptors closed in a range (close_range, as Python's os.closerange and
// daemons call it) are let go as a close lets them: the meta file is stored
// then, not left to the end of the process.
TEST_F(full_doors, descriptors_closed_in_a_range_are_stored_at_once) {
    for (const char *call : {"close_range(fd, fd, 0)", "closefrom(fd)"}) {
        SCOPED_TRACE(call);
        write_file(path("f"), "");
        std::string meta = meta_of("f");
        result r = full({"python3", "-c",
                         std::string("import ctypes, os, sys\n"
                                     "libc = ctypes.CDLL(None)\n"
                                     "fd = os.open('f', os.O_RDWR)\n"
                                     "os.write(fd, bytes(range(256)) * 100)\n"
                                     "libc.") +
                             call +
                             "\n"
                             "os.system('env -u LD_PRELOAD cp ' + sys.argv[1] + ' snapshot')\n",
                         meta});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(read_file(path("snapshot")), expected_meta(path("f"))));
    }
}

// A clone range the host's pointer does not reach gets the real call's
// answer, EFAULT, as without the library; the host is not ended by a fault.
TEST_F(full_doors, a_clone_range_behind_a_bad_pointer_gets_efault) {
    write_file(path("f"), random_bytes(3 * 4096, 3));
    result r = full({"python3", "-c",
                     "import ctypes, os\n"
                     "libc = ctypes.CDLL(None, use_errno=True)\n"
                     "d = os.open('f', os.O_RDWR)\n"
                     "n = libc.ioctl(d, ctypes.c_ulong(0x4020940d), ctypes.c_void_p(8))\n"
                     "print(n, ctypes.get_errno())\n"});
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-1 14\n");
    EXPECT_TRUE(meta_in_step("f"));
}

// The xfs space calls (ioctls that Linux serves on ext4, xfs, btrfs and
// tmpfs alike through fallocate; a stress tool issues them, and xfs_io on
// xfs) and fallocate(1): the blocks they punch, zero or add are followed as
// fallocate's are, so the file reads back as it does without the library
// and its meta file is in step. allocsp and freesp (gone from recent
// kernels) are answered as the kernel answers them.
TEST_F(full_doors, space_calls_are_followed) {
    write_file(path("space.py"),
               "import ctypes, struct, sys\n"
               "libc = ctypes.CDLL(None, use_errno=True)\n"
               "number, whence, start, length, name = sys.argv[1:]\n"
               "request = 0x40305800 + int(number)\n"
               "arg = ctypes.create_string_buffer(struct.pack('=hh4xqqiI16x', 0, int(whence),\n"
               "                                  int(start), int(length), 0, 0), 48)\n"
               "import os\n"
               "fd = os.open(name, os.O_RDWR)\n"
               "n = libc.ioctl(fd, ctypes.c_ulong(request), arg)\n"
               "print(n, ctypes.get_errno() if n else 0)\n");
    const std::vector<std::vector<std::string>> calls = {
        {"python3", "space.py", "43", "0", "4096", "8192"},  // unresvsp64
        {"python3", "space.py", "41", "0", "100", "300"},    // unresvsp
        {"python3", "space.py", "43", "2", "-4096", "4096"}, // from the end
        {"python3", "space.py", "57", "0", "5000", "10000"}, // zero range
        {"python3", "space.py", "42", "0", "0", "65536"},    // resvsp64
        {"python3", "space.py", "36", "0", "40000", "0"},    // allocsp64
        {"python3", "space.py", "37", "0", "9000", "0"},     // freesp64
        {"xfs_io", "-c", "resvsp 0 65536"},
        {"fallocate", "--punch-hole", "--offset", "4096", "--length", "4096"},
        {"fallocate", "--zero-range", "--offset", "0", "--length", "6000"},
    };
    std::string content = random_bytes(5 * 4096 + 123, 41);
    for (const auto &call : calls) {
        std::string what;
        for (const auto &word : call)
            what += word + " ";
        SCOPED_TRACE(what);
        write_file(path("P"), content);
        unlink(meta_of("F").c_str());
        write_file(path("F"), content);
        ASSERT_EQ(under({"cat", "F"}).status, 0);
        std::vector<std::string> on_p = call, on_f = call;
        on_p.push_back("P");
        on_f.push_back("F");
        result p = plain(on_p);
        result r = full(on_f);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal;
        EXPECT_EQ(r.status, p.status) << r.err;
        EXPECT_EQ(r.out, p.out);
        EXPECT_TRUE(same_bytes(read_file(path("F")), read_file(path("P"))));
        EXPECT_TRUE(meta_in_step("F"));
        result cat = under({"cat", "F"});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_TRUE(same_bytes(cat.out, read_file(path("P"))));
    }
}

// renameat2: an exchange keeps both files (each keeps its meta file, which
// follows its inode), a rename that may not replace refuses with EEXIST and
// ends nothing, and a plain one takes the replaced file's meta file along.
TEST_F(full_doors, renameat2_exchanges_and_replaces_as_its_flags_say) {
    for (const char *name : {"a", "b", "c"})
        write_file(path(name), random_bytes(3 * 4096 + 50, name[0]));
    ASSERT_EQ(full({"cat", "a", "b", "c"}).status, 0);
    std::string a = read_file(path("a")), b = read_file(path("b")), c = read_file(path("c"));
    std::string old_b_meta = meta_of("b");
    ASSERT_TRUE(exists(old_b_meta));
    auto renames = [&](const std::string &calls) {
        return full({"python3", "-c",
                     "import ctypes, os\n"
                     "libc = ctypes.CDLL(None, use_errno=True)\n"
                     "def rename(f, t, flags):\n"
                     "    n = libc.renameat2(-100, f.encode(), -100, t.encode(), flags)\n"
                     "    print(n, ctypes.get_errno() if n else 0)\n" +
                         calls});
    };
    result r = renames("rename('a', 'b', 2)\n"); // RENAME_EXCHANGE
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_TRUE(same_bytes(read_file(path("a")), b));
    EXPECT_TRUE(same_bytes(read_file(path("b")), a));
    EXPECT_TRUE(meta_in_step("a"));
    EXPECT_TRUE(meta_in_step("b"));
    r = renames("rename('a', 'c', 1)\n" // RENAME_NOREPLACE
                "rename('c', 'a', 0)\n");
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-1 17\n0 0\n");
    // a is now the old c, b the old a; the old b (a's name until the last
    // rename) is gone, with its meta file.
    EXPECT_TRUE(same_bytes(read_file(path("a")), c));
    EXPECT_TRUE(same_bytes(read_file(path("b")), a));
    EXPECT_FALSE(exists(path("c")));
    EXPECT_TRUE(meta_in_step("a"));
    EXPECT_TRUE(meta_in_step("b"));
    EXPECT_FALSE(exists(old_b_meta));
}

// A copy whose source range holds two damaged blocks is refused with EIO
// before the kernel moves a byte, through each copy call, and the
// destination is left as it was; a range clear of the damage is copied.
TEST_F(full_doors, copies_from_damage_are_refused) {
    write_file(path("src"), random_bytes(8 * 4096, 5));
    write_file(path("dst"), random_bytes(8 * 4096, 6));
    ASSERT_EQ(full({"cat", "src", "dst"}).status, 0);
    damage("src", 2 * 4096 + 1);
    damage("src", 3 * 4096 + 1);
    std::string dst = read_file(path("dst"));
    std::string src = read_file(path("src"));
    result r = full({"python3", "-c",
                     "import os\n"
                     "s = os.open('src', os.O_RDONLY)\n"
                     "d = os.open('dst', os.O_RDWR)\n"
                     "def report(call):\n"
                     "    try:\n"
                     "        print(call())\n"
                     "    except OSError as e:\n"
                     "        print('error', e.errno)\n"
                     "report(lambda: os.copy_file_range(s, d, 4 * 4096, 0, 0))\n"
                     "report(lambda: os.sendfile(d, s, 4096, 4 * 4096))\n"
                     "report(lambda: os.copy_file_range(s, d, 4096, 5 * 4096, 7 * 4096))\n"});
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "error 5\nerror 5\n4096\n");
    dst.replace(7 * 4096, 4096, src.substr(5 * 4096, 4096));
    EXPECT_TRUE(same_bytes(read_file(path("dst")), dst));
    EXPECT_TRUE(meta_in_step("dst"));
}

// splice answers at once, as the kernel does, where its descriptors cannot
// serve it: from an empty pipe into a read-only or O_PATH file (EBADF), from
// a pipe's write end (EBADF) or an eventfd (EINVAL) into a writable file. It
// never waits on the pipe first.
TEST_F(full_doors, splice_with_descriptors_the_kernel_refuses_answers_at_once) {
    write_file(path("f"), random_bytes(2 * 4096, 4));
    write_file(path("splice.py"), "import os\n"
                                  "def report(what, call):\n"
                                  "    try:\n"
                                  "        print(what, call())\n"
                                  "    except OSError as e:\n"
                                  "        print(what, 'error', e.errno)\n"
                                  "r, w = os.pipe()\n"
                                  "ro = os.open('f', os.O_RDONLY)\n"
                                  "report('read-only', lambda: os.splice(r, ro, 100))\n"
                                  "path = os.open('f', os.O_PATH)\n"
                                  "report('path', lambda: os.splice(r, path, 100))\n"
                                  "rw = os.open('f', os.O_RDWR)\n"
                                  "report('write end', lambda: os.splice(w, rw, 100))\n"
                                  "e = os.eventfd(0)\n"
                                  "report('eventfd', lambda: os.splice(e, rw, 100))\n"
                                  "os.write(w, b'x' * 100)\n"
                                  "report('pipe', lambda: os.splice(r, rw, 100))\n");
    result p = plain({"python3", "splice.py"});
    ASSERT_EQ(p.status, 0) << p.err;
    options opt;
    opt.env["LD_PRELOAD"] = full_library();
    opt.timeout_seconds = 20;
    result r = under({"python3", "splice.py"}, opt);
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, p.out);
    EXPECT_TRUE(meta_in_step("f"));
}

} // namespace
