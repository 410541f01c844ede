// Word of every repair and refusal. Each event is one line appended to the
// event log of the process's user in the metadata directory, ".events.<uid>"
// (kept to event_log_limit bytes: the full log is renamed ".events.<uid>.1",
// replacing the one before, and a new one begun), and, when VARNOSTIL_SYSLOG
// is set at start-up, a message at LOG_WARNING to the system log (a datagram
// to /dev/log, made here: syslog(3) may allocate).
//
// A line: "TIME KIND pid=PID program=NAME block=B file=PATH", TIME in UTC
// with milliseconds ("2026-12-31T20:45:01.123Z"), KIND one of "repaired",
// "refused", "beyond-repair", B "-" when the event is the whole file's, PATH
// absolute where the kernel knows it, with bytes below 0x21, 0x7f and
// backslash written as \xHH. The log is the user's own (mode 0600, opened
// without following a link, used only when its owner is the user and it has
// one name), so no one else can read which files were damaged or make these
// writes land anywhere else.
//
// Everything here runs under the library lock, allocates nothing through the
// host's allocator (the line is built in the scratch area), takes no lock and
// makes only system calls through the real-call table: it is safe where the
// calls that report events are (signal handlers among them). A failure to
// write is not reported: an event is word of the library's work, never a
// reason to fail the host's call.
#pragma once

#include <cstdint>

namespace varnostil {

class open_file;

enum class event_kind { repaired, refused, beyond_repair };

constexpr uint64_t event_log_limit = 1 << 20;

// At start-up, after the metadata directory is known: whether events also go
// to the system log, and the program's name (a host may write over its
// argv[0] later, when it sets its process title).
void take_event_settings();

// Records one event of the file of record; block is -1 for the whole file.
// The same event as this process's last one (same file, block and kind) is
// not recorded again: a program that retries a refused read says nothing new.
void note_event(const open_file *record, int64_t block, event_kind kind);

} // namespace varnostil
