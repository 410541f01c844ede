// A meta file holds its file's content in the parity block (for a file of one
// whole block, the block itself), so it is no more open to others than the
// file is.
#include <cstdint>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

class meta_access : public process_test {
  protected:
    mode_t mode_of(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
    result as_nobody(const std::vector<std::string> &argv, bool preload) {
        std::vector<std::string> all{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return preload ? under(all) : plain(all);
    }
};

// The file's own read bits count as far as its path lets them through: a
// directory that closes the file to others (or to its group) closes its meta
// file too, whether the file is named relative to the working directory or
// from the root.
TEST_F(meta_access, follows_the_file_s_permission_bits_as_far_as_its_path_reaches) {
    for (const std::string &dir : {root, work})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (auto [dir, mode] : {std::pair{"closed", 0700}, {"team", 0750}, {"open", 0711}}) {
        ASSERT_EQ(mkdir(path(dir).c_str(), 0700), 0);
        ASSERT_EQ(chmod(path(dir).c_str(), static_cast<mode_t>(mode)), 0);
    }
    // Unsure: a link on the way, and a directory whose access list keeps one
    // user out although its mode bits let everyone through.
    ASSERT_EQ(symlink("open", path("via").c_str()), 0);
    ASSERT_EQ(mkdir(path("listed").c_str(), 0755), 0);
    struct acl_entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct {
        uint32_t version = 2;
        acl_entry entries[5] = {{0x01, 7, ~0u}, {0x02, 0, 65534}, {0x04, 5, ~0u}, {0x10, 5, ~0u},
                                {0x20, 5, ~0u}};
    } acl;
    bool listed = setxattr(path("listed").c_str(), "system.posix_acl_access", &acl, sizeof acl,
                           0) == 0;
    struct entry {
        std::string name;
        mode_t mode, meta;
    };
    std::vector<entry> table = {
        {"private", 0600, 0600},         {"group", 0640, 0640},
        {"shared", 0644, 0644},          {"closed/shared", 0644, 0600},
        {"team/shared", 0644, 0640},     {"team/group", 0640, 0640},
        {"open/shared", 0644, 0644},     {path("closed/by_root"), 0644, 0600},
        {path("open/by_root"), 0644, 0644}, {"via/linked", 0644, 0600},
    };
    if (listed) table.push_back({"listed/shared", 0644, 0600});
    for (const entry &e : table) {
        std::string at = e.name[0] == '/' ? e.name : path(e.name);
        write_file(at, random_bytes(4096, 3));
        ASSERT_EQ(chmod(at.c_str(), e.mode), 0);
        ASSERT_EQ(under({"cat", e.name}).status, 0);
        EXPECT_EQ(mode_of(meta_path(home, at)), e.meta) << e.name;
    }
    // The directory closes later: the next open narrows the meta file.
    ASSERT_EQ(chmod(path("open").c_str(), 0700), 0);
    ASSERT_EQ(under({"cat", "open/shared"}).status, 0);
    EXPECT_EQ(mode_of(meta_of("open/shared")), 0600u);
}

TEST_F(meta_access, another_user_reads_neither_a_private_file_nor_its_meta_file) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
    for (const std::string &dir : {root, home, work})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string secret = "SECRET-KEY=hunter2\n" + std::string(4096 - 19, 'x');
    write_file(path("private"), secret);
    ASSERT_EQ(chmod(path("private").c_str(), 0600), 0);
    ASSERT_EQ(under({"cat", "private"}).status, 0);
    EXPECT_NE(as_nobody({"head", "-c", "10", meta_of("private")}, false).status, 0);
    EXPECT_NE(as_nobody({"head", "-c", "10", path("private")}, false).status, 0);
    // A file open to all stays usable by all through the library.
    write_file(path("shared"), random_bytes(3 * 4096, 4));
    ASSERT_EQ(chmod(path("shared").c_str(), 0644), 0);
    ASSERT_EQ(under({"cat", "shared"}).status, 0);
    std::string meta = read_file(meta_of("shared"));
    auto r = as_nobody({"cat", path("shared")}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(meta_of("shared")), meta);
}

} // namespace
