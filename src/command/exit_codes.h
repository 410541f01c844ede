// The command's exit statuses, worst first when several files differ.
#pragma once

namespace varnostil::command {

constexpr int exit_intact = 0;     // nothing found that needs repair
constexpr int exit_repairable = 1; // one proven block damaged, or repaired
constexpr int exit_damaged = 2;    // damage beyond repair
constexpr int exit_error = 3;      // usage or I/O error

// The status of a run that met both a and b: the higher wins.
inline int combine_exit(int a, int b) {
    return a > b ? a : b;
}

} // namespace varnostil::command
