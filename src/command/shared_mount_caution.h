// A metadata directory on a file system that several clients share is safe
// only where each client sees the others' changes at its next open. GlusterFS
// does not by default: its client-side caches and its FUSE mount's timeouts
// serve a client its own old view of a meta file or a block another client
// replaced, and a check then "repairs" the other client's write back. The
// settings cannot be seen by the library at run time; the command reads them
// from the mount's own description (the ".meta" directory a GlusterFS mount
// shows at its root: the translators of its active graph, and the command
// line of its client) and says so in one line.
#pragma once

#include <string>
#include <vector>

namespace varnostil::command {

// The line to print for a metadata directory at home (ending in a newline),
// or "" where it is not on a GlusterFS mount, or that mount's caches are off.
std::string shared_mount_caution(const std::string &home);

// Its parts, for tests: the caches that are on, given the translator types
// of the active graph ("performance/quick-read", ...) and the client's
// command line (the mount's settings left at their caching defaults).
std::string caches_on(const std::vector<std::string> &translator_types, const std::string &cmdline);

} // namespace varnostil::command
