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

} // namespace varnostil
