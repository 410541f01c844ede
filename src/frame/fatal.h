// The fatal report: one line "Error: MESSAGE" on the standard error stream,
// then the end of the process through exit with status 1.
#pragma once

namespace varnostil {

[[noreturn]] void error(const char *message);

// Ends the process with the report of message when value is negative.
inline void chkerr(long value, const char *message) {
    if (value < 0) error(message);
}

// The report of a function that could not get memory: "FUNCTION: out of memory".
[[noreturn]] void out_of_memory(const char *function);

// Writes text to the standard error stream as it is, through the real write.
void write_stderr(const char *text);

// True once a fatal report has begun: the exit-time work must not run then.
bool fatal_in_progress();

} // namespace varnostil
