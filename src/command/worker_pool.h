// Files worked on in parallel: worker processes, one a core unless told,
// take files from a shared counter and send each result whole through one
// pipe. A process per worker keeps every file's work apart: the core's state
// is per process, and a fatal report ends one worker, not the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command/file_job.h"
#include "command/file_walk.h"

namespace varnostil::command {

// Runs kind's job on every file. on_result sees each result in the parent, in
// the order they arrive; on_tick sees the bytes read and files done so far,
// about five times a second. A file whose worker ended without a result gets
// outcome::failed.
void run_file_jobs(job_kind kind, const std::vector<walked_file> &files, unsigned jobs,
                   const std::function<void(const file_result &)> &on_result,
                   const std::function<void(uint64_t bytes, size_t files)> &on_tick);

// The number of cores this process may run on.
unsigned available_cores();

} // namespace varnostil::command
