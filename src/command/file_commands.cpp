/*
 * Walks the paths given, hands the files found to run_file_jobs and turns the results into lines,
 * counts and one exit status. Results may arrive in any order: on_result counts each at once, then
 * parks it in waiting until the files before it in the walk have been printed. A scrub adds a
 * progress bar, tallies for the metrics file and a closing summary. The home must be settled
 * before the walk, which is given it, and the jobs must be over before the summary is made.
 */
#include "command/file_commands.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <vector>

#include "command/exit_codes.h"
#include "command/file_report.h"
#include "command/file_walk.h"
#include "command/metadata_home.h"
#include "command/progress_bar.h"
#include "command/scrub_metrics.h"
#include "command/worker_pool.h"

namespace varnostil::command {

namespace {

// What a scrub lists without -v: everything that is not plainly fine.
bool worth_listing(const file_result &r) {
    // Whatever is not named here is listed, so an outcome added later shows up until it is put
    // among the plain ones.
    switch (r.what) {
    case outcome::intact:
    case outcome::no_metadata:
    case outcome::skipped:
    case outcome::kept:
        return false;
    default:
        return true;
    }
}

std::string summary_text(const std::map<std::string, size_t> &counts, size_t files, uint64_t bytes,
                         double seconds) {
    char head[160];
    // The rate is given as 0 when no time was measured, which avoids a division by zero.
    snprintf(head, sizeof head, "scrubbed %zu %s, %s in %.1f s (%s/s)", files,
             files == 1 ? "file" : "files", human_bytes(static_cast<double>(bytes)).c_str(),
             seconds, human_bytes(seconds > 0 ? bytes / seconds : 0).c_str());
    std::string out = head;
    // A colon leads the first count and a comma each later one: 1 of a and 2 of b give ": 1 a, 2
    // b". The map puts them in order of name.
    const char *sep = ": ";
    for (const auto &[name, count] : counts) {
        out += sep + std::to_string(count) + " " + name;
        sep = ", ";
    }
    return out;
}

// The damaged count takes in every file found damaged, whatever came of it: a repaired file raises
// both repaired and damaged, one beyond repair both beyond_repair and damaged. An intact or
// skipped file raises only files and bytes.
void tally(scrub_tally &t, const file_result &r, const walked_file &f) {
    ++t.files;
    t.bytes += static_cast<uint64_t>(f.size);
    switch (r.what) {
    case outcome::repaired:
        ++t.repaired;
        ++t.damaged;
        break;
    case outcome::repairable:
        ++t.damaged;
        break;
    case outcome::damaged:
        ++t.beyond_repair;
        ++t.damaged;
        break;
    case outcome::no_metadata:
        ++t.no_metadata;
        break;
    case outcome::unreadable:
    case outcome::failed:
        ++t.errors;
        break;
    default:
        break;
    }
}

} // namespace

int run_file_command(job_kind kind, const command_options &options, bool scrub) {
    std::string home = resolve_home(options.home);
    // Only the jobs that store metadata create the home. The others leave a missing one missing
    // and warn below, which does not change the exit status.
    if (kind == job_kind::protect || kind == job_kind::accept) make_home(home);
    start_core(home);
    struct stat st;
    if (stat(home.c_str(), &st) != 0)
        fprintf(stderr,
                "varnostil: the metadata directory %s does not exist: no file has metadata "
                "there\n",
                home.c_str());

    int status = exit_intact;
    walk_result walk = walk_paths(options.paths, options.recursive || scrub, home);
    report_walk_errors(walk, options.json);
    // This is the highest status, so it outlasts every combine_exit below; the files that were
    // found are still worked on.
    if (!walk.errors.empty()) status = exit_error;

    uint64_t total = 0;
    for (const walked_file &f : walk.files)
        total += static_cast<uint64_t>(f.size);
    progress_bar bar(scrub && !options.json && !options.quiet, total, walk.files.size());
    scrub_tallies tallies(options.paths);
    // Results that arrived ahead of their turn (a few per worker at most).
    std::map<uint32_t, file_result> waiting;
    size_t next_to_print = 0;
    std::map<std::string, size_t> counts;
    auto start = std::chrono::steady_clock::now();

    // Whether a result shows, and where: results on standard output, failures
    // on standard error. The progress line is taken away only for a line.
    auto print = [&](const file_result &r) {
        const std::string &path = walk.files[r.index].path;
        bool failure = is_failure(r) && !options.json;
        if (!options.json && !failure && scrub && !options.verbose && !worth_listing(r)) return;
        // Quiet thins out JSON lines too, unlike the test above: --json alone prints every file.
        if (options.quiet && !failure && exit_status_of(r) == exit_intact) return;
        bar.clear();
        if (options.json)
            printf("%s\n", json_line(to_json(path, r, kind)).c_str());
        else
            fprintf(failure ? stderr : stdout, "%s%s\n", failure ? "varnostil: " : "",
                    describe(path, r, kind).c_str());
    };
    // Changes status, counts and waiting without a lock, so calls must not overlap. The status and
    // counts take in every result, printed or not.
    auto on_result = [&](const file_result &r) {
        status = combine_exit(status, exit_status_of(r));
        ++counts[outcome_name(r.what, kind)];
        if (scrub_tally *t = tallies.of(walk.files[r.index].path)) tally(*t, r, walk.files[r.index]);
        waiting.emplace(r.index, r);
        // If results come as 1, 0, 2, then 1 waits, 0 releases both 0 and 1, and 2 prints at once.
        // Each index has to arrive, since a gap would hold back all lines after it.
        for (auto it = waiting.begin(); it != waiting.end() && it->first == next_to_print;
             it = waiting.erase(it), ++next_to_print)
            print(it->second);
        fflush(stdout);
    };
    run_file_jobs(kind, walk.files, options.jobs, on_result,
                  [&](uint64_t bytes, size_t files) { bar.tick(bytes, files); });
    bar.clear();

    if (scrub) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Written whatever the output options are, so --quiet and --json do not affect it.
        if (!options.metrics.empty())
            write_metrics_file(options.metrics,
                               scrub_metrics_text(tallies.all(), seconds, time(nullptr)));
        // The JSON summary is printed even with --quiet; only the text one is held back.
        if (options.json) {
            nlohmann::json s;
            s["files"] = walk.files.size();
            s["bytes"] = total;
            s["seconds"] = seconds;
            s["counts"] = counts;
            s["exit_status"] = status;
            printf("%s\n", json_line(nlohmann::json{{"summary", s}}).c_str());
        } else if (!options.quiet) {
            printf("%s\n", summary_text(counts, walk.files.size(), total, seconds).c_str());
        }
    }
    fflush(stdout);
    return status;
}

} // namespace varnostil::command
