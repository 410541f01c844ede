/*
 * Turns a file_result into a line of text, a JSON object or an exit status. describe and to_json
 * both go by the verdict in what and add block numbers or an error where it calls for them;
 * to_json takes its verdict from outcome_name, so those strings are part of the JSON format. No
 * state is kept between calls. Only report_walk_errors prints; the other functions return what
 * they make to the caller.
 */
#include "command/file_report.h"

#include <cstdio>
#include <cstring>

#include "command/exit_codes.h"
#include "command/quoted_names.h"

namespace varnostil::command {

namespace {

// Goes by the full count, not by the length of the list: with differing 20 and listed_count 16 the
// text holds sixteen numbers and then " and 4 more".
std::string block_list(const file_result &r) {
    std::string out = r.differing == 1 ? "block " : "blocks ";
    for (int i = 0; i < r.listed_count; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(r.listed[i]);
    }
    if (r.differing > r.listed_count)
        out += " and " + std::to_string(r.differing - r.listed_count) + " more";
    return out;
}

} // namespace

// Protect and accept share the outcome protected_now, so kind is needed to tell them apart. A
// value without a case here ends at the last return, as "error".
const char *outcome_name(outcome what, job_kind kind) {
    switch (what) {
    case outcome::intact:
        return "intact";
    case outcome::repairable:
        return "repairable";
    case outcome::repaired:
        return "repaired";
    case outcome::damaged:
        return "damaged";
    case outcome::no_metadata:
        return "no-metadata";
    case outcome::foreign_metadata:
        return "foreign-metadata";
    case outcome::stale_metadata:
        return "stale-metadata";
    case outcome::busy:
        return "busy";
    case outcome::unreadable:
        return "unreadable";
    case outcome::protected_now:
        return kind == job_kind::accept ? "accepted" : "protected";
    case outcome::kept:
        return "already-protected";
    case outcome::skipped:
        return "not-protected";
    case outcome::too_large:
        return "too-large";
    case outcome::failed:
        return "error";
    }
    return "error";
}

std::string describe(const std::string &path, const file_result &r, job_kind kind) {
    std::string text = shown_name(path) + ": ";
    switch (r.what) {
    case outcome::intact:
        text += "intact";
        if (r.pending > 0)
            text += " (" + std::to_string(r.pending) +
                    " blocks of a write whose process ended before storing; the next open takes "
                    "them as written)";
        break;
    case outcome::repairable:
        text += block_list(r) + " damaged, repairable";
        break;
    case outcome::repaired:
        text += block_list(r) + " repaired";
        break;
    case outcome::damaged:
        text += "damaged beyond repair (" + block_list(r) + ")";
        break;
    case outcome::no_metadata:
        text += "no metadata";
        break;
    case outcome::foreign_metadata:
        text += "metadata of another file (the next open makes new metadata)";
        break;
    case outcome::stale_metadata:
        text += "metadata of another length (the file's allocation changed; the next open makes "
                "new metadata)";
        break;
    case outcome::busy:
        text += "busy (a process is writing it)";
        break;
    case outcome::unreadable:
        text += "cannot be read to its end";
        break;
    case outcome::protected_now:
        text += kind == job_kind::accept ? "accepted as it is now" : "protected";
        break;
    case outcome::kept:
        text += "already protected";
        break;
    case outcome::skipped:
        text += "not a file the library protects (pseudo file system or metadata directory)";
        break;
    case outcome::too_large:
        text += "too large to protect (more than 2^27 blocks or 512-byte units): left alone";
        break;
    case outcome::failed:
        // An error of 0 carries no errno, and strerror(0) would read like a success.
        text += r.error != 0 ? strerror(r.error) : "failed (see the error above)";
        break;
    }
    return text;
}

// damaged_blocks is the full count and can exceed the length of blocks, as with 20 found and 16
// listed.
nlohmann::json to_json(const std::string &path, const file_result &r, job_kind kind) {
    nlohmann::json j;
    put_name(j, "path", path);
    j["verdict"] = outcome_name(r.what, kind);
    j["size"] = r.size;
    if (r.what == outcome::repairable || r.what == outcome::repaired ||
        r.what == outcome::damaged) {
        nlohmann::json blocks = nlohmann::json::array();
        for (int i = 0; i < r.listed_count; ++i)
            blocks.push_back(r.listed[i]);
        j["blocks"] = blocks;
        j["damaged_blocks"] = r.differing;
    }
    // Given with any verdict, while describe tells of pending blocks only for an intact file.
    if (r.pending > 0) j["pending_blocks"] = r.pending;
    if (r.what == outcome::failed)
        j["error"] = r.error != 0 ? strerror(r.error) : "failed (see the error above)";
    return j;
}

std::string json_line(const nlohmann::json &j) {
    // The indent of -1 keeps the object on one line, and line breaks within strings are escaped,
    // so a reader can take the output line by line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_walk_errors(const walk_result &walk, bool json) {
    for (const walk_error &e : walk.errors) {
        fprintf(stderr, "varnostil: %s: %s\n", shown_name(e.path).c_str(), e.why.c_str());
        if (!json) continue;
        nlohmann::json j;
        put_name(j, "path", e.path);
        j["verdict"] = "not-seen";
        j["error"] = e.why;
        printf("%s\n", json_line(j).c_str());
    }
    // Lines left in the stdio buffer would be copied into a process forked later and could come
    // out twice.
    fflush(stdout);
}

// Repaired shares the status of repairable, so a run that mended damage does not look like one
// that found none. The default takes in verdicts such as busy, no_metadata and too_large; a new
// outcome that means trouble needs its own case, or it counts as intact.
int exit_status_of(const file_result &r) {
    switch (r.what) {
    case outcome::repairable:
    case outcome::repaired:
        return exit_repairable;
    case outcome::damaged:
        return exit_damaged;
    case outcome::unreadable:
    case outcome::failed:
        return exit_error;
    default:
        return exit_intact;
    }
}

} // namespace varnostil::command
