// Feeds every file of the given corpus directories (or files) to one entry
// point, as a libFuzzer run would: `fuzz_replay intent DIR...` or
// `fuzz_replay meta DIR...`, `fuzz_replay home_name DIR...`. Exits 0 when every input was taken; a fault is
// the sanitizers' to report.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_targets.h"

namespace {

// Returns 1 only if the file cannot be opened; the target's own result is ignored.
int replay_file(int (*target)(const uint8_t *, size_t), const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz_replay: cannot read %s\n", path.c_str());
        return 1;
    }
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // is passed on with size 0.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fuzz_replay intent|meta|home_name CORPUS...\n");
        return 2;
    }
    int (*target)(const uint8_t *, size_t) = strcmp(argv[1], "intent") == 0 ? fuzz::intent_reader
                                             : strcmp(argv[1], "meta") == 0 ? fuzz::meta_loader
                                             : strcmp(argv[1], "home_name") == 0
                                                 ? fuzz::home_name_classifier
                                                 : nullptr;
    if (target == nullptr) {
        fprintf(stderr, "fuzz_replay: no entry point %s\n", argv[1]);
        return 2;
    }
    int failures = 0, inputs = 0;
    for (int i = 2; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "fuzz_replay: no %s\n", argv[i]);
            ++failures;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += replay_file(target, argv[i]);
            ++inputs;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr) {
            ++failures;
            continue;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
        closedir(dir);
        for (const std::string &name : names) {
            failures += replay_file(target, name);
            ++inputs;
        }
    }
    printf("fuzz_replay %s: %d inputs\n", argv[1], inputs);
    return failures == 0 && inputs > 0 ? 0 : 1;
}
