// The progress of long work on a terminal: one line on standard error,
// redrawn in place, with bytes and files done, the rate and the time left.
// Does nothing when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnostil::command {

class progress_bar {
  public:
    progress_bar(bool wanted, uint64_t total_bytes, size_t total_files);
    ~progress_bar();
    progress_bar(const progress_bar &) = delete;
    progress_bar &operator=(const progress_bar &) = delete;

    // Redraws the line (at most five times a second).
    void tick(uint64_t bytes, size_t files);
    // Takes the line away, so that a result can be printed in its place.
    void clear();

  private:
    bool on_ = false;
    bool drawn_ = false;
    uint64_t total_bytes_;
    size_t total_files_;
    std::chrono::steady_clock::time_point start_, last_;
};

// "1.5 GiB", "312 KiB", "17 B".
std::string human_bytes(double bytes);

} // namespace varnostil::command
