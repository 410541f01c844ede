// The work on one file that check, repair, scrub, protect and accept do, and
// its result in a fixed-size form that a worker process can send whole
// through a pipe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "command/file_walk.h"

namespace varnostil::command {

enum class job_kind : uint8_t { check, repair, protect, accept };

enum class outcome : uint8_t {
    intact,
    repairable,
    repaired,
    damaged,
    no_metadata,
    foreign_metadata,
    stale_metadata,
    busy,
    unreadable,
    protected_now, // protect or accept stored a meta file
    kept,          // protect: the file has usable metadata already
    skipped,       // not a file the library protects (pseudo file system, metadata directory)
    too_large,     // more blocks than the library protects: left alone, as the library leaves it
    failed,        // could not be opened or written (error holds errno), or the worker died
};

constexpr int result_listed = 16;

struct file_result {
    uint32_t index = 0; // of the file in the job list
    outcome what = outcome::failed;
    int32_t error = 0;
    int64_t size = 0;
    int64_t differing = 0; // blocks found damaged (listed: the first result_listed)
    int64_t pending = 0;   // blocks of an ended writer, taken as written at the next open
    int32_t listed_count = 0;
    int64_t listed[result_listed] = {};
};

// Does kind's work on the file the walk saw, through one descriptor of it
// (see walked_file): a file that is no longer the one walked (renamed, swapped
// for a link, a device or another file) is not touched, and fails with
// ESTALE (ELOOP for a link). The core must be started (start_core); progress
// has the bytes read added as the file is read.
file_result do_file_job(job_kind kind, const walked_file &file, std::atomic<uint64_t> *progress);

// Lets go of what do_file_job keeps from one file to the next (the descriptor
// of the directory it last opened a file in).
void end_file_jobs();

} // namespace varnostil::command
