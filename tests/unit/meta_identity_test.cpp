// Which file a meta file belongs to: a meta file left by an earlier file with
// the same inode number, or by a file on another file system, is never
// applied; without the owner attribute the meta file's age decides.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "whole_file/file_check.h"
#include "home/meta_file.h"
#include "home/lasting_identity.h"
#include "home/meta_identity.h"
#include "unit_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

constexpr const char *owner_attribute = "user.varnostil.owner";

class meta_identity : public unit::scratch_test {
  protected:
    // Opens name as the open path does and checks it against its meta file,
    // or generates and stores its metadata.
    open_file *check(const std::string &name) {
        open_file *record = open_record(name);
        if (record == nullptr) return nullptr;
        block_io io(record, record->fd);
        check_at_open(record, io);
        return record;
    }

    // True when the meta file at path carries the owner attribute.
    static bool has_owner(const std::string &path) {
        char value[128];
        return getxattr(path.c_str(), owner_attribute, value, sizeof value) > 0;
    }

    // What a meta file stamped for `stamped` says of `file`; false where the
    // scratch directory keeps no user attributes (the caller skips).
    bool owner_read(const file_identity &stamped, const file_identity &file, meta_owner *out) {
        std::string meta = path("meta_probe");
        int fd = ::open(meta.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        stamp_owner(fd, stamped, page);
        struct stat st;
        bool ok = has_owner(meta) && fstat(fd, &st) == 0;
        if (ok) *out = read_owner(fd, st, file);
        ::close(fd);
        return ok;
    }

    // Releases the test's records and descriptors now (before unmounting).
    void release_all() {
        while (open_file_head != nullptr)
            del_open_file(open_file_head);
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
    }
};

// The record's identity, with one part changed.
struct variant {
    const char *what;
    bool accepted;
    void (*change)(file_identity &);
};

// The owner attribute ties the meta file to one device, inode and birth.
TEST_F(meta_identity, owner_attribute_decides) {
    write_file("f", unit::random_bytes(page, 1));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    if (!record->birth.known) GTEST_SKIP() << "the file system records no birth time";
    take_lasting_identity(record, false);
    bool named = record->lasting.volume[0] != '\0';
    std::string meta = path("meta_probe");
    const variant variants[] = {
        {"same file", true, [](file_identity &) {}},
        {"other device, no file system named (earlier builds)", false,
         [](file_identity &id) {
             id.device += 1;
             id.lasting.volume[0] = '\0';
         }},
        {"other inode", false, [](file_identity &id) { id.inode += 1; }},
        {"born a second earlier", false, [](file_identity &id) { id.birth.sec -= 1; }},
        {"born a nanosecond later", false,
         [](file_identity &id) { id.birth.nsec = (id.birth.nsec + 1) % 1000000000; }},
        {"birth not recorded", true, [](file_identity &id) { id.birth.known = false; }},
        // Its file system mounted again elsewhere: another device, the same
        // file system's name.
        {"other device, same file system", named, [](file_identity &id) { id.device += 1; }},
        {"other device and file system", false,
         [](file_identity &id) {
             id.device += 1;
             id.lasting.volume[1] ^= 1;
         }},
        {"same file system, another birth", false,
         [](file_identity &id) {
             id.device += 1;
             id.birth.sec -= 1;
         }},
    };
    for (const auto &v : variants) {
        int fd = ::open(meta.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        file_identity stamped = identity_of(record);
        v.change(stamped);
        stamp_owner(fd, stamped, 0);
        if (!has_owner(meta)) {
            ::close(fd);
            GTEST_SKIP() << "no user extended attributes on " << dir_;
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(belongs_to(fd, st, identity_of(record)), v.accepted) << v.what;
        ::close(fd);
    }
}

// Where a file system gives no name or no birth time (FUSE, NFS), the token
// the file carries names it on every mount, with its inode number.
TEST_F(meta_identity, a_token_names_the_file_on_every_mount) {
    write_file("f", unit::random_bytes(page, 3));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    file_identity file = identity_of(record);
    file.birth.known = false;
    file.lasting = {};
    file.lasting.taken = true;
    file.lasting.token_known = true;
    for (int i = 0; i < 16; ++i)
        file.lasting.token[i] = static_cast<unsigned char>(i * 7 + 1);
    const variant variants[] = {
        {"same mount", true, [](file_identity &) {}},
        {"another client's mount", true, [](file_identity &id) { id.device += 1; }},
        {"another token", false,
         [](file_identity &id) {
             id.device += 1;
             id.lasting.token[3] ^= 1;
         }},
        {"another token, same device", false, [](file_identity &id) { id.lasting.token[0] ^= 1; }},
        {"no token, another device", false,
         [](file_identity &id) {
             id.device += 1;
             id.lasting.token_known = false;
         }},
        {"the token on another inode", false,
         [](file_identity &id) {
             id.device += 1;
             id.inode += 1;
         }},
    };
    for (const auto &v : variants) {
        file_identity stamped = file;
        v.change(stamped);
        meta_owner owner{};
        if (!owner_read(stamped, file, &owner))
            GTEST_SKIP() << "no user extended attributes on " << dir_;
        EXPECT_EQ(owner.belongs, v.accepted) << v.what;
        EXPECT_EQ(owner.proven, v.accepted) << v.what;
        EXPECT_EQ(owner.moved, v.accepted && stamped.device != file.device) << v.what;
    }
}

// The token lives in a user attribute of the file, which copies made with
// the file's attributes carry (Python's shutil.copy2, cp -a, rsync -X): on
// the device it was stamped on, a file whose birth time proves it keeps its
// meta file whatever token it now carries.
TEST_F(meta_identity, a_copied_token_does_not_outweigh_the_birth_time) {
    write_file("f", unit::random_bytes(page, 5));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    if (!record->birth.known) GTEST_SKIP() << "the file system records no birth time";
    file_identity file = identity_of(record);
    file.lasting = {};
    file.lasting.taken = true;
    file.lasting.token_known = true;
    for (int i = 0; i < 16; ++i) file.lasting.token[i] = static_cast<unsigned char>(i + 1);
    file_identity stamped = file;
    stamped.lasting.token[0] ^= 0x5a;
    meta_owner owner{};
    if (!owner_read(stamped, file, &owner))
        GTEST_SKIP() << "no user extended attributes on " << dir_;
    EXPECT_TRUE(owner.belongs);
    EXPECT_TRUE(owner.proven);
    EXPECT_FALSE(owner.moved);
    // Another birth on the same device is another file, token or not.
    file_identity later = file;
    later.birth.sec += 1;
    ASSERT_TRUE(owner_read(stamped, later, &owner));
    EXPECT_FALSE(owner.belongs);
}

// The owner value records the file's length at the store. A meta file stamped
// by an earlier build (owner without a length) is still the file's, but only
// at its own slot count; one with the length is used at any count that
// covers the file, and tells the length it was stored for.
TEST_F(meta_identity, the_stored_length_and_values_without_it) {
    open_file *record = generated("f", unit::random_bytes(3 * page + 100, 9));
    ASSERT_NE(record, nullptr);
    if (!record->birth.known) GTEST_SKIP() << "the file system records no birth time";
    unit::store_locked(record);
    std::string meta = meta_of(record);
    char value[256];
    ssize_t n = getxattr(meta.c_str(), owner_attribute, value, sizeof value - 1);
    if (n <= 0) GTEST_SKIP() << "no user extended attributes here";
    std::string stamped(value, static_cast<size_t>(n));
    // DEVICE:INODE:BIRTH:LENGTH:VOLUME:TOKEN
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        size_t colon = stamped.find(':', at);
        fields.push_back(stamped.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    ASSERT_EQ(fields.size(), 6u) << stamped;
    EXPECT_EQ(fields[3], std::to_string(3 * page + 100));
    // The forms earlier builds wrote: with the length, and without it.
    std::string earlier = fields[0] + ":" + fields[1] + ":" + fields[2] + ":" + fields[3];
    std::string without_length = fields[0] + ":" + fields[1] + ":" + fields[2];
    const struct {
        const char *what;
        const std::string *owner;
        int64_t slots; // the slot count the later record expects
        int loaded;
        off_t length; // what load_meta tells of the stored length
    } cases[] = {
        {"with the length, same count", &stamped, record->blocks(), 0, 3 * page + 100},
        {"with the length, another count", &stamped, record->blocks() + 8, 0, 3 * page + 100},
        {"an earlier build's, another count", &earlier, record->blocks() + 8, 0, 3 * page + 100},
        {"without it, same count", &without_length, record->blocks(), 0, -1},
        {"without it, another count", &without_length, record->blocks() + 8, -1, -1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(setxattr(meta.c_str(), owner_attribute, c.owner->data(), c.owner->size(), 0), 0);
        open_file *again = open_record("f");
        ASSERT_NE(again, nullptr);
        resize_open_file(again, c.slots);
        off_t length = -2;
        EXPECT_EQ(load_meta(again, &length), c.loaded) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        del_open_file(again);
    }
}

// Without the attribute, a meta file last written before its owner was born
// is an earlier file's; one written since may be the owner's.
TEST_F(meta_identity, without_the_attribute_the_meta_files_age_decides) {
    write_file("f", unit::random_bytes(3 * page, 2));
    open_file *record = open_record("f");
    ASSERT_NE(record, nullptr);
    if (!record->birth.known) GTEST_SKIP() << "the file system records no birth time";
    unit::store_locked(record);
    removexattr(meta_of(record).c_str(), owner_attribute);
    const struct {
        const char *what;
        int64_t seconds; // meta file's modification time less the birth time
        int64_t nanoseconds;
        bool birth_known;
        int loaded;
    } cases[] = {
        {"written a second before the birth", -1, 0, true, -1},
        {"written a nanosecond before the birth", 0, -1, true, -1},
        {"written at the birth", 0, 0, true, 0},
        {"written after the birth", 5, 0, true, 0},
        {"owner's birth unknown", -100, 0, false, 0},
    };
    for (const auto &c : cases) {
        struct timespec birth = {record->birth.sec, static_cast<long>(record->birth.nsec)};
        struct timespec mtime = {birth.tv_sec + c.seconds, birth.tv_nsec + c.nanoseconds};
        if (mtime.tv_nsec < 0) {
            mtime.tv_nsec += 1000000000;
            mtime.tv_sec -= 1;
        }
        struct timespec times[2] = {mtime, mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, meta_of(record).c_str(), times, 0), 0);
        open_file *again = open_record("f");
        ASSERT_NE(again, nullptr);
        again->birth.known = c.birth_known;
        EXPECT_EQ(load_meta(again), c.loaded) << c.what;
        del_open_file(again);
    }
}

// A file removed behind the library's back whose inode number goes to a new
// file: the new file's data is its own, never "rebuilt" from the old file's
// parity. Simulated here by a meta file stamped with an earlier birth of this
// inode.
TEST_F(meta_identity, reused_inode_gets_no_old_digests) {
    bytes old_content = unit::random_bytes(4 * page, 3);
    bytes new_content(old_content);
    new_content[page + 9] ^= 0xff; // differs from the old file in one block

    write_file("new", new_content);
    open_file *record = open_record("new");
    ASSERT_NE(record, nullptr);
    if (!record->birth.known) GTEST_SKIP() << "the file system records no birth time";
    // The old file's metadata as its owner stored it: same inode, born earlier.
    write_file("old_copy", old_content);
    open_file *old_record = open_record("old_copy");
    ASSERT_NE(old_record, nullptr);
    block_io old_io(old_record, old_record->fd);
    ASSERT_TRUE(generate_metadata(old_record, old_io));
    old_record->inode = record->inode;
    old_record->device = record->device;
    old_record->birth = record->birth;
    old_record->birth.sec -= 60;
    memcpy(old_record->meta_path, record->meta_path, sizeof record->meta_path);
    unit::store_locked(old_record);
    if (!has_owner(meta_of(record))) GTEST_SKIP() << "no user extended attributes here";
    del_open_file(old_record);
    del_open_file(record);

    open_file *checked = check("new");
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(read_file("new"), new_content) << "the new file's data was replaced";
    EXPECT_FALSE(checked->corrupt());
    EXPECT_TRUE(checked->dirty()) << "its metadata is generated afresh";
}

// The same for real, where the file system hands the inode number out again.
TEST_F(meta_identity, reused_inode_for_real) {
    bytes old_content = unit::random_bytes(4 * page, 3);
    bytes new_content(old_content);
    new_content[page + 9] ^= 0xff;
    write_file("a", old_content);
    ASSERT_NE(check("a"), nullptr);
    struct stat before;
    ASSERT_EQ(::stat(path("a").c_str(), &before), 0);
    release_all();
    ASSERT_EQ(::unlink(path("a").c_str()), 0);
    sync();
    write_file("b", new_content);
    struct stat after;
    ASSERT_EQ(::stat(path("b").c_str(), &after), 0);
    if (after.st_ino != before.st_ino)
        GTEST_SKIP() << "the file system did not hand the inode number out again";
    open_file *reused = check("b");
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(read_file("b"), new_content) << "the new file's data was replaced";
    EXPECT_FALSE(reused->corrupt());
    EXPECT_TRUE(reused->dirty());
}

// Two file systems with equal inode numbers: the first file's meta file keeps
// the inode's name, the second's takes the name with its device appended;
// neither file is checked against the other's metadata.
class other_device : public meta_identity {
  protected:
    void SetUp() override {
        meta_identity::SetUp();
        for (const char *name : {"mount_a", "mount_b"}) {
            std::string where = path(name);
            ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
            if (mount("varnostil_unit", where.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno)
                             << "); the other-device case needs two file systems";
            mounts_.push_back(where);
        }
    }
    void TearDown() override {
        release_all();
        for (const auto &where : mounts_)
            umount2(where.c_str(), MNT_DETACH);
        meta_identity::TearDown();
    }
    std::vector<std::string> mounts_;
};

TEST_F(other_device, equal_inode_numbers_keep_their_own_meta_files) {
    bytes content_a = unit::random_bytes(3 * page, 4);
    bytes content_b(content_a);
    content_b[2 * page] ^= 0x01;
    write_file("mount_a/f", content_a);
    write_file("mount_b/f", content_b);
    struct stat a, b;
    ASSERT_EQ(::stat(path("mount_a/f").c_str(), &a), 0);
    ASSERT_EQ(::stat(path("mount_b/f").c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    if (a.st_ino != b.st_ino) GTEST_SKIP() << "the two mounts gave different inode numbers";

    open_file *ra = check("mount_a/f");
    ASSERT_NE(ra, nullptr);
    EXPECT_TRUE(ra->dirty());
    std::string meta_a = meta_of(ra);
    if (!has_owner(meta_a)) GTEST_SKIP() << "no user extended attributes here";
    release_all();

    // The second file is never checked against the first's metadata, and its
    // own goes under the inode's name with its device appended.
    open_file *rb = check("mount_b/f");
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(read_file("mount_b/f"), content_b) << "rebuilt from the other file's parity";
    EXPECT_FALSE(rb->corrupt());
    EXPECT_TRUE(rb->dirty());
    std::string meta_b = meta_of(rb);
    // Named after the second file system (its UUID), not its device number,
    // which a remount changes.
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%016lx",
             static_cast<unsigned long>(lasting_suffix(rb->lasting, rb->device)));
    EXPECT_EQ(meta_b, meta_a + suffix);
    EXPECT_NE(lasting_suffix(rb->lasting, rb->device), static_cast<uint64_t>(b.st_dev))
        << "a tmpfs has a UUID of its own";
    release_all();

    // Both stay protected: damage to either is repaired from its own parity.
    for (const char *name : {"mount_a/f", "mount_b/f"}) {
        const bytes &content = name[6] == 'a' ? content_a : content_b;
        bytes damaged(content);
        damaged[page + 5] ^= 0x40;
        write_file(name, damaged);
        open_file *r = check(name);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->corrupt()) << name;
        EXPECT_EQ(read_file(name), content) << name << " was not repaired";
        release_all();
    }
    EXPECT_EQ(::access(meta_a.c_str(), F_OK), 0);
    EXPECT_EQ(::access(meta_b.c_str(), F_OK), 0);

    // Removing one file's meta file leaves the other's; once the inode's own
    // name is free, the second file still finds its meta file under its
    // device's name.
    file_identity id_a;
    ASSERT_TRUE(identity_of_path(path("mount_a/f").c_str(), true, &id_a, nullptr));
    delete_meta_for(id_a);
    EXPECT_NE(::access(meta_a.c_str(), F_OK), 0);
    EXPECT_EQ(::access(meta_b.c_str(), F_OK), 0);
    open_file *again_b = check("mount_b/f");
    ASSERT_NE(again_b, nullptr);
    EXPECT_FALSE(again_b->dirty()) << "the second file's meta file was not found";
    EXPECT_EQ(meta_of(again_b), meta_b);
    release_all();
    file_identity id_b;
    ASSERT_TRUE(identity_of_path(path("mount_b/f").c_str(), true, &id_b, nullptr));
    delete_meta_for(id_b);
    EXPECT_NE(::access(meta_b.c_str(), F_OK), 0);
}

} // namespace
