// The library's own positioned I/O on a protected file: it reaches the
// record's file whatever the host's descriptor allows, never another file, and
// closes what it opens.

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>

#include "blocks/block_io.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

int open_descriptors() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count;
}

// As in the full library, which sees fcntl: records keep a reader of their
// own between calls.
class block_io_test : public unit::scratch_test {
  protected:
    void SetUp() override {
        unit::scratch_test::SetUp();
        readers_kept = true;
    }
    void TearDown() override {
        readers_kept = false;
        unit::scratch_test::TearDown();
    }
};

// Whatever the host's access mode and flags, reads and writes land at the
// offset asked for in the record's file (an O_APPEND descriptor would append a
// positioned write), and nothing stays open afterwards.
TEST_F(block_io_test, reaches_the_offset_whatever_the_host_flags) {
    const struct {
        const char *what;
        int flags;
    } cases[] = {
        {"read-only", O_RDONLY},
        {"write-only", O_WRONLY},
        {"read-write", O_RDWR},
        {"write-only append", O_WRONLY | O_APPEND},
        {"read-write append", O_RDWR | O_APPEND},
        {"direct", O_RDWR | O_DIRECT},
        {"read-only direct", O_RDONLY | O_DIRECT},
    };
    for (const auto &c : cases) {
        bytes content = unit::random_bytes(3 * page, 1);
        write_file("f", content);
        int probe = ::open(path("f").c_str(), c.flags);
        if (probe < 0) continue; // O_DIRECT where the file system refuses it
        ::close(probe);
        int before = open_descriptors();
        open_file *record = open_record("f", c.flags);
        ASSERT_NE(record, nullptr);
        {
            block_io io(record, record->fd);
            bytes got(page + 10, 0);
            EXPECT_EQ(io.read_at(got.data(), page, page), static_cast<ssize_t>(page)) << c.what;
            got.resize(page);
            EXPECT_EQ(got, unit::block_of(content, 1)) << c.what;
            EXPECT_EQ(io.read_at(got.data(), page, 2 * page + 100),
                      static_cast<ssize_t>(page - 100))
                << c.what << ": short only at the end of the file";

            bytes replacement = unit::random_bytes(page, 2);
            EXPECT_EQ(io.write_at(replacement.data(), page, page), static_cast<ssize_t>(page))
                << c.what;
            std::copy(replacement.begin(), replacement.end(), content.begin() + page);
        }
        EXPECT_EQ(read_file("f"), content) << c.what;
        del_open_file(record);
        ::close(fds_.back());
        fds_.pop_back();
        EXPECT_EQ(open_descriptors(), before) << c.what << ": a descriptor stayed open";
    }
}

// A path renamed and replaced since open: the record's own file is reached
// through its descriptor; without any descriptor, the path is tried and the
// impostor found there is refused.
TEST_F(block_io_test, never_reaches_another_file) {
    bytes content = unit::random_bytes(2 * page, 3);
    write_file("f", content);
    open_file *record = open_record("f", O_WRONLY);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::rename(path("f").c_str(), path("moved").c_str()), 0);
    bytes impostor = unit::random_bytes(2 * page, 4);
    write_file("f", impostor);
    {
        block_io io(record, record->fd);
        bytes got(page);
        EXPECT_EQ(io.read_at(got.data(), page, 0), static_cast<ssize_t>(page));
        EXPECT_EQ(got, unit::block_of(content, 0));
    }
    // The write-only descriptor made the library open a reader of its own,
    // which it keeps: it still reaches the record's file, not the impostor.
    ASSERT_GE(record->own_reader, 0);
    record->fd = -1;
    {
        block_io io(record, -1);
        bytes got(page);
        EXPECT_EQ(io.read_at(got.data(), page, 0), static_cast<ssize_t>(page));
        EXPECT_EQ(got, unit::block_of(content, 0));
    }
    ::close(record->own_reader);
    record->own_reader = -1; // no descriptor left: only the path remains
    {
        block_io io(record, -1);
        bytes got(page);
        EXPECT_EQ(io.read_at(got.data(), page, 0), -1);
        EXPECT_EQ(io.write_at(got.data(), page, 0), -1);
        EXPECT_FALSE(io.readable());
    }
    EXPECT_EQ(read_file("f"), impostor);
    EXPECT_EQ(read_file("moved"), content);
}

