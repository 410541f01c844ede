// What file systems do behind everyone's back: xfs trims speculative
// preallocation at close and a reflink copy's allocation changes at its next
// overwrite (the slot count follows the allocation), and two file systems hand
// out the same inode numbers. Each file stays protected: damage is repaired,
// never blessed, and no file's metadata is taken for another's. Needs root
// for its mounts; skipped with a message where they are refused.
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr size_t bs = 4096;

class file_systems : public process_test {
  protected:
    // Mounts a file system at work/NAME: "xfs" on a sparse loop image, or
    // "tmpfs". Empty on success, otherwise why it could not be.
    std::string mount_at(const std::string &fs, const std::string &name) {
        std::string dir = path(name);
        if (mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir;
        result r;
        if (fs == "tmpfs") {
            r = plain({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", dir});
        } else {
            std::string image = root + "/" + name + ".img";
            if (plain({"truncate", "-s", "320M", image}).status != 0) return "no image";
            r = plain({"mkfs." + fs, "-q", image});
            if (r.status != 0) return "mkfs." + fs + ": " + r.err;
            r = plain({"mount", "-o", "loop", image, dir});
        }
        if (r.status != 0) return "mount: " + r.err;
        mounts_.push_back(dir);
        return "";
    }
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            plain({"umount", "-l", *it});
        process_test::TearDown();
    }
    // The meta files in the metadata directory.
    std::vector<std::string> meta_files() const {
        std::vector<std::string> out;
        for (const auto &name : list_dir(home))
            if (name.find('.') == std::string::npos) out.push_back(name);
        return out;
    }
    std::vector<std::string> mounts_;
};

// xfs: a file written block by block through the library is stored while xfs
// still holds preallocated blocks for it; the close trims them, so the next
// open sees another allocation than the meta file's slot count. The meta file
// is still the file's: a damaged block is repaired, not taken as the truth.
// The same for a reflink copy, whose allocation changes at its next overwrite.
TEST_F(file_systems, xfs_allocation_changes_keep_the_meta_file) {
    std::string why = mount_at("xfs", "x");
    if (!why.empty()) GTEST_SKIP() << "cannot mount xfs here: " << why;
    std::string src = random_bytes(256 * bs, 5);
    write_file(path("src"), src);
    auto w = under({"dd", "if=src", "of=x/F", "bs=4096", "status=none"});
    ASSERT_EQ(w.status, 0) << w.err;
    struct stat st;
    ASSERT_EQ(stat(path("x/F").c_str(), &st), 0);
    off_t meta_size = file_size(meta_of("x/F"));
    ASSERT_GT(meta_size, 0);
    printf("meta file of %lld slots, st_blocks %lld after the close\n",
           static_cast<long long>((meta_size - 4096) / 16), static_cast<long long>(st.st_blocks));

    damage("x/F", 5 * bs + 100);
    auto r = under({"cat", "x/F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, src));
    EXPECT_TRUE(same_bytes(read_file(path("x/F")), src)) << "the damaged block was not repaired";

    // A reflink copy (cp clones on xfs) protected through the library, then
    // overwritten in place: its allocation moves under the stored slot count.
    auto c = plain({"cp", "--reflink=always", "x/F", "x/G"});
    if (c.status != 0) GTEST_SKIP() << "no reflink copies here: " << c.err;
    ASSERT_EQ(under({"cat", "x/G"}).status, 0);
    std::string block = random_bytes(bs, 6);
    write_file(path("blk"), block);
    auto o = under({"dd", "if=blk", "of=x/G", "bs=4096", "seek=9", "conv=notrunc", "status=none"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string g = src;
    g.replace(9 * bs, bs, block);
    damage("x/G", 20 * bs + 7);
    r = under({"cat", "x/G"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("x/G")), g)) << "the copy's damage was not repaired";
    // Once written, the meta file takes the file's current slot count.
    auto again =
        under({"dd", "if=blk", "of=x/G", "bs=4096", "seek=3", "conv=notrunc", "status=none"});
    ASSERT_EQ(again.status, 0);
    g.replace(3 * bs, bs, block);
    EXPECT_TRUE(same_bytes(read_file(path("x/G")), g));
    EXPECT_TRUE(same_bytes(read_file(meta_of("x/G")), expected_meta(path("x/G"))));
}

// Two file systems whose files have one inode number, one metadata
// directory: the first file's meta file keeps the inode's name, the second's
// takes the name with its device appended; both stay protected, and reading
// either never replaces the other's metadata.
TEST_F(file_systems, one_inode_number_on_two_file_systems) {
    for (const char *name : {"a", "b"}) {
        std::string why = mount_at("tmpfs", name);
        if (!why.empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    }
    std::string content_a = random_bytes(6 * bs + 10, 7);
    std::string content_b = random_bytes(6 * bs + 10, 8);
    write_file(path("a/F"), content_a);
    write_file(path("b/F"), content_b);
    struct stat sa, sb;
    ASSERT_EQ(stat(path("a/F").c_str(), &sa), 0);
    ASSERT_EQ(stat(path("b/F").c_str(), &sb), 0);
    if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two mounts gave different inode numbers";

    ASSERT_EQ(under({"cat", "a/F"}).status, 0);
    std::string first = meta_of("a/F");
    std::string meta_a = read_file(first);
    ASSERT_FALSE(meta_a.empty());
    ASSERT_EQ(under({"cat", "b/F"}).status, 0);
    EXPECT_EQ(read_file(first), meta_a) << "reading the second file replaced the first's metadata";
    // The second is named after its file system: the inode's name, "-" and 16
    // hexadecimal digits.
    std::string second;
    std::string base = first.substr(first.rfind('/') + 1);
    for (const auto &name : meta_files())
        if (name.size() == base.size() + 17 && name.compare(0, base.size() + 1, base + "-") == 0)
            second = home + "/" + name;
    EXPECT_FALSE(second.empty()) << "no meta file for the second file under " << first << "-...";
    EXPECT_EQ(meta_files().size(), 2u);

    // Damage to either is repaired from its own parity, in either order.
    for (int round = 0; round < 2; ++round) {
        for (const char *name : {"b/F", "a/F"}) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            const std::string &content = name[0] == 'a' ? content_a : content_b;
            damage(name, (2 + round) * bs + 50);
            auto r = under({"cat", name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(same_bytes(r.out, content));
            EXPECT_TRUE(same_bytes(read_file(path(name)), content)) << "not repaired";
        }
    }
    // Writes to the second keep to its own meta file.
    auto w = under({"dd", "if=/dev/zero", "of=b/F", "bs=4096", "count=1", "seek=1", "conv=notrunc",
                    "status=none"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(read_file(first), meta_a);
    EXPECT_TRUE(describes(read_file(second), path("b/F")));
    // Removing the first file through the library takes only its meta file;
    // the second still finds its own under its device's name.
    auto rm = under({"unlink", "a/F"});
    ASSERT_EQ(rm.status, 0) << rm.err;
    EXPECT_FALSE(exists(first));
    content_b.replace(bs, bs, std::string(bs, '\0'));
    damage("b/F", 4 * bs);
    auto r = under({"cat", "b/F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(read_file(path("b/F")), content_b)) << "not repaired";
    EXPECT_TRUE(exists(second));
}

} // namespace
