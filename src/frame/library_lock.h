// One process-wide lock serializes the library's state (the open-file table
// and every record). It is held across fork, so the child starts with it free.
#pragma once

namespace varnostil {

void lock_library();
void unlock_library();

// Whether this thread is inside the library now (between the start and the
// end of an interposed call's locked work). A call that arrives while it is,
// from a signal handler that interrupted that work, must not wait for the
// lock its own thread holds: it passes straight through. Async-signal-safe.
bool inside_library();

// Work that a call passed through that way leaves for the library: fn runs
// under the lock at the start of the next locked work once note_deferred_work
// was called (from a handler: async-signal-safe).
void set_deferred_work(void (*fn)());
void note_deferred_work();
void run_deferred_work();
// Whether such work waits: what it will take in may be the reason a block
// differs, so nothing is rebuilt meanwhile.
bool deferred_work_pending();

// Counts the forks this process descends through: it changes in a child, so
// state that belongs to the parent can be told apart without a system call.
unsigned fork_generation();

// Work for a child right after fork (async-signal-safe work only): what the
// parent holds through descriptors the child inherits and must let go.
void set_child_fork_work(void (*fn)());

// Registers the fork handlers; part of start-up.
void install_fork_handlers();

} // namespace varnostil
