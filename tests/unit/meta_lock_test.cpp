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

    // Takes the lock of inode's byte of type through fd, as another process
    // of the library would: whether it was granted.
    static bool hold(int fd, ino_t inode, short type) {
        struct flock lock = {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(inode);
        lock.l_len = 1;
        return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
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
    ASSERT_TRUE(hold(other, 5, F_WRLCK));
    set_lock_wait_ms(200);
    testing::internal::CaptureStderr();
    { meta_lock waits(me, 5, true); }
    std::string said = testing::internal::GetCapturedStderr();
    set_lock_wait_ms(60000);
    ::close(other);
    EXPECT_NE(said.find("not granted in time"), std::string::npos) << said;
}

// Root working on another user's file: that user's processes can hold the
// lock for as long as they like, so root takes it only if it comes at once
// (within a moment), and the lock is then busy: no waiting, no warning about
// going on without it. Once the lock is granted again, root waits a moment
// again; a lock of root's own files is still waited for.
TEST_F(meta_lock_test, another_users_lock_held_leaves_roots_lock_busy_without_a_wait) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    alarm(20); // a 60 s wait ends the test instead
    const uid_t other_user = 5222;
    { meta_lock made(other_user, 5, false); }
    std::string path = meta_dir_ + "/.lock." + std::to_string(other_user);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_user) << "root gives the lock file to its user";
    int theirs = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(hold(theirs, 5, F_RDLCK));
    testing::internal::CaptureStderr();
    {
        meta_lock shared(other_user, 5, false);
        EXPECT_FALSE(shared.busy()) << "a shared lock beside theirs";
        meta_lock exclusive(other_user, 5, true); // converting the shared one
        EXPECT_TRUE(exclusive.busy());
        EXPECT_FALSE(exclusive.exclusive());
    }
    for (bool exclusive : {true, true}) {
        meta_lock again(other_user, 5, exclusive);
        EXPECT_TRUE(again.busy());
        EXPECT_EQ(again.resource_error(), 0);
    }
    {
        meta_lock elsewhere(other_user, 6, true);
        EXPECT_FALSE(elsewhere.busy()) << "another inode's byte is free";
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("not granted in time"), std::string::npos) << said;
    EXPECT_NE(said.find("held by another process"), std::string::npos) << said;
    EXPECT_EQ(said.find("held by another process"), said.rfind("held by another process"))
        << "said once: " << said;
    ::close(theirs);
    {
        meta_lock granted(other_user, 5, true);
        EXPECT_FALSE(granted.busy());
        EXPECT_TRUE(granted.exclusive());
    }
    // Root's own lock, held elsewhere, is waited for (up to the bound) and
    // never busy.
    {
        meta_lock made(0, 5, false);
    }
    int roots = ::open((meta_dir_ + "/.lock.0").c_str(), O_RDWR);
    ASSERT_GE(roots, 0);
    ASSERT_TRUE(hold(roots, 5, F_WRLCK));
    set_lock_wait_ms(200);
    testing::internal::CaptureStderr();
    {
        meta_lock waits(0, 5, true);
        EXPECT_FALSE(waits.busy());
    }
    said = testing::internal::GetCapturedStderr();
    set_lock_wait_ms(60000);
    ::close(roots);
    EXPECT_NE(said.find("not granted in time"), std::string::npos) << said;
    alarm(0);
}

} // namespace