// The reader kept for a write-only descriptor is opened once, not per call;
// once the host has closed it and given its number to another file it is
// neither used nor closed by the library.
TEST_F(block_io_test, kept_reader_is_reused_and_never_taken_from_the_host) {
    bytes content = unit::random_bytes(2 * page, 6);
    write_file("f", content);
    open_file *record = open_record("f", O_WRONLY);
    ASSERT_NE(record, nullptr);
    bytes got(page);
    {
        block_io io(record, record->fd);
        ASSERT_EQ(io.read_at(got.data(), page, 0), static_cast<ssize_t>(page));
    }
    int kept = record->own_reader;
    ASSERT_GE(kept, 0);
    {
        block_io io(record, record->fd);
        ASSERT_EQ(io.read_at(got.data(), page, page), static_cast<ssize_t>(page));
        EXPECT_EQ(got, unit::block_of(content, 1));
    }
    EXPECT_EQ(record->own_reader, kept) << "opened again";

    // The host closes it and its number goes to another file of its own.
    write_file("other", unit::random_bytes(page, 7));
    int other = ::open(path("other").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, kept), kept);
    ::close(other);
    {
        block_io io(record, record->fd);
        ASSERT_EQ(io.read_at(got.data(), page, 0), static_cast<ssize_t>(page));
        EXPECT_EQ(got, unit::block_of(content, 0)) << "read the host's other file";
    }
    int reopened = record->own_reader;
    EXPECT_NE(reopened, kept);
    del_open_file(record);
    EXPECT_GE(::fcntl(kept, F_GETFD), 0) << "the host's descriptor was closed";
    EXPECT_LT(::fcntl(reopened, F_GETFD), 0) << "the library's own reader was left open";
    ::close(kept);
}

// A file whose last name is gone is still reached through its descriptor.
TEST_F(block_io_test, reaches_an_unlinked_file_through_its_descriptor) {
    bytes content = unit::random_bytes(2 * page, 5);
    write_file("f", content);
    open_file *record = open_record("f", O_WRONLY | O_APPEND);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(::unlink(path("f").c_str()), 0);
    block_io io(record, record->fd);
    bytes got(page);
    EXPECT_EQ(io.read_at(got.data(), page, page), static_cast<ssize_t>(page));
    EXPECT_EQ(got, unit::block_of(content, 1));
}

// Stand-ins for the real positioned calls: the first `interruptions` calls fail
// with EINTR, as a call cut short by a signal handler does; every call after
// that moves at most `most` bytes (a short transfer the caller must continue).
int interruptions = 0;
size_t most = 0;

ssize_t interrupted_pread(int fd, void *buffer, size_t length, off_t offset) {
    if (interruptions > 0) {
        --interruptions;
        errno = EINTR;
        return -1;
    }
    return ::pread(fd, buffer, length < most ? length : most, offset);
}

ssize_t interrupted_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    if (interruptions > 0) {
        --interruptions;
        errno = EINTR;
        return -1;
    }
    return ::pwrite(fd, buffer, length < most ? length : most, offset);
}

// An interrupted or short transfer is continued: a signal arriving during the
// library's own I/O never turns into a failed check or a half-written block.
TEST_F(block_io_test, interrupted_and_short_transfers_are_continued) {
    const struct {
        int interruptions;
        size_t most;
    } cases[] = {{1, page}, {3, page}, {1, 1000}, {0, 1}};
    for (const auto &c : cases) {
        bytes content = unit::random_bytes(3 * page, 6);
        write_file("f", content);
        open_file *record = open_record("f", O_RDWR);
        ASSERT_NE(record, nullptr);
        varnostil::o_pread = interrupted_pread;
        varnostil::o_pwrite = interrupted_pwrite;
        block_io io(record, record->fd);
        bytes got(page);
        interruptions = c.interruptions;
        most = c.most;
        EXPECT_EQ(io.read_at(got.data(), page, page), static_cast<ssize_t>(page))
            << c.interruptions << " " << c.most;
        EXPECT_EQ(got, unit::block_of(content, 1)) << c.interruptions << " " << c.most;

        bytes replacement = unit::random_bytes(page, 7);
        interruptions = c.interruptions;
        EXPECT_EQ(io.write_at(replacement.data(), page, 2 * page), static_cast<ssize_t>(page))
            << c.interruptions << " " << c.most;
        unit::use_real_calls();
        std::copy(replacement.begin(), replacement.end(), content.begin() + 2 * page);
        EXPECT_EQ(read_file("f"), content) << c.interruptions << " " << c.most;
    }
}

} // namespace
