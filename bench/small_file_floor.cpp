// What reading a small file costs at least, with and without a check, on this
// machine: the system calls and the one-block MD5 the library makes for a
// 4 KiB file that is in step with its meta file, made directly here, without
// the library's logic around them. Per file (2,000 files of 4 KiB, in the page
// cache, cycled):
//
//   0  the host's own work, as cat does it: open, fstat, read, a write to
//      /dev/null, the read that meets the end, close
//   1  0 and the least any check at open needs: the descriptor's status, the
//      meta file's open, read and close, the block's read and its MD5
//   2  1 and what the library's rules add: the meta file's owner and identity
//      (fstat, xattr), the intent log's lookup, the lookup that keeps the
//      metadata directory's own files unprotected, the status before each
//      read and the write, the offset after the read, the status at close
//
// The ratio of 1 (or 2) to 0 is the least the library can add to a program
// that reads many small files; whole-process figures are in whole_process.sh.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "blocks/md5.h"

namespace {

constexpr int file_count = 2000;
constexpr size_t file_bytes = 4096;

class small_files {
  public:
    small_files() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/varnostil_floor_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("small_file_floor: mkdtemp");
            exit(1);
        }
        dir_ = pattern;
        home_ = dir_ + "/home";
        mkdir(home_.c_str(), 0755);
        std::vector<unsigned char> bytes(file_bytes);
        unsigned x = 7;
        for (int i = 0; i < file_count; ++i) {
            for (auto &b : bytes)
                b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
            std::string name = dir_ + "/" + std::to_string(i);
            write_whole(name, bytes.data(), bytes.size());
            struct stat st;
            stat(name.c_str(), &st);
            char meta[64];
            snprintf(meta, sizeof meta, "/%016lx", static_cast<unsigned long>(st.st_ino));
            // A meta file's length: one slot and the parity block.
            std::vector<unsigned char> table(16 + file_bytes + 112);
            write_whole(home_ + meta, table.data(), table.size());
            names_.push_back(name);
            metas_.push_back(home_ + meta);
        }
    }
    ~small_files() {
        nftw(
            dir_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    const std::string &name(int i) const { return names_[static_cast<size_t>(i)]; }
    const std::string &meta(int i) const { return metas_[static_cast<size_t>(i)]; }
    const std::string &home() const { return home_; }

  private:
    static void write_whole(const std::string &path, const void *data, size_t length) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data, length) != static_cast<ssize_t>(length)) {
            perror("small_file_floor: write");
            exit(1);
        }
        close(fd);
    }
    std::string dir_, home_;
    std::vector<std::string> names_, metas_;
};

void BM_small_file_floor(benchmark::State &state) {
    const int level = static_cast<int>(state.range(0));
    static small_files files;
    static unsigned char buffer[131072], block[file_bytes], meta[file_bytes + 128];
    int sink = open("/dev/null", O_WRONLY);
    std::string missing = files.home() + "/no-such-name";
    int i = 0;
    for (auto _ : state) {
        int fd = open(files.name(i).c_str(), O_RDONLY);
        struct stat st;
        struct statx sx;
        if (level >= 1) {
            statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx);
            if (level >= 2) stat(missing.c_str(), &st);
            int m = open(files.meta(i).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (level >= 2) {
                fstat(m, &st);
                char owner[128];
                fgetxattr(m, "user.varnostil.owner", owner, sizeof owner);
                int intent = open(missing.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (intent >= 0) close(intent);
            }
            struct iovec parts[2] = {{meta, 16}, {meta + 16, file_bytes}};
            preadv(m, parts, 2, 0);
            close(m);
            pread(fd, block, file_bytes, 0);
            const unsigned char *blocks[1] = {block};
            unsigned char digest[1][varnostil::digest_size];
            varnostil::md5_blocks(blocks, 1, digest);
            benchmark::DoNotOptimize(digest);
        }
        fstat(fd, &st);
        if (level >= 2) statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (level >= 2) {
            lseek(fd, 0, SEEK_CUR);
            statx(sink, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
        }
        if (n > 0 && write(sink, buffer, static_cast<size_t>(n)) < 0) state.SkipWithError("write");
        if (level >= 2) statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx);
        n = read(fd, buffer, sizeof buffer);
        if (level >= 2) fstat(fd, &st);
        close(fd);
        i = (i + 1) % file_count;
    }
    close(sink);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_small_file_floor)->Arg(0)->Arg(1)->Arg(2);

} // namespace
