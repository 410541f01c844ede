// The meta lock as another process sees it, and locks of one inode taken
// while this process holds it already: harmless, never waiting on themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "home/meta_lock.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class meta_lock_test : public unit::scratch_test {
  protected:
    std::string lock_file() const { return meta_dir_ + "/.lock." + std::to_string(geteuid()); }

    // What another open file description meets when it asks for a lock of
    // the inode's byte: F_UNLCK when it would be granted.
    short probe(ino_t inode, short type) {
        int fd = ::open(lock_file().c_str(), O_RDWR);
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
    uid_t me = geteuid();
    {
        meta_lock shared(me, 7, false);
        EXPECT_EQ(probe(7, F_RDLCK), F_UNLCK);
        EXPECT_NE(probe(7, F_WRLCK), F_UNLCK);
        {
            meta_lock nested_shared(me, 7, false);
            meta_lock exclusive(me, 7, true);
            EXPECT_TRUE(exclusive.exclusive());
            EXPECT_NE(probe(7, F_RDLCK), F_UNLCK) << "converted to exclusive";
            {
                meta_lock again(me, 7, true);
                meta_lock weaker(me, 7, false);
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
        meta_lock a(me, 7, true);
        meta_lock b(me, 9, true); // another inode inside: a lock of its own
        EXPECT_NE(probe(9, F_RDLCK), F_UNLCK);
    }
    EXPECT_EQ(probe(9, F_WRLCK), F_UNLCK);
    alarm(0);
}

// The lock file is the owner's, readable and writable by no one else; a lock
// another description holds is waited for only so long, then the work goes on
// with a warning.
TEST_F(meta_lock_test, the_lock_is_private_and_its_wait_bounded) {
    uid_t me = geteuid();
    { meta_lock made(me, 5, false); }
    struct stat st;
    ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, me);
    int other = ::open(lock_file().c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    struct flock held = {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    held.l_start = 5;
    held.l_len = 1;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
    set_lock_wait_ms(200);
    testing::internal::CaptureStderr();
    { meta_lock waits(me, 5, true); }
    std::string said = testing::internal::GetCapturedStderr();
    set_lock_wait_ms(60000);
    ::close(other);
    EXPECT_NE(said.find("not granted in time"), std::string::npos) << said;
}

} // namespace
