/*
 * Reads the library's event logs in a metadata directory back into records, and turns records into
 * text or JSON. read_events picks the logs by file name, takes each in whole through read_log, and
 * hands its lines one by one to parse_event_line; the merged list is then sorted by time.
 * parse_since turns a user's starting point into seconds since the epoch, the unit of
 * logged_event::seconds, so the two compare directly. Lines that do not parse are dropped without
 * a message.
 */
#include "command/logged_events.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"
#include "command/quoted_names.h"

namespace varnostil::command {

namespace {

// \xHH back to its byte.
std::string unescaped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape is taken only when all four characters are there; anything else is copied as
        // it stands. Decoded bytes are not looked at again: \x5cx41 becomes the four characters
        // \x41, not A.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(s[i + 2]) &&
            isxdigit(s[i + 3])) {
            out += static_cast<char>(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Takes the rest of word as the value when word begins with key; "pid=42" with "pid=" gives "42".
// The value may be empty.
bool field(const std::string &word, const char *key, std::string *value) {
    size_t n = strlen(key);
    if (word.compare(0, n, key) != 0) return false;
    *value = word.substr(n);
    return true;
}

// The seconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmmZ".
bool utc_seconds(const std::string &text, double *out) {
    struct tm tm{};
    int milliseconds = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &milliseconds) != 7)
        return false;
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
    // then reads the fields as UTC, whatever the local time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *out = static_cast<double>(timegm(&tm)) + milliseconds / 1000.0;
    return true;
}

// The content of a log, read without following a link and only when it is a
// regular file.
bool read_log(const std::string &path, std::string *content) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The checks use
    // fstat on the open descriptor, so they hold for the very file that is read; one over 64 MiB
    // is passed over.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
        close(fd);
        return false;
    }
    content->clear();
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content->append(buffer, static_cast<size_t>(n));
    close(fd);
    return true;
}

} // namespace

bool parse_event_line(const std::string &line, logged_event *out) {
    // TIME KIND pid=P program=N block=B file=PATH: six words, since every
    // field is escaped.
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        size_t space = line.find(' ', at);
        // The last word has no space after it: npos as the length takes all that is left. Two
        // spaces in a row give an empty word, which makes the count wrong and the line refused.
        words.push_back(line.substr(at, space == std::string::npos ? space : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (words.size() != 6) return false;
    // Filled in a local, so that *out stays untouched when the line is refused.
    logged_event e;
    e.time = words[0];
    e.kind = words[1];
    if (!utc_seconds(e.time, &e.seconds)) return false;
    if (e.kind != "repaired" && e.kind != "refused" && e.kind != "beyond-repair") return false;
    std::string pid, block;
    if (!field(words[2], "pid=", &pid) || !field(words[3], "program=", &e.program) ||
        !field(words[4], "block=", &block) || !field(words[5], "file=", &e.file))
        return false;
    e.pid = static_cast<pid_t>(atol(pid.c_str()));
    e.block = block == "-" ? -1 : atoll(block.c_str());
    // Decoded only after the split, so that a space inside a name cannot break it into two words.
    e.program = unescaped(e.program);
    e.file = unescaped(e.file);
    *out = e;
    return true;
}

std::vector<logged_event> read_events(const std::string &home) {
    std::vector<logged_event> events;
    DIR *dir = opendir(home.c_str());
    if (dir == nullptr) return events;
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir))
        if (classify_home_name(d->d_name).kind == home_name_kind::events)
            names.emplace_back(d->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        std::string content;
        if (!read_log(home + "/" + name, &content)) continue;
        // The user id follows the eight characters of ".events."; strtoul stops at the next dot,
        // so ".events.1000" and ".events.1000.1" both give 1000. The lines themselves carry no
        // user id.
        uid_t uid = static_cast<uid_t>(strtoul(name.c_str() + 8, nullptr, 10));
        size_t at = 0, next;
        // Only text ended by a newline counts as a line; an unfinished last one is left out.
        while ((next = content.find('\n', at)) != std::string::npos) {
            logged_event e;
            if (parse_event_line(content.substr(at, next - at), &e)) {
                e.uid = uid;
                events.push_back(e);
            }
            at = next + 1;
        }
    }
    // Stable, so that events of the same millisecond in one log keep the order they were written
    // in.
    std::stable_sort(events.begin(), events.end(),
                     [](const logged_event &a, const logged_event &b) {
                         return a.seconds < b.seconds;
                     });
    return events;
}

double parse_since(const std::string &text) {
    auto bad = [&]() {
        return command_error("--since " + text +
                             ": give a date (2026-12-01, \"2026-12-01 08:00\"), @SECONDS, or "
                             "an age (30m, 12h, 7d, 2w)");
    };
    if (text.empty()) throw bad();
    if (text[0] == '@') {
        char *end = nullptr;
        double v = strtod(text.c_str() + 1, &end);
        if (end == text.c_str() + 1 || *end != '\0') throw bad();
        return v;
    }
    char unit = text.back();
    if (strchr("mhdw", unit) != nullptr && text.size() > 1) {
        char *end = nullptr;
        double v = strtod(text.c_str(), &end);
        // The number must reach right up to the unit letter: "12h" gives 12 * 3600, so 43200
        // seconds before now. A date ends in a digit or Z and never comes here.
        if (end != text.c_str() + text.size() - 1 || v < 0) throw bad();
        double scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
        return static_cast<double>(time(nullptr)) - v * scale;
    }
    std::string t = text;
    bool utc = !t.empty() && t.back() == 'Z';
    if (utc) t.pop_back();
    std::replace(t.begin(), t.end(), 'T', ' ');
    struct tm tm{};
    const char *end = nullptr;
    for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
        // Cleared for each format, since a failed strptime may have filled some fields. A format
        // counts only when it uses up the whole text; with the date alone the time stays 00:00:00.
        tm = {};
        end = strptime(t.c_str(), format, &tm);
        if (end != nullptr && *end == '\0') break;
        end = nullptr;
    }
    if (end == nullptr) throw bad();
    // Lets mktime work out whether summer time held on that date.
    tm.tm_isdst = -1;
    return static_cast<double>(utc ? timegm(&tm) : mktime(&tm));
}

std::string local_time_text(double seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&t, &tm);
    char out[64];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

std::string describe_event(const logged_event &e) {
    std::string what = e.kind == "repaired"  ? "repaired"
                       : e.kind == "refused" ? "read refused"
                                             : "damaged beyond repair";
    // Names as any user's log gives them, quoted where they could forge a
    // line or reach the terminal.
    std::string text = local_time_text(e.seconds) + "  " + shown_name(e.file) + ": ";
    // A negative block means the whole file, so no block is named.
    if (e.block >= 0) text += "block " + std::to_string(e.block) + " ";
    text += what + " (" + shown_name(e.program) + ", pid " + std::to_string(e.pid) + ")";
    return text;
}

nlohmann::json event_json(const logged_event &e) {
    nlohmann::json j;
    j["time"] = e.time;
    j["kind"] = e.kind;
    put_name(j, "file", e.file);
    j["block"] = e.block >= 0 ? nlohmann::json(e.block) : nlohmann::json(nullptr);
    put_name(j, "program", e.program);
    j["pid"] = e.pid;
    j["uid"] = e.uid;
    return j;
}

} // namespace varnostil::command
