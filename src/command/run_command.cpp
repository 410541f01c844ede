/*
 * Prepares the metadata directory and the environment, then replaces this process with the
 * program, which inherits both variables. Whatever can throw comes before the exec.
 */
#include "command/run_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "command/command_error.h"
#include "command/metadata_home.h"
#include "command/preload_library.h"
#include "command/shared_mount_caution.h"

namespace varnostil::command {

int run_protected(const command_options &options) {
    if (options.argv.empty()) throw command_error("run: name the program to run after --");
    std::string library = find_preload_library(options.eight);
    std::string home = resolve_home(options.home);
    make_home(home);
    std::string caution = shared_mount_caution(home);
    if (!caution.empty()) fputs(caution.c_str(), stderr);
    std::string preload = preload_value(library, getenv("LD_PRELOAD"));
    if (setenv("VARNOSTIL_HOME", home.c_str(), 1) != 0 ||
        setenv("LD_PRELOAD", preload.c_str(), 1) != 0 ||
        (options.syslog && setenv("VARNOSTIL_SYSLOG", "1", 1) != 0))
        throw command_error(with_errno("run: cannot set the environment", errno));
    // The pointers borrow from options.argv, which must stay unchanged until the exec; the null at
    // the end is required by execvp.
    std::vector<char *> argv;
    for (const std::string &arg : options.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // A successful exec discards unwritten stdio buffers, so they are flushed first.
    fflush(nullptr);
    execvp(argv[0], argv.data());
    // Kept before fprintf can change it, as it also decides the exit status.
    int error = errno;
    fprintf(stderr, "varnostil: %s: %s\n", argv[0], strerror(error));
    return error == ENOENT ? 127 : 126;
}

} // namespace varnostil::command
