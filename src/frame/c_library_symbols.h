// Finding the C library's own functions by name, without the dynamic
// loader's dlopen: the start-up may run inside a host's allocator (an
// allocator's mmap reaching the full library before its constructor ran), so
// it must neither allocate nor take a lock an allocator may be waiting on.
#pragma once

namespace varnostil {

// The C library's default definition of name, read from its dynamic symbol
// table as the loader mapped it; nullptr when it has none that can be taken
// this way (an indirect function, an unfamiliar layout: then the caller asks
// the dynamic loader). Allocates nothing; async-signal-safe but for the one
// read-lock of the loaded-object list that dl_iterate_phdr takes.
void *c_library_symbol(const char *name);

} // namespace varnostil
