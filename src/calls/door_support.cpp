#include "calls/door_support.h"

#include "blocks/meta_file.h"
#include "frame/real_calls.h"
#include "frame/fatal.h"
#include "frame/start.h"

namespace varnostil {

bool door_bypass() {
    ensure_started();
    return fatal_in_progress();
}

void forget_unaccounted(int fd, const struct stat &st) {
    if (S_ISREG(st.st_mode)) delete_meta_for({st.st_dev, st.st_ino, birth_of(fd)});
}

} // namespace varnostil
