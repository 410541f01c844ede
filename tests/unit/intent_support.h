// A fixture for tests of the intent log: reading and writing its entries
// directly, and a process's start time read here independently of the library.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "home/write_intent.h"
#include "unit_support.h"

namespace unit {

class intent_test : public scratch_test {
  protected:
    std::string intent_of(const varnostil::open_file *record) const {
        return meta_of(record) + ".intent";
    }

    std::vector<varnostil::intent_entry> entries_of(const varnostil::open_file *record) const {
        bytes raw = read_path(intent_of(record));
        std::vector<varnostil::intent_entry> out(raw.size() / sizeof(varnostil::intent_entry));
        if (!out.empty()) memcpy(out.data(), raw.data(), out.size() * sizeof(varnostil::intent_entry));
        return out;
    }

    void put_entries(const varnostil::open_file *record,
                     const std::vector<varnostil::intent_entry> &entries) {
        {
            std::ofstream f(intent_of(record), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(entries.data()),
                    static_cast<std::streamsize>(entries.size() * sizeof(varnostil::intent_entry)));
        }
        // The owner's own, writable by no one else, whatever the umask.
        ::chmod(intent_of(record).c_str(), 0600);
    }

    // Field 22 of /proc/PID/stat.
    static uint64_t start_of(pid_t pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i)
            rest >> field;
        return std::stoull(field);
    }
};

} // namespace unit
