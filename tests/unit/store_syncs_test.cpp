// What a store makes durable, counted by the syncs it asks of the file
// system: the file's data, the meta file's content, the metadata directory.
// Each is paid only where a power cut could otherwise leave a meta file that
// holds the file to bytes it does not have.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "calls/write_accounting.h"
#include "frame/real_calls.h"
#include "home/home.h"
#include "whole_file/file_check.h"
#include "whole_file/merged_store.h"
#include "intent_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

// The syncs made while a counter is installed, by what they were of.
struct sync_count {
    int data = 0, home_files = 0, directories = 0;
};
sync_count counted;
ino_t counted_file = 0;
fdatasync_fn real_fdatasync = nullptr;
fsync_fn real_fsync = nullptr;

void count_sync(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        ++counted.directories;
    else if (st.st_ino == counted_file)
        ++counted.data;
    else
        ++counted.home_files;
}
int counting_fdatasync(int fd) {
    count_sync(fd);
    return real_fdatasync(fd);
}
int counting_fsync(int fd) {
    count_sync(fd);
    return real_fsync(fd);
}

class store_syncs : public unit::intent_test {
  protected:
    void SetUp() override {
        unit::intent_test::SetUp();
        real_fdatasync = o_fdatasync;
        real_fsync = o_fsync;
    }
    void TearDown() override {
        o_fdatasync = real_fdatasync;
        o_fsync = real_fsync;
        unit::intent_test::TearDown();
    }

    // Writes data at offset through record as an interposed write does.
    void write_at(open_file *record, off_t offset, const bytes &data) {
        block_io io(record, record->fd);
        write_span span{offset, data.data(), data.size(), record->size()};
        ASSERT_TRUE(check_before_write(record, io, span));
        ASSERT_EQ(account_write(record, io, span), 0);
        record->must_store();
        ASSERT_EQ(::pwrite(record->fd, data.data(), data.size(), offset),
                  static_cast<ssize_t>(data.size()));
    }

    // The syncs of the record's store.
    sync_count store(open_file *record) {
        counted = {};
        counted_file = record->inode;
        o_fdatasync = counting_fdatasync;
        o_fsync = counting_fsync;
        block_io io(record, record->fd);
        store_record(record, io);
        o_fdatasync = real_fdatasync;
        o_fsync = real_fsync;
        return counted;
    }

    // A record of name, made as the open check makes it: a new empty file
    // (nothing stored), or one of content whose meta file is on disk.
    open_file *opened(const std::string &name, const bytes *content) {
        write_file(name, content != nullptr ? *content : bytes{});
        open_file *record = open_record(name);
        if (record == nullptr) return nullptr;
        block_io io(record, record->fd);
        if (content == nullptr) {
            note_no_meta(record);
            return record;
        }
        EXPECT_TRUE(generate_metadata(record, io));
        unit::store_locked(record);
        del_open_file(record);
        record = open_record(name);
        EXPECT_EQ(load_meta(record), 0);
        return record;
    }
};

// A table of what a writer did since its open, and what its store syncs.
TEST_F(store_syncs, only_what_a_cut_could_contradict_is_synced) {
    const bytes content = unit::random_bytes(8 * page, 3);
    const bytes block = unit::random_bytes(page, 4);
    enum class since { appended, rewrote, rewrote_then_synced, synced_then_rewrote };
    const struct {
        const char *what;
        bool protected_file; // a meta file describing the content is on disk
        since done;
        int data, home_files, directories;
    } cases[] = {
        // A new file: no meta file on disk to contradict it, so neither the
        // meta file nor its name is synced; rewritten bytes are written out
        // (a new meta file could otherwise reach the disk before them).
        {"a new file written", false, since::appended, 0, 0, 0},
        {"a new file rewritten", false, since::rewrote, 1, 0, 0},
        {"a new file rewritten, synced by the program", false, since::rewrote_then_synced, 0, 0,
         0},
        // A file whose meta file is on disk: the new one's content always,
        // and where bytes below the length changed, the data before it and
        // the name after it.
        {"a protected file grown", true, since::appended, 0, 1, 0},
        {"a protected file rewritten", true, since::rewrote, 1, 1, 1},
        {"a protected file rewritten, synced by the program", true, since::rewrote_then_synced, 0,
         1, 1},
        {"a protected file synced, then rewritten", true, since::synced_then_rewrote, 1, 1, 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "f" + std::to_string(n++);
        open_file *record = opened(name, c.protected_file ? &content : nullptr);
        ASSERT_NE(record, nullptr);
        off_t end = c.protected_file ? static_cast<off_t>(content.size()) : 0;
        write_at(record, end, block);
        if (c.done == since::synced_then_rewrote) record->note_synced(changes_named());
        if (c.done != since::appended) write_at(record, 0, unit::random_bytes(100, 5));
        if (c.done == since::rewrote_then_synced) record->note_synced(changes_named());
        sync_count made = store(record);
        EXPECT_EQ(made.data, c.data);
        EXPECT_EQ(made.home_files, c.home_files);
        EXPECT_EQ(made.directories, c.directories);
        // What was stored is what the next open finds.
        del_open_file(record);
        open_file *again = open_record(name);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(load_meta(again), 0);
        block_io io(again, again->fd);
        EXPECT_TRUE(check_file(again, io).clean());
        del_open_file(again);
    }
}

} // namespace
