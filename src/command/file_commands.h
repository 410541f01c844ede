// check, repair, scrub, protect and accept: a job on every file named (or
// found below the directories named), results in order on standard output,
// failures on standard error, and the exit status of the worst result.
#pragma once

#include "command/command_options.h"
#include "command/file_job.h"

namespace varnostil::command {

// scrub: recursive, with a progress bar on a terminal, only the files that
// need attention listed (all with verbose), and a closing summary.
int run_file_command(job_kind kind, const command_options &options, bool scrub);

} // namespace varnostil::command
