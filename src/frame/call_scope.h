// The frame of one interposed call: the library lock is held from the start
// of the call to its end (or until released), and the host's errno is kept,
// so the library's own work never shows in it. The real call made for the
// host runs with the host's errno, and the errno it leaves is the call's.
#pragma once

#include <cerrno>

#include "frame/descriptor_room.h"
#include "frame/library_lock.h"

namespace varnostil {

class call_scope {
  public:
    call_scope() : errno_(errno) {
        lock_library();
        refill_reserve();
        run_deferred_work();
    }
    ~call_scope() {
        // Descriptors the call's work took from the reserve go back to it
        // before the host can take their numbers.
        if (locked_) refill_reserve();
        release();
        errno = errno_;
    }
    call_scope(const call_scope &) = delete;
    call_scope &operator=(const call_scope &) = delete;

    // Lets the lock go before a call that may block (a pipe, a terminal) and
    // touches nothing of the library's state.
    void release() {
        if (locked_) unlock_library();
        locked_ = false;
    }

    // Makes the host's call: call() runs with the host's errno, and the errno
    // it leaves is what the host sees when the interposed call returns.
    template <typename Call> auto pass(Call call) {
        errno = errno_;
        auto result = call();
        errno_ = errno;
        return result;
    }

    // The interposed call fails with error: -1 for the host.
    int fail(int error) {
        errno_ = error;
        return -1;
    }

  private:
    int errno_;
    bool locked_ = true;
};

} // namespace varnostil
