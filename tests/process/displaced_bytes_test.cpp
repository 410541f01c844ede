// A rebuild over a block of a file written since its meta file was stored
// keeps the bytes it replaces in the file's displaced log first: nothing a
// user wrote through a door the library does not see is lost, and the README's
// recipe puts it back.
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr off_t bs = 4096;
constexpr size_t entry = 2 * bs;

class displaced_bytes : public process_test {
  protected:
    void SetUp() override {
        process_test::SetUp();
        // The file's group reaches it through its path.
        for (const std::string &dir : {root, work})
            ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        content = random_bytes(8 * bs + 200, 51);
        write_file(path("F"), content);
        ASSERT_EQ(chmod(path("F").c_str(), 0640), 0);
        ASSERT_EQ(under({"cat", "F"}).status, 0);
        ASSERT_TRUE(meta_in_step("F"));
        record = meta_of("F") + ".displaced";
    }
    // Block b changed behind the library (as cp over the file, or a pwrite,
    // would change it), then read under the library: the change is taken
    // for damage and rebuilt.
    std::string change_and_read(off_t b, unsigned seed) {
        std::string mine = random_bytes(bs, seed);
        options opt;
        opt.input = mine;
        EXPECT_EQ(plain({"dd", "of=F", "bs=4096", "seek=" + std::to_string(b), "conv=notrunc",
                         "status=none"},
                        opt)
                      .status,
                  0);
        result r = under({"cat", "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        return mine;
    }
    std::string header(size_t k) {
        std::string all = read_file(record);
        if (all.size() < (k + 1) * entry) return "";
        std::string h = all.substr(k * entry, bs);
        return h.substr(0, h.find('\0'));
    }
    std::string content, record;
};

TEST_F(displaced_bytes, are_kept_before_a_rebuild_and_can_be_put_back) {
    std::string mine = change_and_read(2, 52);
    EXPECT_TRUE(same_bytes(read_file(path("F")), content)) << "the rebuild itself stays";
    ASSERT_TRUE(exists(record));
    struct stat st;
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file's permission bits";
    EXPECT_EQ(file_size(record), static_cast<off_t>(entry));
    std::string h = header(0);
    EXPECT_EQ(h.rfind("varnostil displaced block\nentry 0\nblock 2\noffset 8192\nfile ", 0), 0u)
        << h;
    EXPECT_TRUE(same_bytes(read_file(record).substr(bs, bs), mine));

    // The README's recipe: entry K back into block B through the library.
    result r = under({"dd", "if=" + record, "of=F", "bs=4096", "skip=1", "seek=2", "count=1",
                      "conv=notrunc", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    content.replace(2 * bs, bs, mine);
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_TRUE(meta_in_step("F"));
    r = under({"cat", "F"});
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_EQ(file_size(record), static_cast<off_t>(entry)) << "nothing more was displaced";
}

TEST_F(displaced_bytes, damage_older_than_the_meta_file_displaces_nothing) {
    damage("F", 3 * bs + 5);
    // The meta file stored after the file last changed: the differing bytes
    // cannot be a change of the user's since.
    ASSERT_EQ(plain({"touch", "-d", "+1 hour", meta_of("F")}).status, 0);
    result r = under({"cat", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(r.out, content));
    EXPECT_TRUE(same_bytes(read_file(path("F")), content));
    EXPECT_FALSE(exists(record));
}

TEST_F(displaced_bytes, the_log_is_bounded_and_keeps_the_newest) {
    for (unsigned i = 0; i < 40; ++i)
        change_and_read(i % 8, 100 + i);
    EXPECT_EQ(file_size(record), static_cast<off_t>(32 * entry));
    // Entries 8 to 39 are left; the newest went over the oldest.
    std::string all = read_file(record);
    for (size_t k = 0; k < 32; ++k) {
        std::string h = header(k);
        size_t number = k < 8 ? 32 + k : k;
        EXPECT_EQ(h.rfind("varnostil displaced block\nentry " + std::to_string(number) + "\n", 0),
                  0u)
            << h;
    }
}

TEST_F(displaced_bytes, are_never_written_through_a_link) {
    write_file(path("victim"), "keep me");
    ASSERT_EQ(symlink(path("victim").c_str(), record.c_str()), 0);
    change_and_read(1, 53);
    EXPECT_EQ(read_file(path("victim")), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file_size(record), static_cast<off_t>(entry));
}

TEST_F(displaced_bytes, go_with_the_file_s_last_name) {
    change_and_read(1, 54);
    ASSERT_TRUE(exists(record));
    result r = under({"unlink", "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(record));
}

} // namespace
