/*
 * Draws a one-line progress display on standard error and turns sizes and times into short text.
 * Each tick works out the fraction, the average rate since construction and the time left, then
 * overwrites the line. Whether a line is on the screen is remembered, so that clearing does
 * nothing when there is none; the destructor clears too.
 */
#include "command/progress_bar.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace varnostil::command {

namespace {

std::string duration(double seconds) {
    char text[32];
    // Rounds to the nearest second: 59.6 becomes 60 and prints as 1:00, 3725 prints as 1:02:05.
    long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

int terminal_width() {
    struct winsize ws;
    // Descriptor 2 is asked, since the line goes to standard error. A failed call or a width of 20
    // or less falls back to 80.
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
}

} // namespace

std::string human_bytes(double bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    // 1536 becomes 1.5 KiB. The limit of 5 keeps the index inside units, so larger values stay in
    // PiB.
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    else
        snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

progress_bar::progress_bar(bool wanted, uint64_t total_bytes, size_t total_files)
    : on_(wanted && isatty(2)), total_bytes_(total_bytes), total_files_(total_files),
      start_(std::chrono::steady_clock::now()), last_() {}

progress_bar::~progress_bar() {
    clear();
}

void progress_bar::tick(uint64_t bytes, size_t files) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    // The first tick, and the first after clear, draws at once because drawn_ is false.
    if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // Bytes measure the work when there are any, else files; with neither total the work counts as
    // complete.
    double fraction = total_bytes_ > 0   ? static_cast<double>(bytes) / total_bytes_
                      : total_files_ > 0 ? static_cast<double>(files) / total_files_
                                         : 1.0;
    if (fraction > 1) fraction = 1;
    double rate = elapsed > 0 ? bytes / elapsed : 0;
    std::string left = "--:--";
    // The comparison comes first because the subtraction is unsigned and would wrap. With 200 of
    // 1000 bytes done in 10 seconds the rate is 20, so 800 / 20 gives 0:40.
    if (rate > 0 && total_bytes_ > bytes)
        left = duration((total_bytes_ - bytes) / rate);
    else if (total_bytes_ <= bytes)
        left = duration(0);
    char tail[160];
    snprintf(tail, sizeof tail, " %3.0f%%  %s / %s  %zu/%zu files  %s/s  %s left", fraction * 100,
             human_bytes(static_cast<double>(bytes)).c_str(),
             human_bytes(static_cast<double>(total_bytes_)).c_str(), files, total_files_,
             human_bytes(rate).c_str(), left.c_str());
    // The 3 covers the two brackets and one free column, so the line does not wrap: 80 columns and
    // a tail of 60 leave 17. Under 10 the bar is left out.
    int width = terminal_width() - static_cast<int>(std::string(tail).size()) - 3;
    if (width > 40) width = 40;
    std::string bar;
    if (width >= 10) {
        int filled = static_cast<int>(fraction * width);
        bar += '[';
        bar.append(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), ' ');
        bar += ']';
    }
    fprintf(stderr, "\r%s%s\033[K", bar.c_str(), tail);
    fflush(stderr);
    drawn_ = true;
}

void progress_bar::clear() {
    if (!on_ || !drawn_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn_ = false;
}

} // namespace varnostil::command
