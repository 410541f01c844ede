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

// Waits until the clock the kernel stamps changes with has passed the change
// times of the directories named: a gc started then finds them quiet (one
// changed at the moment of its listing may have hidden a move from it).
void wait_until_quiet(const std::vector<std::string> &dirs);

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

    // One file as a writer on another machine and a reader here see it: the
    // writer's options and path to the file, the reader's, and the file
    // itself behind every client (read and damaged without the library).
    struct two_machines {
        harness::options writer, reader;
        std::string writer_path, reader_path, behind;
    };
    // Whether a process can be started in a process-id namespace of its own
    // (its id then names nothing on this machine, as a process on another
    // machine's does not): an empty string, or why not.
    static std::string own_pid_namespace_refused();
    // A writer under the library that this machine's process table does not
    // show (it runs in a process-id namespace of its own) rewrites blocks 5
    // and 6 of the 128-block file at views.behind with a pause after each,
    // while the reader here reads, checks and scrubs it: the reader is served
    // the writer's bytes, the command calls the file busy, and nothing is
    // repaired back. The writer then writes block 7 and ends without storing
    // (as kill -9 leaves it): the reader's next open takes its blocks as
    // written, and damage made after that is repaired.
    void writer_on_another_machine(const two_machines &views);

  private:
    std::vector<std::string> writer_script_;
    std::string go_;
    pid_t writer_ = -1;
};

} // namespace command_test
