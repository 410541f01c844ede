// File names as the command prints them. A name is any bytes but '/' and zero:
// a newline in it could forge a line of output, an escape sequence could
// rewrite the terminal, and bytes that are not UTF-8 cannot go into JSON as
// they are. Text output quotes such a name as `ls --quoting-style=shell-escape`
// does, so that a shell reads it back as the same bytes; JSON carries the
// bytes beside the readable form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace varnostil::command {

// Whether name holds a control character or bytes that are not UTF-8.
bool needs_quoting(const std::string &name);

// The name as it is when it needs no quoting; otherwise shell-escaped:
// printable runs in single quotes, everything else as $'\n', $'\033', $'\377'.
std::string shown_name(const std::string &name);

// Sets key (and, where the name is not UTF-8, key + "_bytes": the name's
// bytes in hexadecimal) in j.
void put_name(nlohmann::json &j, const std::string &key, const std::string &name);

} // namespace varnostil::command
