// Finding the record of a descriptor the host passes in: the lookup changes
// nothing, and only the call that works with the descriptor finishes a
// mapping gone stale behind the library (stored as its close would store it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "calls/file_state.h"
#include "frame/descriptor_table.h"
#include "unit_support.h"

namespace {

using namespace varnostil;

class record_lookup : public unit::scratch_test {};

// Rows: the descriptor closed behind the library, and its number given to
// another file (a dup2 the library did not see).
TEST_F(record_lookup, a_lookup_leaves_a_stale_mapping_for_the_call_to_finish) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "closed");
        std::string name = replaced ? "replaced" : "closed";
        open_file *record = generated(name, unit::random_bytes(3 * unit::page, 4));
        ASSERT_NE(record, nullptr);
        write_file("other", unit::random_bytes(unit::page, 5));
        int fd = record->fd;
        attach_descriptor(record, fd);
        record->must_store(); // the metadata was generated, as at a first open
        std::string meta = meta_of(record);
        ino_t inode = record->inode;
        if (replaced) {
            int other = ::open(path("other").c_str(), O_RDONLY);
            ASSERT_GE(other, 0);
            ASSERT_EQ(::dup2(other, fd), fd);
            ::close(other);
        } else {
            ASSERT_EQ(::close(fd), 0);
        }

        struct stat st;
        EXPECT_EQ(record_of(fd, &st), nullptr);
        EXPECT_EQ(get_open_file(fd), record) << "the lookup let the mapping go";
        EXPECT_NE(::access(meta.c_str(), F_OK), 0) << "the lookup stored the record";

        open_file *now = record_for_call(fd, &st);
        open_file *mapped = get_open_file(fd);
        EXPECT_TRUE(mapped == nullptr || mapped->inode != inode) << "the stale mapping stayed";
        EXPECT_EQ(::access(meta.c_str(), F_OK), 0) << "the stale record was not stored";
        if (replaced) {
            ASSERT_NE(now, nullptr);
            EXPECT_TRUE(now->names(st)) << "the descriptor joins the file it names now";
            release_descriptor(fd, true, &st);
        } else {
            EXPECT_EQ(now, nullptr);
        }
    }
}

} // namespace
