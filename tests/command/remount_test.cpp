// A disk that comes back under another device number (an image attached to
// another loop device, a USB disk in another port) keeps its protection: its
// files find their meta files, damage is repaired and never taken as the
// file's content, and no meta file is made anew. On ext4 and xfs loop images;
// needs root, and is skipped with a message where loop mounts are refused.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "command_support.h"

namespace command_test {
namespace {

using harness::read_file;
using harness::result;

constexpr size_t bs = 4096;

class loop_mounts : public command_test {
  protected:
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            plain({"umount", "-l", *it});
        for (const auto &device : devices_)
            plain({"losetup", "-d", device});
        command_test::TearDown();
    }

    // Makes an image of file system fs: empty on success, else why not.
    std::string make_image(const std::string &fs, const std::string &image) {
        if (plain({"truncate", "-s", "320M", image}).status != 0) return "no image";
        result r = fs == "xfs" ? plain({"mkfs.xfs", "-q", "-f", image})
                               : plain({"mkfs." + fs, "-q", "-F", image});
        return r.status == 0 ? "" : "mkfs." + fs + ": " + r.err;
    }
    // Attaches the image to the next free loop device: its name, or "".
    std::string attach(const std::string &image) {
        result r = plain({"losetup", "-f", "--show", image});
        if (r.status != 0) return "";
        std::string device = r.out.substr(0, r.out.find('\n'));
        devices_.push_back(device);
        return device;
    }
    void detach(const std::string &device) {
        plain({"losetup", "-d", device});
        devices_.erase(std::find(devices_.begin(), devices_.end(), device));
    }
    std::string mount_device(const std::string &device, const std::string &dir) {
        result r = plain({"mount", device, dir});
        if (r.status != 0) return "mount: " + r.err;
        mounts_.push_back(dir);
        return "";
    }
    void unmount(const std::string &dir) {
        ASSERT_EQ(plain({"umount", dir}).status, 0);
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), dir));
    }
    std::vector<std::string> meta_files() const {
        std::vector<std::string> out;
        for (const auto &name : harness::list_dir(home))
            if (name.find('.') == std::string::npos) out.push_back(name);
        return out;
    }
    dev_t device_of(const std::string &file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? st.st_dev : 0;
    }
    // Mounts image at dir through a loop device other than the one it was on
    // (which is held until then, so that it cannot be given out again): empty
    // on success.
    std::string mount_elsewhere(const std::string &image, const std::string &dir,
                                const std::string &was) {
        std::string device = attach(image);
        if (device.empty()) return "no second loop device";
        detach(was);
        return mount_device(device, dir);
    }

    std::vector<std::string> mounts_, devices_;
};

class remount : public loop_mounts, public ::testing::WithParamInterface<const char *> {
  protected:
    struct two_images {
        std::string image[2], loop[2];
    };
    // Two fresh images of file system fs, attached and mounted at a/ and b/:
    // empty on success, else why the test cannot run here.
    std::string mount_two_images(const std::string &fs, two_images *out) {
        for (int i = 0; i < 2; ++i) {
            out->image[i] = root + (i == 0 ? "/vnid-a.img" : "/vnid-b.img");
            std::string why = make_image(fs, out->image[i]);
            if (!why.empty()) return "cannot make a " + fs + " image here: " + why;
        }
        for (int i = 0; i < 2; ++i) {
            out->loop[i] = attach(out->image[i]);
            if (out->loop[i].empty()) return "no loop devices here (not root?)";
        }
        for (int i = 0; i < 2; ++i) {
            std::string dir = path(i == 0 ? "a" : "b");
            if (mkdir(dir.c_str(), 0755) != 0) return "cannot make " + dir;
            std::string why = mount_device(out->loop[i], dir);
            if (!why.empty()) return "cannot mount a " + fs + " image here: " + why;
        }
        return "";
    }
};
class remount_clone : public loop_mounts {};

