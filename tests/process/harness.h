// Running a host under the library with a fresh metadata directory, capturing
// what it prints and how it ends; and looking at files and meta files from
// outside the library.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

struct result {
    int status = -1; // exit status, when the host exited
    int signal = 0;  // the signal that ended it, otherwise
    std::string out; // its standard output
    std::string err; // its standard error
    bool exited() const { return signal == 0; }
};

struct options {
    bool preload = true;                    // LD_PRELOAD the library
    std::optional<std::string> home;        // VARNOSTIL_HOME; unset when empty optional
    std::string input;                      // fed to standard input (else /dev/null)
    std::string cwd;                        // working directory (else the fixture's work dir)
    std::map<std::string, std::string> env; // further variables
    int timeout_seconds = 60;
    long kill_after_us = -1; // SIGKILL the host this long after it started
};

// The built library (and the full one) and a host of our own (tests/hosts/NAME.cpp).
std::string library();
std::string full_library();
std::string host(const std::string &name);

// Runs argv (argv[0] looked up on PATH) and waits for it.
result run(const std::vector<std::string> &argv, const options &opt);

// Whole files, read and written without the library.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
// Overwrites bytes at offset without changing the file's length (damage
// behind the library's back).
void overwrite(const std::string &path, off_t offset, const std::string &bytes);
std::string random_bytes(size_t length, unsigned seed);
bool exists(const std::string &path);
// The file's length, or -1 when it does not exist.
off_t file_size(const std::string &path);
// The names in a directory, sorted, without "." and ".." and the metadata
// directory's lock file.
std::vector<std::string> list_dir(const std::string &path);
// The modification time of a file in nanoseconds, or -1 when it does not exist.
long long mtime_ns(const std::string &path);

// Takes the meta lock of file as another process of the library would (type
// F_RDLCK or F_WRLCK, on the lock file of the file's owner in home): the
// descriptor that holds it (closing it lets the lock go), or -1.
int hold_meta_lock(const std::string &home, const std::string &file, short type);

// Byte strings compared without printing them: the lengths and the first
// offset where they differ.
::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// The meta file path of a file, and what an independent generation from the
// file's raw bytes would store in it (parity block, then the digest slots).
std::string meta_path(const std::string &home, const std::string &file);
std::string expected_meta(const std::string &file);
// Whether meta (a meta file's content) describes file exactly: as
// expected_meta, at any slot count that covers the file's blocks, the slots
// past them zero (a meta file keeps the count it was stored with while the
// file system changes the allocation the count follows).
::testing::AssertionResult describes(const std::string &meta, const std::string &file);

// A test with a fresh directory: home/ is the metadata directory, work/ the
// host's working directory; removed afterwards.
class process_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs argv under the library with this test's metadata directory.
    result under(const std::vector<std::string> &argv, options opt = {});
    // Runs argv without the library.
    result plain(const std::vector<std::string> &argv, options opt = {});
    std::string path(const std::string &name) const { return work + "/" + name; }
    std::string meta_of(const std::string &name) const { return meta_path(home, path(name)); }
    // Inverts count bytes of the file (a name in work/, or an absolute path) at
    // offset with a plain dd (conv=notrunc), behind the library's back.
    void damage(const std::string &name, off_t offset, size_t count = 4);
    // The file's meta file exists and holds exactly what generation from the
    // file's raw bytes gives.
    ::testing::AssertionResult meta_in_step(const std::string &name) const;

    std::string root, home, work;
};

} // namespace harness
