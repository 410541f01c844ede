/*
 * Settles which metadata directory the command uses, creates it if need be and starts the core on
 * it. resolve_home only works out a path, make_home touches the file system, and start_core hands
 * the path to the core through the environment of the process. start_core also registers an exit
 * handler that changes the status after a fatal report.
 */
#include "command/metadata_home.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home/home.h"
#include "command/command_error.h"
#include "command/shared_mount_caution.h"
#include "frame/fatal.h"
#include "frame/start.h"

namespace varnostil::command {

namespace {

// Puts the working directory in front of a relative path without tidying it: "../m" in /a gives
// "/a/../m".
std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) throw command_error(with_errno("cannot find the working directory", errno));
    std::string out = std::string(cwd) + "/" + path;
    free(cwd);
    return out;
}

// A HOME that is unset or not absolute is passed over for the password entry of the real user id.
std::string user_home() {
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    struct passwd *pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
    throw command_error("cannot find your home directory: give --home or set VARNOSTIL_HOME");
}

void end_with_error_status() {
    // exit from a fatal report of the core: the status says "error".
    if (fatal_in_progress()) _exit(3);
}

} // namespace

std::string with_errno(const std::string &text, int error) {
    return text + ": " + strerror(error);
}

std::string resolve_home(const std::string &option) {
    if (!option.empty()) return absolute(option);
    if (const char *env = getenv("VARNOSTIL_HOME"); env != nullptr) {
        // Set but empty is an error, while unset falls through to the defaults.
        if (env[0] == '\0')
            throw command_error("VARNOSTIL_HOME is set but empty: give the metadata directory");
        return absolute(env);
    }
    // Relative values of XDG_DATA_HOME are to be ignored.
    if (const char *xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/varnostil";
    return user_home() + "/.local/share/varnostil";
}

void make_home(const std::string &home) {
    struct stat st;
    if (stat(home.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw command_error(home + " is not a directory");
        return;
    }
    // Starts past the leading slash: for "/a/b/c" it makes /a and /a/b, and the last part is made
    // below with its own mode. EEXIST is no failure, as a parent may already be there.
    for (size_t slash = home.find('/', 1); slash != std::string::npos;
         slash = home.find('/', slash + 1)) {
        std::string parent = home.substr(0, slash);
        if (mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
            throw command_error(with_errno("cannot create " + parent, errno));
    }
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)
        throw command_error(with_errno("cannot create " + home, errno));
}

void start_core(const std::string &home) {
    std::string caution = shared_mount_caution(home);
    if (!caution.empty()) fputs(caution.c_str(), stderr);
    if (setenv("VARNOSTIL_HOME", home.c_str(), 1) != 0)
        throw command_error(with_errno("cannot set VARNOSTIL_HOME", errno));
    // Registered before fs_init, so that a fatal report during the start gets the error status
    // too.
    atexit(end_with_error_status);
    fs_init();
    // Root does not wait on locks other users hold (see meta_lock.h).
    set_no_wait_for_others(true);
}

} // namespace varnostil::command
