// varnostil: the command that runs programs under the library, and checks,
// repairs, scrubs and protects files, outside any host.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "command/command_error.h"
#include "command/command_options.h"
#include "command/events_command.h"
#include "command/exit_codes.h"
#include "command/file_commands.h"
#include "command/preload_library.h"
#include "command/restore_command.h"
#include "command/run_arguments.h"
#include "command/run_command.h"
#include "command/status_command.h"

#ifndef VARNOSTIL_VERSION
// Used when the build does not define the version.
#define VARNOSTIL_VERSION "unknown"
#endif

namespace {

using namespace varnostil::command;

// Printed as it stands at the end of --help. The statuses are written out by hand here, so a
// change to the exit codes must be made in this text too.
constexpr const char *exit_help = R"(Exit status:
  0  nothing found that needs repair (files without metadata or busy are
     reported, not counted as damage)
  1  repairable damage found, or repaired
  2  damage beyond repair found
  3  usage or I/O error
run exits with the program's own status (127: not found, 126: cannot run).

Environment: VARNOSTIL_HOME names the metadata directory when --home is not
given; without either, $XDG_DATA_HOME/varnostil or ~/.local/share/varnostil.
See varnostil(1) and varnostil(7).)";

// The command must not run under the library it serves: its own reads would
// be checked and repaired, and a check would no longer be read-only. When
// LD_PRELOAD names one of the libraries, the command starts itself again
// without it.
void leave_preload(char **argv) {
    const char *preload = getenv("LD_PRELOAD");
    // The marker shows that this is already the second start. Without it, a library that stayed in
    // LD_PRELOAD would make the command start itself over and over.
    if (preload == nullptr || getenv("VARNOSTIL_COMMAND_REEXEC") != nullptr) return;
    std::string rest = without_our_libraries(preload);
    // An unchanged length means that nothing was taken out, so none of the libraries was named and
    // no new start is needed.
    if (rest.size() == strlen(preload)) return;
    if (rest.empty())
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", rest.c_str(), 1);
    setenv("VARNOSTIL_COMMAND_REEXEC", "1", 1);
    // Starts the same binary without a search of PATH, with the environment as changed above. It
    // returns only on failure.
    execv("/proc/self/exe", argv);
    // Going on under the library would break the promise that check changes
    // nothing.
    fprintf(stderr, "varnostil: cannot start again without the library in LD_PRELOAD: %s\n",
            strerror(errno));
    _exit(3);
}

// The helpers from here on bind options to fields of the one command_options that main owns. CLI11
// writes through these references during the parse, so the object must outlive it.
void add_json(CLI::App *sub, command_options &o) {
    sub->add_flag("--json", o.json, "one JSON object a line instead of text");
}

void add_since(CLI::App *sub, command_options &o) {
    // Kept as text: a malformed time is not noticed while the command line is parsed.
    sub->add_option("--since", o.since,
                    "events from then on: 2026-12-01, \"2026-12-01 08:00\", @SECONDS, or an "
                    "age (30m, 12h, 7d, 2w)");
}

void add_jobs(CLI::App *sub, command_options &o) {
    sub->add_option("-j,--jobs", o.jobs, "files worked on at once (default: one a core)");
}

// A subcommand that works on the files named: check, repair, protect, accept.
CLI::App *add_file_subcommand(CLI::App &app, const char *name, const char *what,
                              command_options &o) {
    // The App object belongs to its parent; the pointer returned is what main later asks whether
    // this subcommand was parsed.
    auto *sub = app.add_subcommand(name, what);
    sub->add_flag("-r,--recursive", o.recursive, "go through directories");
    add_json(sub, o);
    add_jobs(sub, o);
    sub->add_option("paths", o.paths, "files (directories with -r)")->required();
    return sub;
}

// The names in a list (a file, or standard input for "-"), one a line or
// each ending in NUL; empty lines are passed over.
void read_path_list(const std::string &from, bool null_separated, std::vector<std::string> *out) {
    FILE *in = from == "-" ? stdin : fopen(from.c_str(), "re");
    if (in == nullptr) throw command_error(with_errno("cannot read " + from, errno));
    // With NUL as the end, a newline is an ordinary character, so names that contain one come
    // through whole.
    int end = null_separated ? '\0' : '\n';
    std::string name;
    for (int c; (c = fgetc(in)) != EOF;) {
        if (c != end) {
            name.push_back(static_cast<char>(c));
            continue;
        }
        if (!name.empty()) out->push_back(name);
        name.clear();
    }
    // Asked before fclose, after which the stream may no longer be used. Standard input is left
    // open, as it was not opened here.
    bool failed = ferror(in) != 0;
    if (in != stdin) fclose(in);
    if (failed) throw command_error("cannot read " + from);
    // The last name may lack its end character. It is taken only after the error check, so that a
    // name cut short by a failed read is not used.
    if (!name.empty()) out->push_back(name);
}

} // namespace

