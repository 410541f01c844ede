#include "home/home_names.h"

#include <cstdlib>
#include <cstring>

namespace varnostil {

namespace {

constexpr size_t inode_digits = 16;

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A run of decimal digits ending at end (exclusive) of at least one digit, as
// a pid; 0 when it is not one.
pid_t pid_of(const char *begin, const char *end) {
    if (begin == end || end - begin > 10) return 0;
    long value = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
    }
    return value > 0 && value <= 0x7fffffff ? static_cast<pid_t>(value) : 0;
}

} // namespace

home_name classify_home_name(const char *name) {
    home_name out;
    // ".lock" (earlier builds) and ".lock.<uid>", one per file owner.
    if (strcmp(name, ".lock") == 0 ||
        (strncmp(name, ".lock.", 6) == 0 && name[6] >= '0' && name[6] <= '9' &&
         strspn(name + 6, "0123456789") == strlen(name + 6))) {
        out.kind = home_name_kind::lock;
        return out;
    }
    // ".events.<uid>" and ".events.<uid>.1", one log per user.
    if (strncmp(name, ".events.", 8) == 0) {
        const char *uid = name + 8;
        size_t digits = strspn(uid, "0123456789");
        if (digits > 0 && digits <= 10 && (uid[digits] == '\0' || strcmp(uid + digits, ".1") == 0))
            out.kind = home_name_kind::events;
        return out;
    }
    size_t length = strlen(name);
    if (length < inode_digits) return out;
    for (size_t i = 0; i < inode_digits; ++i)
        if (!hex_digit(name[i])) return out;
    char digits[inode_digits + 1];
    memcpy(digits, name, inode_digits);
    digits[inode_digits] = '\0';
    ino_t inode = static_cast<ino_t>(strtoull(digits, nullptr, 16));
    const char *rest = name + inode_digits;
    // "-<device>" after the inode number: the meta name of a second file
    // system's file of the same inode number.
    if (rest[0] == '-' && strlen(rest + 1) >= inode_digits) {
        bool device = true;
        for (size_t i = 1; i <= inode_digits; ++i)
            device = device && hex_digit(rest[i]);
        if (device) rest += 1 + inode_digits;
    }
    size_t meta_length = static_cast<size_t>(rest - name);
    if (*rest == '\0') {
        out = {home_name_kind::meta, inode, 0, meta_length};
        return out;
    }
    if (strcmp(rest, ".intent") == 0) {
        out = {home_name_kind::intent, inode, 0, meta_length};
        return out;
    }
    if (strcmp(rest, ".displaced") == 0) {
        out = {home_name_kind::displaced, inode, 0, meta_length};
        return out;
    }
    // ".<pid>.tmp" or ".intent.<pid>.tmp", and with ".<n>" before ".tmp" where
    // another user's entry held the first name.
    size_t rest_length = strlen(rest);
    if (rest_length < 6 || strcmp(rest + rest_length - 4, ".tmp") != 0 || rest[0] != '.')
        return out;
    const char *digits_begin = rest + 1;
    const char *digits_end = rest + rest_length - 4;
    // ".intent.tmp" has no pid: the run of digits would end before it begins.
    if (strncmp(digits_begin, "intent.", 7) == 0) digits_begin += 7;
    if (digits_begin >= digits_end) return out;
    const char *dot =
        static_cast<const char *>(memchr(digits_begin, '.', digits_end - digits_begin));
    if (dot != nullptr) {
        if (pid_of(dot + 1, digits_end) == 0) return out;
        digits_end = dot;
    }
    pid_t pid = pid_of(digits_begin, digits_end);
    if (pid == 0) return out;
    out = {home_name_kind::temporary, inode, pid, meta_length};
    return out;
}

} // namespace varnostil
