// Regular files the library leaves alone: those of the kernel's pseudo file
// systems, whose size says nothing of what a read returns, and the library's
// own files in the metadata directory.
#include "harness.h"

using namespace harness;

namespace {

class unprotected : public process_test {};

TEST_F(unprotected, proc_and_sys_files_read_as_without_the_library) {
    for (const char *file : {"/proc/sys/kernel/ostype", "/proc/self/status", "/proc/mounts",
                             "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        if (!exists(file)) continue;
        auto r = under({"head", "-c", "5", file});
        auto p = plain({"head", "-c", "5", file});
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_EQ(r.out.size(), p.out.size()) << file;
        EXPECT_EQ(r.err, "") << file;
    }
    auto r = under({"cat", "/proc/sys/kernel/ostype"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Linux\n");
    EXPECT_TRUE(list_dir(home).empty()) << "no meta file for a pseudo file";
}

TEST_F(unprotected, the_metadata_directory_s_own_files) {
    write_file(path("F"), random_bytes(3 * 4096 + 5, 1));
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    auto before = list_dir(home);
    ASSERT_EQ(before.size(), 1u);
    // Read through the library, by absolute and by relative path, and cut
    // through it: no meta file of a meta file, and the meta file unchanged.
    std::string meta = meta_of("F");
    std::string content = read_file(meta);
    EXPECT_EQ(under({"cat", meta}).status, 0);
    options in_home;
    in_home.cwd = home;
    EXPECT_EQ(under({"dd", "if=" + before[0], "of=/dev/null", "status=none"}, in_home).status, 0);
    EXPECT_EQ(list_dir(home), before);
    EXPECT_EQ(read_file(meta), content);
    // A copy of the meta file made elsewhere is an ordinary file again.
    EXPECT_EQ(under({"dd", "if=" + meta, "of=copy", "status=none"}).status, 0);
    EXPECT_EQ(list_dir(home).size(), 2u);
}

// Every kind of name the library gives its files there, read through the
// library from inside the directory and by absolute path: none gets a meta
// file. A file of a name the library never gives lies there as the user's,
// and is protected like any other.
TEST_F(unprotected, every_kind_of_the_library_s_names_in_the_metadata_directory) {
    write_file(path("F"), random_bytes(4096 + 5, 3));
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    std::string meta = meta_of("F");
    std::string plain_name = meta.substr(meta.rfind('/') + 1).substr(0, 16);
    const std::string names[] = {plain_name + ".intent",
                                 plain_name + ".displaced",
                                 plain_name + ".4242.tmp",
                                 plain_name + ".intent.4242.tmp",
                                 plain_name + "-00000000000000fd",
                                 ".lock.4242",
                                 ".lock",
                                 ".events.4242",
                                 ".events.4242.1"};
    for (const std::string &name : names)
        write_file(home + "/" + name, random_bytes(2 * 4096, 4));
    auto before = list_dir(home);
    options in_home;
    in_home.cwd = home;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(under({"cat", name}, in_home).status, 0);
        EXPECT_EQ(under({"cat", home + "/" + name}).status, 0);
        EXPECT_EQ(list_dir(home), before);
    }
    write_file(home + "/notes", random_bytes(4096, 5));
    EXPECT_EQ(under({"cat", "notes"}, in_home).status, 0);
    EXPECT_EQ(list_dir(home).size(), before.size() + 2) << "notes and its meta file";
}

TEST_F(unprotected, the_metadata_directory_read_through_a_directory_descriptor) {
    // tar opens each file relative to its directory's descriptor (openat),
    // which only the full library sees.
    write_file(path("F"), random_bytes(2 * 4096, 2));
    ASSERT_EQ(under({"cat", "F"}).status, 0);
    auto before = list_dir(home);
    std::string meta = meta_of("F");
    std::string content = read_file(meta);
    options full;
    full.env["LD_PRELOAD"] = full_library();
    auto r = under({"tar", "cf", "-", "-C", home, "."}, full);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), content.size());
    EXPECT_EQ(list_dir(home), before);
    EXPECT_EQ(read_file(meta), content);
}

} // namespace
