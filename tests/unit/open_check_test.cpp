// The check an open makes before the host's own open: the host's descriptor
// gets the checked record only when it reaches the very file that was checked;
// a path that names another file by then has that file checked on its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "blocks/md5.h"
#include "calls/open_check.h"
#include "frame/descriptor_table.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

class open_check_test : public unit::scratch_test {
  protected:
    ino_t inode_of(const std::string &name) {
        struct stat st;
        EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
        return st.st_ino;
    }
    int open_host(const std::string &name, int flags) {
        int fd = ::open(path(name).c_str(), flags, 0644);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
};

// Between the check and the host's open the path is given to another file
// (renamed over it, or the checked file removed and a new one made, which may
// get the same inode number): the host's descriptor is checked on its own,
// and its record describes its own file.
TEST_F(open_check_test, the_host_gets_the_record_of_the_file_it_opened) {
    const char *cases[] = {"renamed over", "made anew"};
    for (const char *what : cases) {
        std::string f = std::string("f ") + what, g = std::string("g ") + what;
        bytes first = unit::random_bytes(3 * page, 1);
        bytes second = unit::random_bytes(3 * page, 2);
        write_file(f, first);
        open_check checked = check_before_open(path(f).c_str(), O_RDWR);
        ASSERT_NE(checked.record, nullptr) << what;
        EXPECT_EQ(checked.record->inode, inode_of(f)) << what;
        if (std::string(what) == "renamed over") {
            write_file(g, second);
            ASSERT_EQ(::rename(path(g).c_str(), path(f).c_str()), 0);
        } else {
            usleep(20000); // times the file system can tell apart
            // Where the file system hands out the freed inode again, the new
            // file gets it (a few tries).
            for (int attempt = 0; attempt < 20; ++attempt) {
                ASSERT_EQ(::unlink(path(f).c_str()), 0);
                write_file(f, second);
                if (inode_of(f) == checked.record->inode) break;
            }
        }
        int fd = open_host(f, O_RDWR);
        ASSERT_GE(fd, 0);
        adopt_after_check(fd, path(f).c_str(), O_RDWR, checked);
        EXPECT_EQ(checked.record, nullptr) << what;
        open_file *record = get_open_file(fd);
        ASSERT_NE(record, nullptr) << what;
        EXPECT_EQ(record->inode, inode_of(f)) << what;
        EXPECT_EQ(record->refs(), 1) << what;
        EXPECT_FALSE(record->corrupt()) << what;
        bytes block(second.begin() + page, second.begin() + 2 * page);
        unsigned char digest[digest_size];
        get_md5(digest, block.data(), page);
        EXPECT_EQ(memcmp(record->slot(1), digest, digest_size), 0)
            << what << ": the record describes the file the host opened";
        del_open_file(record);
        EXPECT_EQ(open_file_head, nullptr) << what << ": the first file's record is gone";
    }
}

// The host's open reaches the checked file: it attaches to the checked record
// (no second check), and the check's hold goes.
TEST_F(open_check_test, the_checked_record_serves_the_host) {
    write_file("f", unit::random_bytes(3 * page, 3));
    open_check checked = check_before_open(path("f").c_str(), O_RDONLY);
    ASSERT_NE(checked.record, nullptr);
    open_file *record = checked.record;
    int fd = open_host("f", O_RDONLY);
    adopt_after_check(fd, path("f").c_str(), O_RDONLY, checked);
    EXPECT_EQ(get_open_file(fd), record);
    EXPECT_EQ(record->refs(), 1);
    EXPECT_EQ(record->fd, fd);
}

// The host's open fails: the check's record goes, what it stored stays.
TEST_F(open_check_test, a_failed_open_leaves_no_record) {
    write_file("f", unit::random_bytes(3 * page, 4));
    open_check checked = check_before_open(path("f").c_str(), O_RDWR | O_CREAT | O_EXCL);
    ASSERT_NE(checked.record, nullptr);
    std::string meta = meta_of(checked.record);
    int fd = open_host("f", O_RDWR | O_CREAT | O_EXCL);
    EXPECT_LT(fd, 0);
    adopt_after_check(fd, path("f").c_str(), O_RDWR | O_CREAT | O_EXCL, checked);
    EXPECT_EQ(open_file_head, nullptr);
    EXPECT_GT(read_path(meta).size(), page) << "the generated metadata is stored";
}

} // namespace
