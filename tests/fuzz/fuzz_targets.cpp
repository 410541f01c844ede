#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "home/home_names.h"
#include "home/meta_file.h"
#include "home/meta_lock.h"
#include "home/write_intent.h"
#include "frame/open_file.h"
#include "frame/real_calls.h"
#include "frame/real_calls_direct.h"

namespace fuzz {

namespace {

using namespace varnostil;

// A scratch directory with a metadata directory and one protected file of
// three blocks and a partial one, and its record, made once per process.
struct fixture {
    std::string dir, home, file;
    int fd = -1;
    open_file *record = nullptr;

    fixture() {
        use_libc_calls_directly();
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/varnostil-fuzz-XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (made == nullptr) abort();
        dir = made;
        home = dir + "/meta";
        file = dir + "/f";
        mkdir(home.c_str(), 0700);
        home_dir = strdup(home.c_str());
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::string content(3 * block_size + 100, 'v');
        if (fd < 0 ||
            ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            abort();
        record = new_open_file(file.c_str());
        update_open_file(record, fd);
        resize_open_file(record, record->blocks());
    }
    ~fixture() {
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    void put(const std::string &path, const uint8_t *data, size_t size) {
        ::unlink(path.c_str());
        // The unlink and O_EXCL give each input a new inode, so no owner attribute set for an
        // earlier input stays on it.
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (out < 0) abort();
        if (size > 0 && ::write(out, data, size) != static_cast<ssize_t>(size)) abort();
        ::close(out);
    }
};

// Built on first use and destroyed at normal exit, which removes the directory; an abort leaves it
// behind.
fixture &the_fixture() {
    static fixture f;
    return f;
}

} // namespace

int intent_reader(const uint8_t *data, size_t size) {
    fixture &f = the_fixture();
    std::string intent_path = std::string(f.record->meta_path) + ".intent";
    f.put(intent_path, data, size);
    intent current;
    current.read(f.record);
    // The blocks named at each end of every entry, one past them, and the
    // extremes.
    int64_t asked[] = {
        0, 1, 63, 64, std::numeric_limits<int64_t>::max(), -1, std::numeric_limits<int64_t>::min()};
    for (int64_t b : asked) {
        current.names(b);
        current.names_for_others(b);
    }
    // Entries are 32 bytes, with the first block at offset 16 and the last at 24; entry 2 has them
    // at bytes 80 and 88. At most 64 entries are walked, and a cut-off one at the end is skipped.
    for (size_t at = 0; at + 32 <= size && at < 64 * 32; at += 32) {
        int64_t first, last;
        memcpy(&first, data + at + 16, 8);
        memcpy(&last, data + at + 24, 8);
        for (int64_t b : {first, last}) {
            current.names(b);
            current.names_for_others(b);
            // Stepping past either extreme would be signed overflow in this harness, which UBSan
            // would report as if the reader had failed.
            if (b > std::numeric_limits<int64_t>::min()) current.names(b - 1);
            if (b < std::numeric_limits<int64_t>::max()) current.names(b + 1);
        }
    }
    current.has_others();
    current.has_live_others();
    {
        meta_lock lock(f.record->uid, f.record->inode, true);
        forget_entries(f.record, current, lock);
    }
    ::unlink(intent_path.c_str());
    return 0;
}

int meta_loader(const uint8_t *data, size_t size) {
    fixture &f = the_fixture();
    if (size == 0) return 0;
    size_t attribute = data[0] == 255 ? 0 : data[0];
    bool has_attribute = data[0] != 255;
    // Too short for the attribute it announces. With 10 bytes and a first byte of 3, the attribute
    // is bytes 1 to 3 and the meta file the 6 bytes from 4.
    if (1 + attribute > size) return 0;
    const uint8_t *meta = data + 1 + attribute;
    size_t meta_size = size - 1 - attribute;
    f.put(f.record->meta_path, meta, meta_size);
    if (has_attribute)
        setxattr(f.record->meta_path, "user.varnostil.owner", data + 1, attribute, 0);
    f.record->reset();
    load_meta(f.record);
    {
        stored_meta disk(f.record);
        unsigned char slots[16 * 8];
        // The start, the middle, the last slot and one past the end. With no slots the third value
        // is -1 and is skipped.
        for (int64_t first : {int64_t{0}, int64_t{3}, disk.slots() - 1, disk.slots()})
            if (first >= 0) disk.read_slots(first, 8, slots);
    }
    meta_changed(f.record);
    ::unlink(f.record->meta_path);
    return 0;
}

int home_name_classifier(const uint8_t *data, size_t size) {
    const uint8_t *zero =
        size > 0 ? static_cast<const uint8_t *>(memchr(data, 0, size)) : nullptr;
    size_t length = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    // Exactly the name and its terminator, so that a read past either end
    // is the sanitizer's to see.
    char *name = static_cast<char *>(malloc(length + 1));
    if (name == nullptr) abort();
    if (length > 0) memcpy(name, data, length);
    name[length] = '\0';
    home_name got = classify_home_name(name);
    bool named = got.kind != home_name_kind::other && got.kind != home_name_kind::lock &&
                 got.kind != home_name_kind::events;
    if (named) {
        // A name made of an inode number starts with its 16 hexadecimal
        // digits, and the meta name it is made of is a part of it.
        if (got.meta_length < 16 || got.meta_length > length) abort();
        for (size_t i = 0; i < 16; ++i)
            if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
                abort();
    } else if (got.inode != 0 || got.meta_length != 0) {
        abort();
    }
    if ((got.kind == home_name_kind::temporary) != (got.pid > 0)) abort();
    if (got.kind == home_name_kind::lock && strncmp(name, ".lock", 5) != 0) abort();
    if (got.kind == home_name_kind::events && strncmp(name, ".events.", 8) != 0) abort();
    free(name);
    return 0;
}

} // namespace fuzz