// Goes through fixed stages: leave the preload, declare the options, deal with run by hand, look
// for an unknown subcommand, let CLI11 parse the rest, then call the one command chosen. Each
// stage either returns an exit status or falls through to the next, and errors thrown as
// exceptions become exit_error.
int main(int argc, char **argv) {
    leave_preload(argv);
    // The marker has served its purpose. Left set, it would pass to programs started by run, and a
    // varnostil among them would skip its own check of LD_PRELOAD.
    unsetenv("VARNOSTIL_COMMAND_REEXEC");
    // Every file's pass takes a buffer of a few hundred KiB: kept on the heap,
    // it is reused from file to file instead of mapped and faulted in afresh.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Keeps up to 16 MiB of free memory at the top of the heap. With a lower limit, freeing a
    // buffer could hand its pages back and undo the reuse.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);

    // Shared by all subcommands, several of which bind the same field, such as paths or json. This
    // works because exactly one subcommand is accepted in a run.
    command_options o;
    CLI::App app{"varnostil: keep files safe against damage to a 4096-byte block", "varnostil"};
    app.set_version_flag("--version", std::string("varnostil ") + VARNOSTIL_VERSION);
    app.footer(exit_help);
    app.require_subcommand(1, 1);
    app.fallthrough(); // --home is taken after the subcommand's name too
    app.add_option("--home", o.home,
                   "the metadata directory (default: VARNOSTIL_HOME, else "
                   "$XDG_DATA_HOME/varnostil, else ~/.local/share/varnostil)");

    // run's own command line is read by hand (see run_arguments.h); it is
    // listed here for --help.
    app.add_subcommand("run", "run a program with its files protected: varnostil run [--eight] "
                              "[--syslog] [--] COMMAND ARGS...");

    auto *check =
        add_file_subcommand(app, "check", "tell whether files are intact; changes nothing", o);
    auto *repair =
        add_file_subcommand(app, "repair", "rebuild the one damaged block where it is proven", o);
    auto *scrub = app.add_subcommand("scrub", "check every file of directory trees");
    scrub->add_flag("--repair", o.repair, "repair what can be proven");
    auto *verbose =
        scrub->add_flag("-v,--verbose", o.verbose, "a line for every file, not only for trouble");
    // Refused together with --verbose, as the two ask for opposite amounts of output.
    scrub->add_flag("-q,--quiet", o.quiet,
                    "only damage and errors: no progress line, no summary (for cron and timers)")
        ->excludes(verbose);
    scrub->add_option("--metrics", o.metrics,
                      "write the figures to FILE (node_exporter's textfile format, replaced "
                      "whole; - for standard output)");
    add_json(scrub, o);
    add_jobs(scrub, o);
    scrub->add_option("--files-from", o.files_from,
                      "scrub the files and directories listed in FILE too, one a line (- for "
                      "standard input): a share of a volume too large for one machine");
    scrub->add_flag("-0,--null", o.null_separated,
                    "the list's names end in a NUL byte, not a newline (find -print0)");
    // Not marked as required, because the names may come from --files-from instead; whether there
    // are any is checked after the list is read.
    scrub->add_option("paths", o.paths, "directories (or files)");

    auto *protect =
        add_file_subcommand(app, "protect", "make metadata for files that have none", o);
    auto *accept = add_file_subcommand(
        app, "accept", "take files as they are now, after a change made on purpose", o);

    auto *status = app.add_subcommand("status", "what the metadata directory holds");
    status->add_option("dirs", o.paths,
                       "directories: which meta files belong to no file under them");
    add_json(status, o);
    add_since(status, o);
    status->add_option("--metrics", o.metrics,
                       "write the event counts to FILE instead (node_exporter's textfile format, "
                       "replaced whole; - for standard output)");

    auto *events = app.add_subcommand("events", "the repairs and refusals the library recorded");
    add_json(events, o);
    add_since(events, o);

    auto *gc = app.add_subcommand("gc", "remove meta files whose file is gone, and leftovers");
    gc->add_flag("-n,--dry-run", o.dry_run, "say what would be removed, remove nothing");
    gc->add_flag("-v,--verbose", o.verbose, "name each file removed");
    add_json(gc, o);
    gc->add_option("dirs", o.paths, "directories whose files the metadata directory keeps")
        ->required();

    auto *restore = app.add_subcommand(
        "restore", "list the bytes rebuilds replaced in a file, or put entry N back");
    // Stays -1 when no entry is given, which later becomes an empty optional.
    long long restore_entry = -1;
    std::string restore_file;
    restore->add_option("file", restore_file, "the file")->required();
    restore->add_option("entry", restore_entry, "the entry to put back (see the listing)");

    try {
        // Done before CLI11 sees the arguments, since those after the program's name belong to
        // that program: in "run ls --help" the --help is meant for ls.
        switch (parse_run_arguments(argc, argv, o)) {
        case run_request::run:
            return run_protected(o);
        case run_request::help:
            fputs(run_usage(), stdout);
            return exit_intact;
        case run_request::not_run:
            break;
        }
    } catch (const command_error &e) {
        fprintf(stderr, "varnostil: %s\n", e.what());
        return exit_error;
    }

    // A word in the subcommand's place that names none: say which.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // The directory after --home is a separate word and must not be taken for the subcommand.
        // In "--home /m chek a" the loop skips /m and reports chek. The form --home=/m is one word
        // and is passed over as an option.
        if (word == "--home") {
            ++i;
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        bool known = false;
        // The filter makes get_subcommands return every declared subcommand; without one it gives
        // only those already parsed, and nothing has been parsed yet.
        for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
            known = known || sub->get_name() == word;
        if (!known) {
            fprintf(stderr, "varnostil: unknown command '%s' (see varnostil --help)\n",
                    word.c_str());
            return exit_error;
        }
        // Only the first word that is not an option is looked at; those after it are the
        // subcommand's own arguments.
        break;
    }

    try {
        // CLI11 reports help and version by exceptions too, and these derive from ParseError, so
        // they must be caught before it.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Prints the message, but the number CLI11 returns is dropped: the exit statuses listed in
        // the help leave only 3 for a usage error.
        app.exit(e);
        return exit_error;
    }

    try {
        // The last argument is true for scrub alone, which otherwise uses the same job kinds as
        // check and repair.
        if (check->parsed()) return run_file_command(job_kind::check, o, false);
        if (repair->parsed()) return run_file_command(job_kind::repair, o, false);
        if (scrub->parsed()) {
            // Adds to the paths given on the command line, so both are scrubbed. The test for no
            // paths comes after it and so catches an empty list as well.
            if (!o.files_from.empty()) read_path_list(o.files_from, o.null_separated, &o.paths);
            if (o.paths.empty()) {
                fprintf(stderr, "varnostil: scrub: name directories or files, or a list of them "
                                "with --files-from\n");
                return exit_error;
            }
            return run_file_command(o.repair ? job_kind::repair : job_kind::check, o, true);
        }
        if (protect->parsed()) return run_file_command(job_kind::protect, o, false);
        if (accept->parsed()) return run_file_command(job_kind::accept, o, false);
        if (status->parsed()) return show_status(o);
        if (events->parsed()) return list_events(o);
        if (gc->parsed()) return collect_garbage(o);
        // restore takes a single file, parsed into a string of its own, and hands it on in the
        // field where the other commands have their paths.
        if (restore->parsed()) o.paths = {restore_file};
        if (restore->parsed())
            return restore_displaced(o, restore_entry >= 0 ? std::optional<long long>(restore_entry)
                                                           : std::nullopt);
    } catch (const command_error &e) {
        fprintf(stderr, "varnostil: %s\n", e.what());
        return exit_error;
    } catch (const std::exception &e) {
        // Catches what the libraries throw, such as std::bad_alloc, so that the command ends with
        // its error status instead of being aborted.
        fprintf(stderr, "varnostil: %s\n", e.what());
        return exit_error;
    }
    // Reached only when no branch above has returned; it counts as an error, so that it cannot
    // pass for intact files.
    return exit_error;
}
