/*
 * Counts what a scrub found per directory, turns the counts into the text a collector reads, and
 * puts that text in place in one step. The scrub's caller looks up the tally for a path and adds
 * to it through the returned pointer; the finished tallies are then formatted, one sample per
 * directory under each metric.
 */
#include "command/scrub_metrics.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "command/command_error.h"

namespace varnostil::command {

scrub_tallies::scrub_tallies(const std::vector<std::string> &directories) {
    for (const std::string &d : directories)
        tallies_.push_back({d});
}

// Returns a pointer into tallies_, or null when the path lies under none of the directories. The
// first match wins, so with /data listed before /data/a, a file in /data/a counts for /data.
scrub_tally *scrub_tallies::of(const std::string &path) {
    for (scrub_tally &t : tallies_) {
        const std::string &d = t.directory;
        if (path == d) return &t;
        // The slash at the end keeps /database from matching /data; a directory given with one,
        // such as "/", does not get a second.
        std::string prefix = !d.empty() && d.back() == '/' ? d : d + "/";
        if (path.compare(0, prefix.size(), prefix) == 0) return &t;
    }
    return nullptr;
}

std::string metric_label_value(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string scrub_metrics_text(const std::vector<scrub_tally> &tallies, double seconds,
                               time_t finished) {
    struct figure {
        const char *name, *help;
        // A pointer to member, so that one loop can read a different count of the tally for each
        // row of the table.
        uint64_t scrub_tally::*field;
    };
    static const figure figures[] = {
        {"varnostil_scrub_files_checked", "Files the last scrub checked.", &scrub_tally::files},
        {"varnostil_scrub_bytes_checked", "Bytes of the files the last scrub checked.",
         &scrub_tally::bytes},
        {"varnostil_scrub_files_damaged",
         "Files the last scrub found damaged (repairable, repaired or beyond repair).",
         &scrub_tally::damaged},
        {"varnostil_scrub_files_repaired", "Files the last scrub repaired.",
         &scrub_tally::repaired},
        {"varnostil_scrub_files_beyond_repair",
         "Files the last scrub found damaged beyond repair.", &scrub_tally::beyond_repair},
        {"varnostil_scrub_files_no_metadata", "Files the last scrub found without metadata.",
         &scrub_tally::no_metadata},
        {"varnostil_scrub_files_failed", "Files the last scrub could not check.",
         &scrub_tally::errors},
    };
    std::string out;
    // Holds only the numbers and their fixed surroundings. Directory names, which can be of any
    // length, are appended to out directly and so are not cut off.
    char line[160];
    // Metrics form the outer loop because the format wants the samples of one metric together,
    // after its HELP and TYPE lines.
    for (const figure &f : figures) {
        out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n";
        for (const scrub_tally &t : tallies) {
            snprintf(line, sizeof line, "} %llu\n",
                     static_cast<unsigned long long>(t.*f.field));
            out += std::string(f.name) + "{directory=\"" + metric_label_value(t.directory) +
                   "\"" + line;
        }
    }
    // Writes a figure of the whole scrub, repeating the same value for each directory so that
    // these samples carry the same label as the counts.
    auto whole = [&](const char *name, const char *help, const char *value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
        for (const scrub_tally &t : tallies)
            out += std::string(name) + "{directory=\"" + metric_label_value(t.directory) +
                   "\"} " + value + "\n";
    };
    snprintf(line, sizeof line, "%.3f", seconds);
    whole("varnostil_scrub_duration_seconds", "How long the last scrub took.", line);
    snprintf(line, sizeof line, "%lld", static_cast<long long>(finished));
    whole("varnostil_scrub_last_run_timestamp_seconds",
          "When the last scrub ended, in seconds since the epoch.", line);
    return out;
}

void write_metrics_file(const std::string &path, const std::string &text) {
    if (path == "-") {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    // Beside the target, so that the rename stays on its file system; the
    // collector reads only names ending in ".prom", so it never sees this one.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    // O_EXCL refuses a name that already exists, so neither a leftover file nor a link there is
    // written through.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw command_error(with_errno("--metrics " + temporary, errno));
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // tried again, and a result of 0 is reported as EIO rather than looping forever.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            throw command_error(with_errno("--metrics " + temporary, e));
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a file whose content never reached the disk. The first error of fsync and close is the
    // one reported.
    int e = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        unlink(temporary.c_str());
        throw command_error(with_errno("--metrics " + temporary, e));
    }
    // Replaces the old file in one step; if that fails, the old figures stay and the temporary
    // file is removed.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(temporary.c_str());
        throw command_error(with_errno("--metrics " + path, e));
    }
}

} // namespace varnostil::command
