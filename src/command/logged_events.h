// The library's event logs in the metadata directory (".events.<uid>" and the
// ".1" before it; see frame/event_log.h), read back: every log there that
// this user may read (root: everyone's), oldest event first.
#pragma once

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varnostil::command {

struct logged_event {
    std::string time;    // as the log has it: "2026-12-31T20:45:01.123Z"
    double seconds = 0;  // the same, since the epoch
    std::string kind;    // "repaired", "refused", "beyond-repair"
    pid_t pid = 0;
    std::string program;
    int64_t block = -1;  // -1: the whole file
    std::string file;
    uid_t uid = 0;       // whose log it is
};

// The events of every readable log in home, in time order; lines that are
// not an event's (a log cut by a full disk) are left out.
std::vector<logged_event> read_events(const std::string &home);

// One line of a log, or false.
bool parse_event_line(const std::string &line, logged_event *out);

// --since: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" or with a "T" (local time;
// UTC with a trailing "Z"), "@SECONDS", or "N" followed by m, h, d or w (so
// long ago). Throws command_error.
double parse_since(const std::string &text);

// "2026-12-31 21:45:01" in local time.
std::string local_time_text(double seconds);

std::string describe_event(const logged_event &e);
nlohmann::json event_json(const logged_event &e);

} // namespace varnostil::command
