/*
 * Scans the command line by hand, first up to the word run and then through run's own options, and
 * leaves the rest to the program. Options are gathered in a copy that replaces the caller's only
 * on success, so a command line meant for another subcommand, a help request or an error leaves
 * them untouched.
 */
#include "command/run_arguments.h"

#include <cstring>
#include <string>

#include "command/command_error.h"

namespace varnostil::command {

namespace {

// --home DIR or --home=DIR at argv[i]: true and i past it.
bool take_home(int argc, char **argv, int &i, command_options &options) {
    // This form uses two arguments and takes the next one whatever it looks like: in "--home run",
    // run is the directory and not the subcommand.
    if (strcmp(argv[i], "--home") == 0) {
        if (i + 1 >= argc) throw command_error("--home needs a directory");
        options.home = argv[i + 1];
        i += 2;
        return true;
    }
    if (strncmp(argv[i], "--home=", 7) == 0) {
        options.home = argv[i] + 7;
        ++i;
        return true;
    }
    return false;
}

} // namespace

const char *run_usage() {
    return "varnostil run [--eight] [--syslog] [--home DIR] [--] COMMAND [ARGS...]\n"
           "\n"
           "Runs COMMAND with the library loaded and VARNOSTIL_HOME set to the metadata\n"
           "directory (made, mode 0700, when missing). The full library is loaded when it is\n"
           "installed, else the eight-name one.\n"
           "\n"
           "  --eight       load the library of the eight basic calls only\n"
           "  --syslog      tell every repair and refusal to the system log too\n"
           "                (VARNOSTIL_SYSLOG=1); they always go to the event log\n"
           "  --home DIR    the metadata directory\n"
           "\n"
           "Exits with the program's own status (127: not found, 126: cannot run).\n";
}

run_request parse_run_arguments(int argc, char **argv, command_options &options) {
    int i = 1;
    command_options seen = options;
    while (i < argc && strcmp(argv[i], "run") != 0)
        if (!take_home(argc, argv, i, seen)) return run_request::not_run;
    if (i >= argc) return run_request::not_run;
    ++i;
    // Stops at the first argument that is not an option; a lone "-" counts as a program name. The
    // branch with an empty body needs no step of its own, because take_home has already moved i.
    while (i < argc) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(a, "--eight") == 0) {
            seen.eight = true;
            ++i;
        } else if (strcmp(a, "--syslog") == 0) {
            seen.syslog = true;
            ++i;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            return run_request::help;
        } else if (take_home(argc, argv, i, seen)) {
        } else if (a[0] == '-' && a[1] != '\0') {
            throw command_error(std::string("run: unknown option ") + a +
                                " (put -- before the program's name)");
        } else {
            break;
        }
    }
    if (i >= argc) throw command_error("run: name the program to run");
    // Copies the program's name and its arguments unread, so "make -j4" keeps its -j4.
    seen.argv.assign(argv + i, argv + argc);
    options = seen;
    return run_request::run;
}

} // namespace varnostil::command
