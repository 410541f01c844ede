// status and gc: what the metadata directory holds, which meta files belong
// to no file under given directories, and that gc removes only those whose
// file is gone for certain.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::exists;

// A pid that is not running: a child that has ended and been reaped.
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string meta_name(const std::string &meta_path) {
    return meta_path.substr(meta_path.rfind('/') + 1);
}

TEST_F(command_test, status_counts_what_the_metadata_directory_holds) {
    write_protected("a", 10000, 1);
    write_protected("b", 4096, 2);
    std::string dead_tmp = meta_of("a") + "." + std::to_string(ended_pid()) + ".tmp";
    std::string live_tmp = meta_of("b") + "." + std::to_string(getpid()) + ".tmp";
    harness::write_file(dead_tmp, "x");
    harness::write_file(live_tmp, "y");

    auto r = varnostil({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = json_lines(r.out).at(0);
    EXPECT_EQ(j["home"], home);
    EXPECT_EQ(j["meta_files"], 2);
    EXPECT_EQ(j["meta_bytes"], harness::file_size(meta_of("a")) + harness::file_size(meta_of("b")));
    EXPECT_EQ(j["lock_file"], true);
    ASSERT_EQ(j["temporary_files"].size(), 2u);
    for (const auto &t : j["temporary_files"])
        EXPECT_EQ(t["writer_alive"], t["name"] == meta_name(live_tmp)) << t;
    EXPECT_FALSE(j.contains("unowned_meta_files"));

    auto text = varnostil({"status"});
    EXPECT_NE(text.out.find("meta files:         2"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("temporary files:    2 (1 left by ended processes)"), std::string::npos)
        << text.out;

    // A file removed behind the library leaves its meta file: it belongs to
    // no file under work, but its file could live elsewhere as far as status
    // can tell, so gc keeps it.
    std::string meta_a = meta_of("a");
    ASSERT_EQ(unlink(path("a").c_str()), 0);
    auto under_work = varnostil({"status", "--json", work});
    auto unowned = json_lines(under_work.out).at(0)["unowned_meta_files"];
    ASSERT_EQ(unowned.size(), 1u) << under_work.out;
    EXPECT_EQ(unowned[0]["name"], meta_name(meta_a));
}

TEST_F(command_test, gc_removes_meta_files_whose_inode_holds_another_file_and_dead_leftovers) {
    write_protected("kept", 9000, 3);
    write_protected("replaced", 9000, 4);
    // The meta file at replaced's inode number names an owner born at
    // another time: that owner is gone, its number reused.
    std::string meta = meta_of("replaced");
    char owner[128];
    ssize_t n = getxattr(meta.c_str(), "user.varnostil.owner", owner, sizeof owner - 1);
    if (n <= 0) GTEST_SKIP() << "no user extended attributes here";
    std::string stamp(owner, static_cast<size_t>(n));
    // DEVICE:INODE:BIRTH[:LENGTH]: the birth field replaced.
    size_t birth = stamp.find(':', stamp.find(':') + 1) + 1;
    size_t end = stamp.find(':', birth);
    std::string forged = stamp.substr(0, birth) + "12345.000000000" +
                         (end == std::string::npos ? "" : stamp.substr(end));
    ASSERT_EQ(setxattr(meta.c_str(), "user.varnostil.owner", forged.data(), forged.size(), 0), 0);
    std::string dead_tmp = meta_of("kept") + "." + std::to_string(ended_pid()) + ".tmp";
    std::string live_tmp = meta_of("kept") + "." + std::to_string(getpid()) + ".tmp";
    harness::write_file(dead_tmp, "x");
    harness::write_file(live_tmp, "y");
    // Bytes a rebuild replaced may be a user's: status tells of them, gc
    // never takes them.
    std::string displaced = meta + ".displaced";
    harness::write_file(displaced, std::string(8192, 'd'));
    auto status = json_lines(varnostil({"status", "--json"}).out).at(0);
    EXPECT_EQ(status["displaced_records"].size(), 1u) << status;
    EXPECT_EQ(status["displaced_bytes"], 8192);

    wait_until_quiet({work}); // a directory changed as gc lists it is not seen whole
    auto dry = varnostil({"gc", "-n", work});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would remove " + meta_name(meta)), std::string::npos) << dry.out;
    EXPECT_TRUE(exists(meta));
    EXPECT_TRUE(exists(dead_tmp));

    auto gc = varnostil({"gc", "--json", work});
    ASSERT_EQ(gc.status, 0) << gc.err;
    auto j = json_lines(gc.out).at(0);
    EXPECT_EQ(j["removed_meta_files"], 1);
    EXPECT_EQ(j["removed_temporary_files"], 1);
    EXPECT_FALSE(exists(meta));
    EXPECT_FALSE(exists(dead_tmp));
    EXPECT_TRUE(exists(live_tmp));
    EXPECT_TRUE(meta_in_step("kept"));
    EXPECT_EQ(varnostil({"check", "replaced"}, in_work()).out, "replaced: no metadata\n");
    EXPECT_TRUE(exists(displaced));
}

TEST_F(command_test, gc_over_a_whole_file_system_removes_the_meta_files_of_removed_files_only) {
    std::string mnt = root + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{mnt};
    write_protected("elsewhere", 5000, 5); // on another file system, same metadata directory
    for (const char *name : {"x", "y", "z"}) {
        harness::write_file(mnt + "/" + name, harness::random_bytes(12000, 6));
        ASSERT_EQ(varnostil({"protect", mnt + "/" + name}).status, 0);
    }
    std::string meta_x = harness::meta_path(home, mnt + "/x"),
                meta_y = harness::meta_path(home, mnt + "/y"),
                meta_z = harness::meta_path(home, mnt + "/z");
    ASSERT_EQ(unlink((mnt + "/y").c_str()), 0);

    // A directory below the mount's root is not the whole file system.
    ASSERT_EQ(mkdir((mnt + "/sub").c_str(), 0755), 0);
    auto partial = varnostil({"gc", "--json", mnt + "/sub"});
    EXPECT_EQ(json_lines(partial.out).back()["removed_meta_files"], 0) << partial.out;
    EXPECT_TRUE(exists(meta_y));

    // Quiet for longer than the stamps' granularity: a directory changed
    // at the moment of its listing counts as not seen whole.
    wait_until_quiet({mnt, mnt + "/sub"});
    auto gc = varnostil({"gc", "-v", mnt});
    EXPECT_EQ(gc.status, 0) << gc.err;
    EXPECT_NE(gc.out.find("removed " + meta_name(meta_y)), std::string::npos) << gc.out;
    EXPECT_FALSE(exists(meta_y));
    EXPECT_TRUE(exists(meta_x));
    EXPECT_TRUE(exists(meta_z));
    EXPECT_TRUE(meta_in_step("elsewhere"));
    auto check = varnostil({"check", mnt + "/x", mnt + "/z"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, mnt + "/x: intact\n" + mnt + "/z: intact\n");
}

} // namespace
} // namespace command_test
