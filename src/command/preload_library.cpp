/*
 * Finds the shared library to preload by taking the directory of the running executable and trying
 * a few places relative to it, then joins the result with whatever LD_PRELOAD already named. The
 * search gives a resolved path or throws. The joined value puts that path first and drops older
 * entries by base name, wherever they lie. Nothing is cached, so each call asks the file system
 * anew.
 */
#include "command/preload_library.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "command/command_error.h"

namespace varnostil::command {

namespace {

std::string own_directory() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw command_error(with_errno("cannot find where varnostil is installed", errno));
    buffer[n] = '\0';
    std::string path(buffer);
    // Cuts at the last slash and leaves none at the end: /opt/bin/varnostil gives /opt/bin.
    return path.substr(0, path.rfind('/'));
}

bool regular_file(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

#ifndef VARNOSTIL_LIBRARY_DESTINATION
#define VARNOSTIL_LIBRARY_DESTINATION "lib/varnostil"
#endif

// Installed: PREFIX/bin/varnostil and PREFIX/<library destination>/NAME. In
// the build tree: the command beside the libraries.
std::string find_named(const std::string &dir, const char *name) {
    for (const std::string &candidate : {dir + "/../" VARNOSTIL_LIBRARY_DESTINATION "/" + name,
                                         dir + "/../lib/varnostil/" + name, dir + "/" + name}) {
        if (!regular_file(candidate)) continue;
        char resolved[PATH_MAX];
        // realpath takes out the /../ and any symbolic links; a candidate that fails to resolve is
        // passed over like a missing one.
        if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
    }
    return "";
}

bool ours(const std::string &entry) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is compared whole.
    std::string base = entry.substr(entry.rfind('/') + 1);
    return base == full_library_name || base == eight_library_name;
}

std::vector<std::string> split_preload(const char *value) {
    std::vector<std::string> out;
    std::string item;
    for (const char *p = value; p != nullptr && *p != '\0'; ++p) {
        // The dynamic loader splits LD_PRELOAD at colons and spaces alike. Empty items are
        // dropped, so "a.so: b.so" gives two entries.
        if (*p == ':' || *p == ' ') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += *p;
        }
    }
    if (!item.empty()) out.push_back(item);
    return out;
}

} // namespace

std::string find_preload_library(bool eight) {
    std::string dir = own_directory();
    if (!eight) {
        std::string full = find_named(dir, full_library_name);
        if (!full.empty()) return full;
    }
    std::string library = find_named(dir, eight_library_name);
    if (library.empty())
        throw command_error(std::string("cannot find ") + eight_library_name + " beside " + dir +
                            " or in " + dir + "/../" VARNOSTIL_LIBRARY_DESTINATION);
    return library;
}

std::string without_our_libraries(const char *existing) {
    std::string out;
    for (const std::string &entry : split_preload(existing)) {
        if (ours(entry)) continue;
        if (!out.empty()) out += ':';
        out += entry;
    }
    return out;
}

std::string preload_value(const std::string &library, const char *existing) {
    // Such a path would be split into pieces by the loader, so it is refused before the value is
    // built.
    if (library.find_first_of(": ") != std::string::npos)
        throw command_error("the library's path holds a space or colon, which LD_PRELOAD cannot "
                            "carry: " +
                            library);
    std::string rest = without_our_libraries(existing);
    return rest.empty() ? library : library + ":" + rest;
}

} // namespace varnostil::command
