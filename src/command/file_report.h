// How the result on one file is told: a line of text, or one JSON object, and
// the exit status it calls for.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "command/file_job.h"
#include "command/file_walk.h"

namespace varnostil::command {

// "intact", "repairable", "no-metadata", ...: the verdict's name in JSON.
const char *outcome_name(outcome what, job_kind kind);

// "PATH: block 3 damaged, repairable".
std::string describe(const std::string &path, const file_result &r, job_kind kind);

nlohmann::json to_json(const std::string &path, const file_result &r, job_kind kind);

// One line of JSON. File names need not be UTF-8: bytes that are not are
// written as U+FFFD rather than failing the output (and the name's bytes go
// beside it, see quoted_names.h).
std::string json_line(const nlohmann::json &j);

// Says what the walk could not see: on standard error, and with json as a
// result line ("verdict": "not-seen") on standard output as well.
void report_walk_errors(const walk_result &walk, bool json);

int exit_status_of(const file_result &r);

// A failure belongs on standard error rather than among the results.
inline bool is_failure(const file_result &r) {
    return r.what == outcome::failed;
}

} // namespace varnostil::command
