// Loading and unloading: fs_init fills the real-call table and takes the
// metadata directory from the environment; fs_fini closes the C library handle.
#pragma once

namespace varnostil {

// The load-time constructor. Runs the start-up once; later calls return at once.
void fs_init();

// The unload-time destructor.
void fs_fini();

// Every interposed call starts here: a call that arrives before the loader ran
// fs_init (from another library's constructor) runs the start-up first, so the
// real-call table is never used empty.
void ensure_started();

// The C library's own function of that name (nullptr when it has none).
void *c_library_function(const char *name);

// Whether this thread is running the start-up now: a call it makes that
// reaches the library (only ever through the last-resort dlopen, which may
// map memory) finds the real-call table unfilled and goes to the kernel.
bool starting_on_this_thread();

} // namespace varnostil
