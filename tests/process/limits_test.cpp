// Bad arguments and limits: a bad buffer or a huge offset is answered as the
// real call answers it, never with a fatal report; where the metadata
// directory cannot take the intent log (no descriptor left, no space, a
// read-only file system) the write is refused with that error before anything
// changes, and the host carries on.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;

class limits : public process_test {
  protected:
    // F (under the library, with its meta file) and P (a plain copy).
    void make_files(size_t size = 5 * bs + 123) {
        content = random_bytes(size, 21);
        write_file(path("F"), content);
        write_file(path("P"), content);
        ASSERT_EQ(under({"cat", "F"}).status, 0);
        ASSERT_TRUE(meta_in_step("F"));
    }
    std::string content;
};

// Every door that writes, under the library that sees it.
struct door_case {
    const char *door;
    bool full;
};
const door_case writing_doors[] = {{"write", false}, {"write", true},   {"pwrite", true},
                                   {"writev", true}, {"pwritev", true}, {"sendfile", true}};

std::string name_of(const door_case &c) {
    return std::string(c.full ? "full_" : "") + c.door;
}

class limits_by_door : public limits, public ::testing::WithParamInterface<door_case> {
  protected:
    options with_library() {
        options opt;
        if (GetParam().full) opt.env["LD_PRELOAD"] = full_library();
        return opt;
    }
    // sendfile's source, protected already, so that opening it stores nothing.
    void make_sources() {
        write_file(path("F.src"), std::string(2 * bs, 'e'));
        write_file(path("P.src"), std::string(2 * bs, 'e'));
        ASSERT_EQ(under({"cat", "F.src"}).status, 0);
    }
};

// A buffer (sendfile: an offset) the process cannot read: the answer is the
// real call's (EFAULT, or the readable part written), never a fault of the
// library's own reading.
TEST_P(limits_by_door, bad_buffers_are_answered_as_the_real_call_answers_them) {
    make_files();
    make_sources();
    const char *door = GetParam().door;
    result plain_run = plain({host("limits"), "efault", "P", door});
    result r = under({host("limits"), "efault", "F", door}, with_library());
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plain_run.out);
    EXPECT_NE(r.out.find("null error EFAULT"), std::string::npos) << r.out;
    EXPECT_TRUE(same_bytes(read_file(path("F")), read_file(path("P"))));
    EXPECT_TRUE(meta_in_step("F"));
}

// The host has taken every descriptor: the bookkeeping of the write (its
// lock, its intent entry, the directory's sync) takes descriptors of the
// library's reserve, so every door takes the write as the kernel would, and
// the write stands (an unnamed write would be undone by the next open's
// rebuild). The eight-name library does not see the dup calls that took the
// descriptors, and holds its reserve from its first call on.
TEST_P(limits_by_door, a_write_with_no_descriptor_left_is_taken_as_the_kernel_takes_it) {
    make_files();
    make_sources();
    result r = under({host("limits"), "emfile", "F", GetParam().door}, with_library());
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "read ok 4096\nfull ok 4096\nfree ok 4096\nclose ok 0\n");
    std::string expected = content;
    expected.replace(2 * bs, 2 * bs, std::string(2 * bs, 'e'));
    EXPECT_TRUE(same_bytes(read_file(path("F")), expected));
    EXPECT_TRUE(meta_in_step("F"));
}

INSTANTIATE_TEST_SUITE_P(, limits_by_door, ::testing::ValuesIn(writing_doors),
                         [](const auto &info) { return name_of(info.param); });

// Offsets whose table the library cannot hold: the file system takes or
// refuses the write as it would without the library (ext4 refuses 16 TiB,
// xfs, btrfs and tmpfs take it); a file so large is no longer protected, and
// is again once it is cut back.
TEST_F(limits, huge_offsets_are_the_file_system_s_to_take_or_refuse) {
    for (off_t offset : {off_t{1} << 40, (off_t{1} << 44) - 2 * bs, off_t{1} << 44}) {
        SCOPED_TRACE(offset);
        make_files();
        std::string at = std::to_string(offset);
        result plain_run = plain({host("limits"), "at", at, "P"});
        result r = under({host("limits"), "at", at, "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain_run.out);
        EXPECT_EQ(file_size(path("F")), file_size(path("P")));
        if (file_size(path("F")) != static_cast<off_t>(content.size())) {
            EXPECT_FALSE(exists(meta_of("F")));
        }
        result cut = under({"truncate", "-s", std::to_string(content.size()), "F"});
        EXPECT_EQ(cut.status, 0) << cut.err;
        result cat = under({"cat", "F"});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_TRUE(same_bytes(cat.out, content));
        EXPECT_TRUE(meta_in_step("F"));
    }
}

// A store the process cannot make, for lack of a descriptor at exit or of
// the right to write the metadata directory after it changed its
// credentials: the host goes on and ends as it would (one line on standard
// error says what was not stored), and the file is protected afresh at its
// next open.
const char *not_stored = "; not stored\n";

// A host that opens and writes new files until no descriptor is left, and
// exits with them open: every write the kernel takes is taken, the stores at
// exit find descriptors in the library's reserve, and the host has all but
// the reserve's few (the kept readers are given up for its opens).
TEST_F(limits, a_host_at_its_descriptor_limit_writes_and_exits_as_it_would) {
    ASSERT_EQ(mkdir(path("many").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("plain").c_str(), 0755), 0);
    result plain_run = plain({"prlimit", "--nofile=48", host("limits"), "fill", "plain"});
    ASSERT_EQ(plain_run.out.rfind("made ok ", 0), 0u) << plain_run.out;
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full library" : "eight-name library");
        options opt;
        if (full) opt.env["LD_PRELOAD"] = full_library();
        result r = under({"prlimit", "--nofile=48", host("limits"), "fill", "many"}, opt);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.rfind("made ok ", 0), 0u) << r.out;
        long made = atol(r.out.c_str() + 8);
        EXPECT_GE(made, atol(plain_run.out.c_str() + 8) - 4) << r.out;
        for (long i : {0L, made / 2, made - 1}) {
            std::string name = "many/" + std::to_string(i);
            SCOPED_TRACE(name);
            EXPECT_EQ(read_file(path(name)), std::string(bs, 'f'));
            EXPECT_TRUE(meta_in_step(name));
        }
    }
}