// One file, and a second file system whose file has the same inode number
// (fresh file systems give their first files the same numbers), so that the
// second's meta file is kept under a name of its own; both come back under
// other devices.
TEST_P(remount, files_keep_their_meta_files_under_another_device_number) {
    two_images images;
    std::string why = mount_two_images(GetParam(), &images);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string &image_a = images.image[0], &image_b = images.image[1];
    const std::string &loop_a = images.loop[0], &loop_b = images.loop[1];

    std::string content_a = harness::random_bytes(40 * bs + 100, 31);
    std::string content_b = harness::random_bytes(40 * bs + 100, 32);
    for (const char *name : {"a", "b"}) {
        harness::options opt = in_work();
        opt.input = name[0] == 'a' ? content_a : content_b;
        auto w = under({"dd", std::string("of=") + name + "/F", "bs=4096", "status=none"}, opt);
        ASSERT_EQ(w.status, 0) << w.err;
    }
    struct stat sa, sb;
    ASSERT_EQ(stat(path("a/F").c_str(), &sa), 0);
    ASSERT_EQ(stat(path("b/F").c_str(), &sb), 0);
    bool shared_number = sa.st_ino == sb.st_ino;
    std::vector<std::string> metas = meta_files();
    ASSERT_EQ(metas.size(), 2u);
    if (shared_number)
        printf("both files have inode %llu; meta files %s and %s\n",
               static_cast<unsigned long long>(sa.st_ino), metas[0].c_str(), metas[1].c_str());
    if (getxattr((home + "/" + metas[0]).c_str(), "user.varnostil.owner", nullptr, 0) <= 0)
        GTEST_SKIP() << "no user extended attributes in the metadata directory";

    // Both unmounted, and mounted again each through another loop device.
    dev_t before_a = device_of(path("a/F")), before_b = device_of(path("b/F"));
    unmount(path("a"));
    unmount(path("b"));
    why = mount_elsewhere(image_a, path("a"), loop_a);
    if (why.empty()) why = mount_elsewhere(image_b, path("b"), loop_b);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_NE(device_of(path("a/F")), before_a) << "the image came back under the same device";
    ASSERT_NE(device_of(path("b/F")), before_b);

    for (const char *name : {"a/F", "b/F"}) {
        SCOPED_TRACE(name);
        const std::string &content = name[0] == 'a' ? content_a : content_b;
        damage(name, 7 * bs + 300);
        // check sees the damage as damage, not as a file without metadata.
        auto c = varnostil({"check", path(name)}, in_work());
        EXPECT_EQ(c.status, 1) << c.out << c.err;
        EXPECT_NE(c.out.find("block 7 damaged, repairable"), std::string::npos) << c.out;
        auto r = under({"cat", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(harness::same_bytes(r.out, content)) << "damaged bytes were served";
        EXPECT_TRUE(harness::same_bytes(read_file(path(name)), content)) << "not repaired";
        auto again = varnostil({"check", path(name)}, in_work());
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(": intact"), std::string::npos) << again.out;
    }
    EXPECT_EQ(meta_files(), metas) << "a meta file was made anew";
    // The meta files now name the devices the files are on.
    for (const auto &name : metas) {
        char value[256];
        ssize_t n = getxattr((home + "/" + name).c_str(), "user.varnostil.owner", value,
                             sizeof value - 1);
        ASSERT_GT(n, 0);
        std::string stamped(value, static_cast<size_t>(n));
        unsigned long device = std::stoul(stamped.substr(0, stamped.find(':')), nullptr, 16);
        EXPECT_TRUE(device == device_of(path("a/F")) || device == device_of(path("b/F")))
            << name << " still names " << stamped;
    }
}

// A copy of a file system mounted beside it (a cloned disk, a block-level
// snapshot: the same UUID, inode numbers and birth times) is another file
// system: its files never take the original's meta files, and writes to either
// are never "repaired" back in the other.
TEST_F(remount_clone, a_clone_mounted_beside_its_original_keeps_its_own_metadata) {
    std::string image = root + "/vnid-orig.img", copy = root + "/vnid-copy.img";
    std::string why = make_image("ext4", image);
    if (!why.empty()) GTEST_SKIP() << "cannot make an ext4 image here: " << why;
    std::string loop = attach(image);
    if (loop.empty()) GTEST_SKIP() << "no loop devices here (not root?)";
    for (const char *dir : {"a", "b"}) ASSERT_EQ(mkdir(path(dir).c_str(), 0755), 0);
    why = mount_device(loop, path("a"));
    if (!why.empty()) GTEST_SKIP() << "cannot mount an ext4 image here: " << why;
    std::string content = harness::random_bytes(20 * bs, 41);
    harness::options opt = in_work();
    opt.input = content;
    ASSERT_EQ(under({"dd", "of=a/F", "bs=4096", "status=none"}, opt).status, 0);
    unmount(path("a"));
    ASSERT_EQ(plain({"cp", "--sparse=always", image, copy}).status, 0);
    ASSERT_TRUE(mount_device(loop, path("a")).empty());
    std::string clone_loop = attach(copy);
    ASSERT_FALSE(clone_loop.empty());
    why = mount_device(clone_loop, path("b"));
    if (!why.empty()) GTEST_SKIP() << "cannot mount the clone beside its original: " << why;
    std::vector<std::string> metas = meta_files();
    ASSERT_EQ(metas.size(), 1u);
    if (getxattr((home + "/" + metas[0]).c_str(), "user.varnostil.owner", nullptr, 0) <= 0)
        GTEST_SKIP() << "no user extended attributes in the metadata directory";

    // The original changes block 2 under the library; the clone keeps its
    // bytes, through the library too, and each keeps a meta file of its own.
    std::string block = harness::random_bytes(bs, 42);
    opt.input = block;
    ASSERT_EQ(under({"dd", "of=a/F", "bs=4096", "seek=2", "conv=notrunc", "status=none"}, opt)
                  .status,
              0);
    auto r = under({"cat", "b/F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content)) << "the clone was given the original's write";
    EXPECT_TRUE(harness::same_bytes(read_file(path("b/F")), content));
    EXPECT_EQ(meta_files().size(), 2u);
    std::string changed = content;
    changed.replace(2 * bs, bs, block);
    // Damage to either is repaired from its own metadata.
    damage("a/F", 5 * bs);
    damage("b/F", 9 * bs);
    EXPECT_TRUE(harness::same_bytes(under({"cat", "a/F"}).out, changed));
    EXPECT_TRUE(harness::same_bytes(under({"cat", "b/F"}).out, content));
    EXPECT_TRUE(harness::same_bytes(read_file(path("a/F")), changed));
    EXPECT_TRUE(harness::same_bytes(read_file(path("b/F")), content));
}

// A second meta file under the name earlier builds gave it, the inode's name
// and the device number ("NAME-DEVICE"), found by its stamp once the disk is
// back under another device number, as the file's other names are.
TEST_P(remount, a_second_meta_file_named_by_its_old_device_is_found_after_a_remount) {
    two_images images;
    std::string why = mount_two_images(GetParam(), &images);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string &image_b = images.image[1], &loop_b = images.loop[1];
    std::string content_b = harness::random_bytes(40 * bs + 100, 34);
    for (const char *name : {"a/F", "b/F"}) {
        harness::options opt = in_work();
        opt.input = name[0] == 'a' ? harness::random_bytes(8 * bs, 33) : content_b;
        auto w = under({"dd", std::string("of=") + name, "bs=4096", "status=none"}, opt);
        ASSERT_EQ(w.status, 0) << w.err;
    }
    struct stat sa, sb;
    ASSERT_EQ(stat(path("a/F").c_str(), &sa), 0);
    ASSERT_EQ(stat(path("b/F").c_str(), &sb), 0);
    if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two file systems gave different inode numbers";
    std::vector<std::string> metas = meta_files();
    ASSERT_EQ(metas.size(), 2u);
    if (getxattr((home + "/" + metas[0]).c_str(), "user.varnostil.owner", nullptr, 0) <= 0)
        GTEST_SKIP() << "no user extended attributes in the metadata directory";
    // b's meta file, under the name an earlier build gave it.
    std::string second = metas[0].size() > 16 ? metas[0] : metas[1];
    char device_name[64];
    snprintf(device_name, sizeof device_name, "%.16s-%016lx", second.c_str(),
             static_cast<unsigned long>(sb.st_dev));
    ASSERT_EQ(rename((home + "/" + second).c_str(), (home + "/" + device_name).c_str()), 0);
    metas = meta_files();
    auto r = under({"cat", "b/F"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(meta_files(), metas) << "not found under its device's name before the remount";

    dev_t before_b = device_of(path("b/F"));
    unmount(path("b"));
    why = mount_elsewhere(image_b, path("b"), loop_b);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_NE(device_of(path("b/F")), before_b) << "the image came back under the same device";
    damage("b/F", 9 * bs + 5);
    auto c = varnostil({"check", path("b/F")}, in_work());
    EXPECT_EQ(c.status, 1) << c.out << c.err;
    EXPECT_NE(c.out.find("block 9 damaged, repairable"), std::string::npos) << c.out;
    r = under({"cat", "b/F"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::same_bytes(r.out, content_b)) << "damaged bytes were served";
    EXPECT_TRUE(harness::same_bytes(read_file(path("b/F")), content_b)) << "not repaired";
    EXPECT_EQ(meta_files(), metas) << "a meta file was made anew";
}

INSTANTIATE_TEST_SUITE_P(file_systems, remount, ::testing::Values("ext4", "xfs"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace command_test
