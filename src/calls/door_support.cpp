#include "calls/door_support.h"

#include <cerrno>

#include "home/home.h"
#include "calls/handler_writes.h"
#include "frame/fatal.h"
#include "frame/library_lock.h"
#include "frame/real_calls.h"
#include "frame/start.h"

namespace varnostil {

bool door_bypass() {
    ensure_started();
    return fatal_in_progress() || inside_library();
}

void note_bypassed_write(int fd, ssize_t written, off_t position) {
    if (!inside_library() || written <= 0) return;
    // The system calls made while noting may change errno, which must reach the door's caller as
    // it was.
    int e = errno;
    note_handler_write_at(fd, position, written);
    errno = e;
}

void forget_unaccounted(int fd, const struct stat &st) {
    if (S_ISREG(st.st_mode)) delete_meta_for(identity_of_stat(fd, st));
}

} // namespace varnostil
