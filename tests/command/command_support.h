// Running the varnostil command as a user does, in a test's fresh directories,
// and looking at what it printed and left on disk.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace command_test {

std::string command_path();

// Every file of a directory with its content and extended attributes, and
// the directory's own listing: two snapshots are equal only when nothing in
// it changed.
std::map<std::string, std::string> snapshot_dir(const std::string &dir);

// The JSON objects of output, one a line.
std::vector<nlohmann::json> json_lines(const std::string &output);

class command_test : public harness::process_test {
  protected:
    // varnostil ARGS with this test's metadata directory in VARNOSTIL_HOME,
    // run in the work directory and not under the library.
    harness::result varnostil(const std::vector<std::string> &args, harness::options opt = {});

    harness::options in_work() const {
        harness::options opt;
        opt.cwd = work;
        return opt;
    }

    // A file of size random bytes, protected.
    void write_protected(const std::string &name, size_t size, unsigned seed);

    // A live writer under the library: it has written block 0 of name (so
    // its blocks are named in the intent log) and waits, unstored, until
    // release() is called.
    void start_live_writer(const std::string &name);
    void release_live_writer();

  private:
    std::vector<std::string> writer_script_;
    std::string go_;
    pid_t writer_ = -1;
};

} // namespace command_test
