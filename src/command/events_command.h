// events: the repairs and refusals the library recorded; and what status and
// status --metrics tell of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "command/command_options.h"

namespace varnostil::command {

int list_events(const command_options &options);

// status's lines about the events: counts by kind since options.since (or
// over the whole log) and the last few events.
void print_event_summary(const std::string &home, const command_options &options);

// status --json: "events" (the counts by kind, and since when) and
// "last_events" (the last few, as events --json gives them).
void add_event_summary(nlohmann::json &status, const std::string &home,
                       const command_options &options);

// status --metrics FILE: the counts, node_exporter's textfile format.
int write_event_metrics(const std::string &home, const command_options &options);

} // namespace varnostil::command
