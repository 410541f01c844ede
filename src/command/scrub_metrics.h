// Figures for a monitoring system: node_exporter's textfile format (the
// Prometheus text exposition format), written whole or not at all.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace varnostil::command {

// What a scrub found under one directory it was given.
struct scrub_tally {
    std::string directory;
    uint64_t files = 0;        // files checked
    uint64_t bytes = 0;        // their bytes
    uint64_t damaged = 0;      // damage found: repairable, repaired or beyond repair
    uint64_t repaired = 0;
    uint64_t beyond_repair = 0;
    uint64_t no_metadata = 0;
    uint64_t errors = 0;       // files that could not be checked
};

// The tally of each directory named, in their order; a file goes to the first
// directory it lies under (or is).
class scrub_tallies {
  public:
    explicit scrub_tallies(const std::vector<std::string> &directories);
    scrub_tally *of(const std::string &path);
    const std::vector<scrub_tally> &all() const { return tallies_; }

  private:
    std::vector<scrub_tally> tallies_;
};

std::string scrub_metrics_text(const std::vector<scrub_tally> &tallies, double seconds,
                               time_t finished);

// A label value in the format's quoting: backslash, double quote and newline
// escaped.
std::string metric_label_value(const std::string &value);

// Writes TEXT to PATH through a temporary file beside it, flushed and renamed
// over it, so that a collector reads the old figures or the new, never half;
// "-" is standard output. Throws command_error.
void write_metrics_file(const std::string &path, const std::string &text);

} // namespace varnostil::command
