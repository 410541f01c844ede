// A store when another process stored the file's meta file since this one
// last saw it: the table is merged with the file in one pass, so the other's
// stored writes are taken in, this one's own are kept, and a block that
// changed for no known reason keeps its slot (it stays damage). A read takes
// in what another process stored or is writing the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "whole_file/file_check.h"
#include "home/meta_file.h"
#include "whole_file/merged_store.h"
#include "calls/read_check.h"
#include "calls/write_accounting.h"
#include "intent_support.h"

namespace {

using namespace varnostil;
using unit::bytes;
using unit::page;

class store_merge : public unit::intent_test {
  protected:
    // Writes data at block b through record, as an interposed write does,
    // with the real write after the accounting.
    void write_block(open_file *record, int64_t b, const bytes &data) {
        block_io io(record, record->fd);
        write_span span{b * static_cast<off_t>(page), data.data(), data.size(), record->size()};
        ASSERT_TRUE(check_before_write(record, io, span));
        ASSERT_EQ(account_write(record, io, span), 0);
        record->must_store();
        ASSERT_EQ(::pwrite(record->fd, data.data(), data.size(), span.position),
                  static_cast<ssize_t>(data.size()));
    }

    void store(open_file *record) {
        block_io io(record, record->fd);
        store_record(record, io);
    }

    // The meta file holds exactly what the record does (the slots past those
    // it holds in memory are zero).
    ::testing::AssertionResult stored_as(const open_file *record) {
        bytes meta = read_path(meta_of(record));
        bytes expected(record->parity, record->parity + page);
        int64_t held = std::min(record->capacity(), record->blocks());
        expected.insert(expected.end(), record->slot(0), record->slot(0) + held * digest_size);
        expected.resize(page + static_cast<size_t>(record->blocks()) * digest_size, 0);
        if (meta == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "meta file of " << meta.size() << " bytes differs";
    }

    // Two records of one file, as two processes hold it: the first generated
    // and stored its metadata, the second loaded it. Blocks far apart so that
    // the runs they name in the intent log do not meet.
    void two_holders(const bytes &content) {
        write_file("f", content);
        a_ = open_record("f");
        ASSERT_NE(a_, nullptr);
        block_io io(a_, a_->fd);
        ASSERT_TRUE(generate_metadata(a_, io));
        unit::store_locked(a_);
        b_ = open_record("f");
        ASSERT_NE(b_, nullptr);
        ASSERT_EQ(load_meta(b_), 0);
    }

    open_file *a_ = nullptr, *b_ = nullptr;
};

TEST_F(store_merge, another_processes_stored_write_is_taken_in) {
    bytes content = unit::random_bytes(130 * page, 20);
    two_holders(content);
    bytes one = unit::random_bytes(page, 21), hundred = unit::random_bytes(page, 22);
    write_block(b_, 1, one);
    store(b_);
    write_block(a_, 100, hundred);
    store(a_);
    bytes model = read_file("f");
    std::copy(one.begin(), one.end(), content.begin() + page);
    std::copy(hundred.begin(), hundred.end(), content.begin() + 100 * page);
    ASSERT_EQ(model, content);
    EXPECT_TRUE(unit::describes(a_, model));
    EXPECT_TRUE(stored_as(a_));
}

TEST_F(store_merge, a_block_changed_for_no_known_reason_keeps_its_slot) {
    bytes content = unit::random_bytes(130 * page, 23);
    two_holders(content);
    write_block(b_, 1, unit::random_bytes(page, 24));
    store(b_);
    unsigned char original[digest_size];
    memcpy(original, a_->slot(50), digest_size);
    overwrite("f", 50 * page + 9, {0x5a}); // behind every process's back
    write_block(a_, 100, unit::random_bytes(page, 25));
    store(a_);
    EXPECT_EQ(memcmp(a_->slot(50), original, digest_size), 0);
    EXPECT_TRUE(stored_as(a_));
    bytes block1 = unit::block_of(read_file("f"), 1);
    unsigned char d[digest_size];
    get_md5(d, block1.data(), block1.size());
    EXPECT_EQ(memcmp(a_->slot(1), d, digest_size), 0) << "the other's write is taken in";
}

// Without another store in between, the record is stored as it is.
TEST_F(store_merge, a_store_nobody_else_came_between_is_the_record_itself) {
    bytes content = unit::random_bytes(10 * page + 5, 26);
    two_holders(content);
    write_block(a_, 3, unit::random_bytes(page, 27));
    store(a_);
    EXPECT_TRUE(unit::describes(a_, read_file("f")));
    EXPECT_TRUE(stored_as(a_));
    EXPECT_FALSE(unit::scratch_test::read_path(meta_of(a_) + ".intent").size() > 0)
        << "this process's entries go with the store";
}

// A read meets a block another process wrote and stored: its content
// stands (nothing is "repaired" back), the slot takes it in, and the parity
// is no longer trusted for a rebuild.
TEST_F(store_merge, a_read_takes_in_a_block_another_process_stored) {
    bytes content = unit::random_bytes(8 * page, 28);
    two_holders(content);
    bytes written = unit::random_bytes(page, 29);
    write_block(b_, 2, written);
    store(b_);
    bytes buffer(page);
    ASSERT_EQ(::pread(a_->fd, buffer.data(), page, 2 * page), static_cast<ssize_t>(page));
    block_io io(a_, a_->fd);
    EXPECT_TRUE(check_read(a_, io, 2 * page, buffer.data(), page));
    EXPECT_EQ(buffer, written);
    EXPECT_EQ(unit::block_of(read_file("f"), 2), written) << "the other's write stands";
    unsigned char d[digest_size];
    get_md5(d, written.data(), page);
    EXPECT_EQ(memcmp(a_->slot(2), d, digest_size), 0);
    EXPECT_TRUE(a_->parity_stale());
}

// The same for a block that a running process named and has not stored yet:
// its write, not damage, even though no meta file says so.
TEST_F(store_merge, a_read_takes_in_a_block_a_running_process_named) {
    bytes content = unit::random_bytes(8 * page, 30);
    two_holders(content);
    pid_t writer = fork();
    if (writer == 0) {
        pause();
        _exit(0);
    }
    put_entries(a_, {{static_cast<uint32_t>(writer), 0, start_of(writer), 0, 63}});
    bytes written = unit::random_bytes(page, 31);
    overwrite("f", 5 * page, written); // the other process's write
    bytes buffer(page);
    ASSERT_EQ(::pread(a_->fd, buffer.data(), page, 5 * page), static_cast<ssize_t>(page));
    block_io io(a_, a_->fd);
    EXPECT_TRUE(check_read(a_, io, 5 * page, buffer.data(), page));
    EXPECT_EQ(buffer, written);
    EXPECT_EQ(unit::block_of(read_file("f"), 5), written);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

} // namespace
