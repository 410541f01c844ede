#include "command/shared_mount_caution.h"

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "command/home_survey.h"

namespace varnostil::command {

namespace {

// The mount point and type of the mount that holds path (an absolute path):
// the longest mount point of /proc/self/mountinfo that is path or a parent of it.
bool mount_of(const std::string &path, std::string *point, std::string *type) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    size_t best = 0;
    bool found = false;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, numbers, root, where;
        if (!(fields >> id >> parent >> numbers >> root >> where)) continue;
        std::string word, fs;
        while (fields >> word && word != "-") {
        }
        if (!(fields >> fs)) continue;
        std::string unescaped = unescape_mount_field(where);
        bool under = unescaped == "/" || path == unescaped ||
                     (path.compare(0, unescaped.size(), unescaped) == 0 &&
                      path.size() > unescaped.size() && path[unescaped.size()] == '/');
        if (under && unescaped.size() >= best) {
            best = unescaped.size();
            *point = unescaped;
            *type = fs;
            found = true;
        }
    }
    return found;
}

std::string read_whole(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::string caches_on(const std::vector<std::string> &translator_types, const std::string &cmdline) {
    std::string on;
    auto add = [&](const std::string &what) { on += (on.empty() ? "" : ", ") + what; };
    // The translators that keep content, attributes or names on the client,
    // or answer a call before the brick has it.
    for (const char *cache : {"quick-read", "io-cache", "read-ahead", "md-cache", "open-behind",
                              "write-behind", "readdir-ahead", "nl-cache"})
        for (const std::string &type : translator_types)
            if (type == std::string("performance/") + cache) {
                add(cache);
                break;
            }
    // The FUSE mount's: pages kept across opens, names and attributes
    // trusted for a second.
    for (const char *setting : {"--fopen-keep-cache=off", "--entry-timeout=0",
                                "--attribute-timeout=0"})
        if (cmdline.find(setting) == std::string::npos)
            add(std::string("no ") + setting);
    return on;
}

std::string shared_mount_caution(const std::string &home) {
    std::string point, type;
    if (!mount_of(home, &point, &type) || type != "fuse.glusterfs") return "";
    std::string graph = point + "/.meta/graphs/active";
    std::vector<std::string> types;
    DIR *dir = opendir(graph.c_str());
    if (dir == nullptr) return ""; // no description to read: nothing is claimed
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string t = read_whole(graph + "/" + name + "/type");
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        if (!t.empty()) types.push_back(t);
    }
    closedir(dir);
    std::string on = caches_on(types, read_whole(point + "/.meta/cmdline"));
    if (on.empty()) return "";
    return "varnostil: " + home + " is on a GlusterFS mount whose client caches are on (" + on +
           "): clients may undo each other's writes; turn them off (docs/design.md, \"Beyond one "
           "machine\")\n";
}

} // namespace varnostil::command
