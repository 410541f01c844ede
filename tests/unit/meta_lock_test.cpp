// The meta lock as another process sees it, and locks of one inode taken
// while this process holds it already: harmless, never waiting on themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "blocks/meta_lock.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class meta_lock_test : public unit::scratch_test {
  protected:
    // What another open file description meets when it asks for a lock of
    // the inode's byte: F_UNLCK when it would be granted.
    short probe(ino_t inode, short type) {
        int fd = ::open((meta_dir_ + "/.lock").c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        struct flock lock = {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(inode);
        lock.l_len = 1;
        EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &lock), 0);
        ::close(fd);
        return lock.l_type;
    }
};

TEST_F(meta_lock_test, nested_locks_of_one_inode_are_harmless) {
    alarm(20); // a lock that waits on itself ends the test instead of hanging it
    {
        meta_lock shared(7, false);
        EXPECT_EQ(probe(7, F_RDLCK), F_UNLCK);
        EXPECT_NE(probe(7, F_WRLCK), F_UNLCK);
        {
            meta_lock nested_shared(7, false);
            meta_lock exclusive(7, true);
            EXPECT_TRUE(exclusive.exclusive());
            EXPECT_NE(probe(7, F_RDLCK), F_UNLCK) << "converted to exclusive";
            {
                meta_lock again(7, true);
                meta_lock weaker(7, false);
                EXPECT_TRUE(weaker.exclusive()) << "a nested lock is as strong as the held one";
            }
            EXPECT_NE(probe(7, F_RDLCK), F_UNLCK) << "still exclusive";
            EXPECT_EQ(probe(8, F_WRLCK), F_UNLCK) << "other inodes are free";
        }
        EXPECT_EQ(probe(7, F_RDLCK), F_UNLCK) << "shared again once the nested one went";
        EXPECT_NE(probe(7, F_WRLCK), F_UNLCK);
    }
    EXPECT_EQ(probe(7, F_WRLCK), F_UNLCK) << "free once the outer lock went";
    {
        meta_lock a(7, true);
        meta_lock b(9, true); // another inode inside: a lock of its own
        EXPECT_NE(probe(9, F_RDLCK), F_UNLCK);
    }
    EXPECT_EQ(probe(9, F_WRLCK), F_UNLCK);
    alarm(0);
}

} // namespace
