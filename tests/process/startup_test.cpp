// Start-up as a host sees it: the metadata directory's variable, a library
// whose constructor calls before ours has started, and everyday programs
// running unchanged.
#include "harness.h"

#include <sys/stat.h>

using namespace harness;

namespace {

class startup : public process_test {};

TEST_F(startup, unset_home_ends_the_host_before_its_main) {
    options opt;
    opt.preload = true; // and no VARNOSTIL_HOME
    // The first host would print a line from its main, so empty output shows that main never ran;
    // cat would end with status 0 if it were let run.
    for (const auto &argv :
         std::vector<std::vector<std::string>>{{host("fileops"), "hello"}, {"cat", "/dev/null"}}) {
        result r = run(argv, opt);
        ASSERT_TRUE(r.exited()) << argv[0];
        EXPECT_EQ(r.status, 1) << argv[0];
        EXPECT_EQ(r.out, "") << argv[0];
        EXPECT_EQ(r.err, "Error: Environment variable VARNOSTIL_HOME is not set.\n") << argv[0];
    }
}

// A metadata directory too long to leave room for a meta file's name.
TEST_F(startup, overlong_home_ends_the_host_before_its_main) {
    options opt;
    // With its slash this value has 8201 characters; the one accepted below has 1 + 8173 = 8174.
    // Neither directory has to exist, as hello succeeds with a missing one too.
    opt.home = "/" + std::string(8200, 'h');
    result r = under({host("fileops"), "hello"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("VARNOSTIL_HOME"), std::string::npos) << r.err;

    // The longest that fits still works.
    opt.home = "/" + std::string(8192 - 1 - 16 - 1 - 1, 'h');
    r = under({host("fileops"), "hello"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ran\n");
}

TEST_F(startup, empty_home_is_accepted) {
    options empty;
    empty.home = std::string();
    result r = under({host("fileops"), "hello"}, empty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ran\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(startup, missing_home_shows_only_when_a_meta_file_is_written) {
    options missing;
    missing.home = root + "/no-such-directory";
    result r = under({host("fileops"), "hello"}, missing);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "main ran\n");
    EXPECT_EQ(r.err, "");

    // The test itself writes src, so the copy to F is the first step that needs a meta file;
    // storing it fails and dd ends with status 1.
    write_file(path("src"), random_bytes(10000, 3));
    r = under({"dd", "if=src", "of=F", "bs=4096", "status=none"}, missing);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: store_meta: open meta file\n"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(root + "/no-such-directory"));
}

TEST_F(startup, missing_file_reported_by_the_tool_as_without_the_library) {
    result r = under({"cat", "missing"});
    result p = plain({"cat", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cat: missing: No such file or directory\n");
    EXPECT_EQ(r.err, p.err);
    EXPECT_EQ(r.status, p.status);
    // A failed open leaves no record behind in the metadata directory.
    EXPECT_TRUE(list_dir(home).empty());
}

// The loader runs the constructor of a library the host links before the
// constructor of the preloaded library: the calls made there must already be
// served, and protected.
TEST_F(startup, calls_from_another_library_constructor) {
    options opt;
    // LD_DEBUG=files makes the loader print a "calling init" line to standard error as it starts
    // each library, so the positions of two such lines give the order of their constructors.
    opt.env = {{"EARLY_FILE", path("early")}, {"LD_DEBUG", "files"}};
    result r = under({host("early")}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "constructor wrote and read back 10000 bytes\n");
    size_t early_init = r.err.find("calling init: " + std::string(VARNOSTIL_HOSTS));
    size_t our_init = r.err.find("calling init: " + library());
    // Both must be found before they are compared: npos is the largest size_t, so a missing line
    // for our library would otherwise pass as coming later.
    ASSERT_NE(early_init, std::string::npos);
    ASSERT_NE(our_init, std::string::npos);
    EXPECT_LT(early_init, our_init) << "the case needs the other constructor to run first";
    // The loader's trace shares this stream, so it cannot be required to be empty; only the error
    // prefix is looked for.
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_EQ(file_size(path("early")), 10000);
    EXPECT_TRUE(meta_in_step("early"));
}

// Shells and interpreters run unchanged; the files they write are protected.
struct program_case {
    const char *name;
    std::vector<std::string> argv;
    const char *file; // a file the program writes
};

class programs : public process_test, public ::testing::WithParamInterface<program_case> {};

TEST_P(programs, run_unchanged) {
    const program_case &c = GetParam();
    result r = under(c.argv);
    // The first run's file has to be read before the plain run, which writes the same name;
    // removing it makes that run start from nothing too.
    std::string written = read_file(path(c.file));
    EXPECT_TRUE(meta_in_step(c.file));
    plain({"rm", "-f", c.file});
    result p = plain(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.out, p.out);
    EXPECT_EQ(r.err, p.err);
    EXPECT_TRUE(same_bytes(written, read_file(path(c.file))));
}

// f ends with 9 + 3 * 2 + 9000 = 9015 bytes, written by one truncating open and then appending
// ones. The complaint of cat goes to standard output, and the final true makes the status 0.
const std::string shell_script = "printf 'line one\\n' > f; for i in 1 2 3; do echo $i >> f; done; "
                                 "head -c 9000 /dev/zero | tr '\\0' z >> f; cat f | wc -c; "
                                 "read first < f; echo \"$first\"; cat missing 2>&1; true";
// Writes 256 * 40 = 10240 bytes, changes six of them in place at 5000 and appends four, so it
// prints 10240 with the changed slice and then 10244.
const std::string python_script =
    "import os\n"
    "with open('f', 'wb') as out:\n"
    "    out.write(bytes(range(256)) * 40)\n"
    "with open('f', 'r+b') as f:\n"
    "    f.seek(5000); f.write(b'middle'); f.seek(0); data = f.read()\n"
    "print(len(data), data[5000:5006])\n"
    "fd = os.open('f', os.O_WRONLY | os.O_APPEND); os.write(fd, b'tail'); os.close(fd)\n"
    "print(os.path.getsize('f'))\n";

INSTANTIATE_TEST_SUITE_P(startup, programs,
                         ::testing::Values(program_case{"bash", {"bash", "-c", shell_script}, "f"},
                                           program_case{
                                               "python3", {"python3", "-c", python_script}, "f"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
