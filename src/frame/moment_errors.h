// Errors of the moment: a call that failed with one of them asked its
// question and got no answer (no descriptor, memory or buffer to be had, the
// device failing, an interrupted or busy call). Nothing may be concluded from
// it about what was asked: a status not had is no status.
#pragma once

#include <cerrno>

namespace varnostil {

inline bool error_of_the_moment(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ||
           error == EINTR || error == EAGAIN || error == ENOBUFS;
}

} // namespace varnostil