TEST_F(limits, a_host_that_drops_root_goes_on_writing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change credentials";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    result plain_run = plain({host("limits"), "drop", "65534", "P"});
    result r = under({host("limits"), "drop", "65534", "G"});
    ASSERT_TRUE(r.exited()) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain_run.out);
    EXPECT_NE(r.out.find("write ok 4096"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("varnostil: no meta file can be made at ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(not_stored), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(read_file(path("G")), std::string(bs, 'd'));
    result cat = under({"cat", "G"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(meta_in_step("G"));
}

// The metadata directory on a small tmpfs that is then filled, or made
// read-only: dd's write is refused with the file system's own error.
class full_or_read_only_home : public limits, public ::testing::WithParamInterface<bool> {};

TEST_P(full_or_read_only_home, refuses_the_write_before_anything_changes) {
    bool read_only = GetParam();
    std::string small = root + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    options opt;
    opt.home = small;
    make_files();
    // dd's input gets its meta file too while the directory can take it.
    write_file(path("new"), random_bytes(bs, 5));
    ASSERT_EQ(under({"cat", "F", "new"}, opt).status, 0);
    std::string meta = meta_path(small, path("F"));
    ASSERT_TRUE(same_bytes(read_file(meta), expected_meta(path("F"))));
    if (read_only) {
        ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
        plain({"dd", "if=/dev/zero", "of=" + small + "/fill", "bs=4096", "status=none"});
    }
    result r =
        under({"dd", "if=new", "of=F", "bs=4096", "seek=1", "conv=notrunc", "status=none"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(read_only ? "Read-only file system" : "No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    // A length change is refused the same way.
    result cut = under({"truncate", "-s", "5000", "F"}, opt);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find(read_only ? "Read-only file system" : "No space left on device"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(cut.err.find("Error:"), std::string::npos) << cut.err;
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_TRUE(same_bytes(read_file(meta), expected_meta(path("F"))));
    // Once the directory can take it again, the same write goes through.
    if (read_only)
        mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, nullptr);
    else
        unlink((small + "/fill").c_str());
    r = under({"dd", "if=new", "of=F", "bs=4096", "seek=1", "conv=notrunc", "status=none"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(meta), expected_meta(path("F"))));
    umount(small.c_str());
}

INSTANTIATE_TEST_SUITE_P(, full_or_read_only_home, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "read_only" : "full"; });

} // namespace

namespace {

// A host that lowers its own file size limit (ulimit -f, setrlimit) below
// what a meta file or an intent log takes: the library's own writes would
// end it with SIGXFSZ. It goes on, as without the library; the file is
// protected by the next process without that limit.
class file_size_limit : public limits, public ::testing::WithParamInterface<bool> {};

TEST_P(file_size_limit, a_host_under_a_small_limit_is_not_ended) {
    options opt;
    if (GetParam()) opt.env["LD_PRELOAD"] = full_library();
    const std::string script = "ulimit -f 2; printf 'small\\n' > new; echo done";
    result plain_run = plain({"bash", "-c", script});
    ASSERT_EQ(plain_run.status, 0) << plain_run.err;
    result r = under({"bash", "-c", script}, opt);
    ASSERT_TRUE(r.exited()) << "ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("new")), "small\n");
    // Without the limit the next open takes the file as it is and protects it.
    result c = under({"cat", "new"}, opt);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "small\n");
    EXPECT_TRUE(meta_in_step("new"));
}

INSTANTIATE_TEST_SUITE_P(, file_size_limit, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "full" : "eight"; });

} // namespace
