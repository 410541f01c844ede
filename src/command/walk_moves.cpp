#include "command/walk_moves.h"

#include <cstdint>
#include <sys/stat.h>

namespace varnostil::command {

namespace {

constexpr int64_t second = 1000000000;

int64_t nanoseconds(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * second + t.tv_nsec;
}

// How coarse a file system's timestamps are, as far as one stamp shows: the
// largest power of ten that divides its nanoseconds (a whole second counts as
// two: FAT keeps even seconds). A stamp of a fine file system that happens to
// end in zeros only makes the answer more careful.
int64_t granularity_shown(const struct timespec &t) {
    if (t.tv_nsec == 0) return 2 * second;
    int64_t g = 1;
    while (g < second && t.tv_nsec % (g * 10) == 0)
        g *= 10;
    return g;
}

} // namespace

bool may_have_changed(const struct timespec &listed, const struct timespec &changed_then,
                      const struct timespec &changed_now) {
    if (changed_then.tv_sec != changed_now.tv_sec || changed_then.tv_nsec != changed_now.tv_nsec)
        return true;
    // A change after the moment listed is stamped no earlier than it (the
    // kernel stamps from the coarse clock, or from a finer one that is never
    // behind it), less what the file system's granularity cuts off.
    return nanoseconds(changed_now) > nanoseconds(listed) - granularity_shown(changed_now);
}

void notice_moves(walk_result &walk) {
    for (const listed_directory &d : walk.listed) {
        struct stat now;
        bool changed = lstat(d.path.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) ||
                       now.st_dev != d.device || now.st_ino != d.inode ||
                       may_have_changed(d.listed, d.changed, now.st_ctim);
        if (!changed) continue;
        walk.errors.push_back(
            {d.path, "changed while it was walked (what moved into it then was not seen)"});
        walk.incomplete_devices.insert(d.device);
    }
    walk.listed.clear();
    walk.listed.shrink_to_fit();
}

} // namespace varnostil::command
