// varnostil run, from a fresh install into a temporary prefix and from the
// build tree; the command's usage errors and exit statuses; and the command
// kept out of the library's reach when LD_PRELOAD names it.
#include <sys/stat.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::read_file;

// Installs the build tree into a new prefix for each test and runs the command from there in an
// emptied environment, so a path it finds must come from its own location or from HOME. If the
// install fails, the ASSERT in SetUp keeps the test body from running.
struct installed : command_test {
    std::string prefix, user_home;
    void SetUp() override {
        // Comes first because the paths below are built on root.
        command_test::SetUp();
        prefix = root + "/prefix";
        user_home = root + "/user";
        ASSERT_EQ(mkdir(user_home.c_str(), 0755), 0);
        auto r =
            harness::run({VARNOSTIL_CMAKE, "--install", VARNOSTIL_BUILD_DIR, "--prefix", prefix},
                         plain_options());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static harness::options plain_options() {
        harness::options opt;
        opt.preload = false;
        return opt;
    }
    // The installed command with nothing of the test's environment: only
    // HOME and PATH (env -i).
    harness::result installed_command(const std::vector<std::string> &args,
                                      const std::vector<std::string> &env = {},
                                      const std::string &input = "") {
        // env reads assignments up to the first word without an equals sign, so the caller's
        // variables have to stand before the command's path. They follow the fixed ones, so a
        // repeated name takes the caller's value.
        std::vector<std::string> argv{"env", "-i", "HOME=" + user_home, "PATH=/usr/bin:/bin"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(prefix + "/bin/varnostil");
        argv.insert(argv.end(), args.begin(), args.end());
        harness::options opt = plain_options();
        opt.cwd = work;
        opt.input = input;
        return harness::run(argv, opt);
    }
};

TEST_F(installed, puts_the_command_libraries_and_manual_pages_in_place) {
    for (const char *file : {"/bin/varnostil", "/lib/varnostil/libvarnostil.so",
                             "/share/man/man1/varnostil.1", "/share/man/man7/varnostil.7"})
        EXPECT_TRUE(harness::exists(prefix + file)) << file;
    auto help = installed_command({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
}

// Neither VARNOSTIL_HOME nor XDG_DATA_HOME is set for the first run, so the command has to choose
// a metadata directory under HOME and create it.
TEST_F(installed, run_protects_a_program_with_no_environment_set) {
    std::string data = harness::random_bytes(10 * 4096, 9);
    // fullblock makes dd fill each 4096-byte block even when a read of its input returns less, so
    // the file is written in whole blocks.
    auto write = installed_command(
        {"run", "--", "dd", "of=f", "bs=4096", "iflag=fullblock", "status=none"}, {}, data);
    ASSERT_EQ(write.status, 0) << write.err;
    std::string default_home = user_home + "/.local/share/varnostil";
    struct stat st;
    ASSERT_EQ(stat(default_home.c_str(), &st), 0) << "no metadata directory was made";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(harness::same_bytes(read_file(harness::meta_path(default_home, path("f"))),
                                    harness::expected_meta(path("f"))));

    // Byte 16391 is seven bytes into block 4, which spans 16384 to 20479. The report must name the
    // block that holds the byte.
    damage("f", 4 * 4096 + 7);
    EXPECT_EQ(installed_command({"check", "f"}).out, "f: block 4 damaged, repairable\n");
    auto read = installed_command({"run", "--", "cat", "f"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(harness::same_bytes(read.out, data)) << "the library did not repair the read";
    // The matching bytes above show what cat received; status 0 here shows that the file itself
    // was mended too.
    EXPECT_EQ(installed_command({"check", "f"}).status, 0);

    // XDG_DATA_HOME, then --home, choose the directory; the library comes
    // from the prefix, ahead of what LD_PRELOAD already held.
    auto env = installed_command({"run", "--", "sh", "-c", "echo \"$LD_PRELOAD|$VARNOSTIL_HOME\""},
                                 {"XDG_DATA_HOME=" + root + "/xdg", "LD_PRELOAD=libm.so.6"});
    ASSERT_EQ(env.status, 0) << env.err;
    // The full library may be absent from an install, so the expected name depends on what is
    // there.
    bool full = harness::exists(prefix + "/lib/varnostil/libvarnostil-full.so");
    std::string library =
        prefix + "/lib/varnostil/" + (full ? "libvarnostil-full.so" : "libvarnostil.so");
    EXPECT_EQ(env.out, library + ":libm.so.6|" + root + "/xdg/varnostil\n");
    // --eight selects libvarnostil.so even when the full library is installed. LD_PRELOAD was not
    // set beforehand, so no colon and second name follow.
    auto eight = installed_command({"--home", root + "/other", "run", "--eight", "--", "sh", "-c",
                                    "echo \"$LD_PRELOAD|$VARNOSTIL_HOME\""});
    EXPECT_EQ(eight.out, prefix + "/lib/varnostil/libvarnostil.so|" + root + "/other\n");
}

// The program's status passes through unchanged. The command's own failures use 3 for wrong usage
// and 127 for a program that cannot be found, as a shell does.
TEST_F(command_test, run_exit_statuses_are_the_programs_own) {
    EXPECT_EQ(varnostil({"run", "--", "sh", "-c", "exit 7"}).status, 7);
    // Without "--" the program's options are still its own.
    EXPECT_EQ(varnostil({"run", "--eight", "sh", "-c", "exit 5"}).status, 5);
    // An option before the program's name belongs to run itself, so an unknown one is refused and
    // sh is not started.
    auto unknown = varnostil({"run", "--bogus", "sh"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos) << unknown.err;
    auto missing = varnostil({"run", "--", "no-such-program-here"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("no-such-program-here"), std::string::npos) << missing.err;
}

// The directory is the command's path up to its last slash, since in the build tree the libraries
// lie next to the command and not under lib/varnostil.
TEST_F(command_test, run_from_the_build_tree_loads_the_library_beside_the_command) {
    std::string dir = command_path().substr(0, command_path().rfind('/'));
    bool full = harness::exists(dir + "/libvarnostil-full.so");
    auto r = varnostil({"run", "sh", "-c", "echo \"$LD_PRELOAD\""});
    EXPECT_EQ(r.out, dir + (full ? "/libvarnostil-full.so\n" : "/libvarnostil.so\n")) << r.err;
    auto eight = varnostil({"run", "--eight", "sh", "-c", "echo \"$LD_PRELOAD\""});
    EXPECT_EQ(eight.out, dir + "/libvarnostil.so\n") << eight.err;
}

TEST_F(command_test, usage_errors_end_with_status_3_on_standard_error) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    const std::vector<std::vector<std::string>> misuses = {
        {},
        {"frobnicate"},
        {"check"},
        {"check", "dir"},
        {"check", "no-such-file"},
        {"check", "/dev/null"},
        {"gc"},
        {"run"},
        {"scrub", "--no-such-option", "dir"},
    };
    // Each misuse must explain itself on standard error and leave standard output empty, so that a
    // reader of the results is not handed half an answer.
    for (const auto &args : misuses) {
        auto r = varnostil(args, in_work());
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        EXPECT_EQ(r.status, 3) << shown << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_TRUE(r.out.empty()) << shown << r.out;
    }
    // An empty home counts as set, so the helper does not replace it with the test's own
    // directory.
    harness::options empty_home = in_work();
    empty_home.home = "";
    EXPECT_EQ(varnostil({"check", "dir"}, empty_home).status, 3);
    auto version = varnostil({"--version"});
    EXPECT_EQ(version.status, 0);
    // A reverse search from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(version.out.rfind("varnostil ", 0), 0u) << version.out;
}

// The byte 0xff occurs in no valid UTF-8 text, while JSON has to be UTF-8. If the command printed
// the name raw, the parser in json_lines would throw.
TEST_F(command_test, json_output_survives_file_names_that_are_not_utf8) {
    harness::write_file(path(std::string("bad") + "\xff" + "name"), "abc");
    auto r = varnostil({"check", "--json", "-r", "."}, in_work());
    EXPECT_EQ(r.status, 0) << r.err;
    auto objects = json_lines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    // A file that was not protected is reported as such and still leaves the status at 0.
    EXPECT_EQ(objects[0]["verdict"], "no-metadata");
}

// Under the library an ordinary read would repair block 2 on its way. The command must report the
// damage and leave it in the file even when the library is preloaded into it.
TEST_F(command_test, check_stays_read_only_when_started_under_the_library) {
    write_protected("f", 8 * 4096, 10);
    damage("f", 2 * 4096);
    std::string damaged = read_file(path("f"));
    harness::options opt = in_work();
    opt.preload = true;
    // Built by hand because the varnostil helper turns preloading off.
    std::vector<std::string> argv{command_path(), "check", "f"};
    opt.home = home;
    auto r = harness::run(argv, opt);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "f: block 2 damaged, repairable\n");
    EXPECT_TRUE(harness::same_bytes(read_file(path("f")), damaged));
}

} // namespace
} // namespace command_test
