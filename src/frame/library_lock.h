// One process-wide lock serializes the library's state (the open-file table
// and every record). It is held across fork, so the child starts with it free.
#pragma once

namespace varnostil {

void lock_library();
void unlock_library();

// Counts the forks this process descends through: it changes in a child, so
// state that belongs to the parent can be told apart without a system call.
unsigned fork_generation();

// Registers the fork handlers; part of start-up.
void install_fork_handlers();

// Holds the lock for one scope.
class library_guard {
  public:
    library_guard() { lock_library(); }
    ~library_guard() { unlock_library(); }
    library_guard(const library_guard &) = delete;
    library_guard &operator=(const library_guard &) = delete;
};

} // namespace varnostil
