/*
 * Reads the event log of a metadata home and presents it as a plain or JSON listing, as a short
 * summary in text or JSON, or as gauges for a metrics file. Every entry point gets its events
 * through events_since, which reads the log afresh and applies options.since, so the counts and
 * the listings cover the same range. Nothing is kept between calls, and the order read_events
 * gives is preserved.
 */
#include "command/events_command.h"

#include <cstdio>
#include <map>

#include "command/logged_events.h"
#include "command/exit_codes.h"
#include "command/file_report.h"
#include "command/metadata_home.h"
#include "command/scrub_metrics.h"

namespace varnostil::command {

namespace {

// The kinds reported even at a count of zero; an event of another kind gets no line in the
// metrics.
constexpr const char *kinds[] = {"repaired", "refused", "beyond-repair"};

// Sets *since to -1 when no time was given, which the summaries test with since >= 0 to tell a
// chosen start from the whole log. An event exactly at the given time is kept.
std::vector<logged_event> events_since(const std::string &home, const command_options &options,
                                       double *since) {
    *since = options.since.empty() ? -1 : parse_since(options.since);
    std::vector<logged_event> all = read_events(home), out;
    for (const logged_event &e : all)
        if (e.seconds >= *since) out.push_back(e);
    return out;
}

} // namespace

int list_events(const command_options &options) {
    std::string home = resolve_home(options.home);
    double since;
    std::vector<logged_event> events = events_since(home, options, &since);
    for (const logged_event &e : events) {
        if (options.json)
            printf("%s\n", json_line(event_json(e)).c_str());
        else
            printf("%s\n", describe_event(e).c_str());
    }
    return exit_intact;
}

void print_event_summary(const std::string &home, const command_options &options) {
    double since;
    std::vector<logged_event> events = events_since(home, options, &since);
    std::map<std::string, size_t> counts;
    for (const logged_event &e : events)
        ++counts[e.kind];
    // With no time given, the text names the first event's time, to show how far back the counts
    // reach; events[0] is read only once the list is known to hold something.
    std::string from = since >= 0              ? "since " + local_time_text(since)
                       : events.empty()        ? "in the event log"
                                               : "since " + local_time_text(events[0].seconds);
    printf("events:             %zu %s: %zu repaired, %zu reads refused, %zu damaged beyond "
           "repair\n",
           events.size(), from.c_str(), counts["repaired"], counts["refused"],
           counts["beyond-repair"]);
    // Five at most: with 12 events the loop runs from 7 to 11, with 3 from 0 to 2. Capping at the
    // size keeps the unsigned subtraction from wrapping.
    size_t shown = events.size() < 5 ? events.size() : 5;
    for (size_t i = events.size() - shown; i < events.size(); ++i)
        printf("  %s\n", describe_event(events[i]).c_str());
}

void add_event_summary(nlohmann::json &status, const std::string &home,
                       const command_options &options) {
    double since;
    std::vector<logged_event> events = events_since(home, options, &since);
    nlohmann::json counts;
    // Zeros first, so that each kind appears even without events and the increment below finds a
    // number to read, not null.
    for (const char *kind : kinds)
        counts[kind] = 0;
    for (const logged_event &e : events)
        counts[e.kind] = counts[e.kind].get<size_t>() + 1;
    status["events"] = {{"counts", counts},
                        {"since", since >= 0 ? nlohmann::json(since) : nlohmann::json(nullptr)}};
    nlohmann::json last = nlohmann::json::array();
    size_t shown = events.size() < 5 ? events.size() : 5;
    for (size_t i = events.size() - shown; i < events.size(); ++i)
        last.push_back(event_json(events[i]));
    status["last_events"] = last;
}

int write_event_metrics(const std::string &home, const command_options &options) {
    double since;
    std::vector<logged_event> events = events_since(home, options, &since);
    std::map<std::string, size_t> counts;
    std::map<std::string, double> last;
    for (const logged_event &e : events) {
        ++counts[e.kind];
        // A later entry overwrites an earlier one, so this ends as the time of the last one
        // listed, not the largest.
        last[e.kind] = e.seconds;
    }
    std::string label = "home=\"" + metric_label_value(home) + "\"";
    std::string out =
        "# HELP varnostil_events Repairs and refusals in the library's event log (since --since "
        "when given), by kind.\n# TYPE varnostil_events gauge\n";
    for (const char *kind : kinds)
        out += std::string("varnostil_events{") + label + ",kind=\"" + kind + "\"} " +
               std::to_string(counts[kind]) + "\n";
    out += "# HELP varnostil_last_event_timestamp_seconds When the last event of each kind was "
           "recorded (0: none).\n# TYPE varnostil_last_event_timestamp_seconds gauge\n";
    char value[64];
    for (const char *kind : kinds) {
        snprintf(value, sizeof value, "%.3f", last.count(kind) ? last[kind] : 0.0);
        out += std::string("varnostil_last_event_timestamp_seconds{") + label + ",kind=\"" +
               kind + "\"} " + value + "\n";
    }
    write_metrics_file(options.metrics, out);
    return exit_intact;
}

} // namespace varnostil::command
