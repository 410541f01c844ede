// What the names of the metadata directory are taken for.
#include <cstring>
#include <gtest/gtest.h>

#include "home/home_names.h"

namespace varnostil {
namespace {

TEST(home_names, each_kind_of_name_is_told_apart) {
    struct row {
        const char *name;
        home_name_kind kind;
        ino_t inode;
        pid_t pid;
    };
    const row rows[] = {
        {"00000000000a1b2c", home_name_kind::meta, 0xa1b2c, 0},
        {"ffffffffffffffff", home_name_kind::meta, static_cast<ino_t>(~0ULL), 0},
        {"00000000000a1b2c.intent", home_name_kind::intent, 0xa1b2c, 0},
        {"00000000000a1b2c.displaced", home_name_kind::displaced, 0xa1b2c, 0},
        {"00000000000a1b2c.4242.tmp", home_name_kind::temporary, 0xa1b2c, 4242},
        {"00000000000a1b2c.intent.17.tmp", home_name_kind::temporary, 0xa1b2c, 17},
        // A second file system's file of the same inode number.
        {"00000000000a1b2c-0000000000000803", home_name_kind::meta, 0xa1b2c, 0},
        {"00000000000a1b2c-0000000000000803.intent", home_name_kind::intent, 0xa1b2c, 0},
        {"00000000000a1b2c-0000000000000803.99.tmp", home_name_kind::temporary, 0xa1b2c, 99},
        {".lock", home_name_kind::lock, 0, 0},
        // Not ours: wrong case, length or ending, or no pid.
        {"00000000000A1B2C", home_name_kind::other, 0, 0},
        {"0000000000a1b2c", home_name_kind::other, 0, 0},
        {"00000000000a1b2c0", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c..tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.0.tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.12x.tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.intent.bak", home_name_kind::other, 0, 0},
        // ".intent" and ".tmp" with nothing between them (once read before
        // the name's start).
        {"0000000000000000.intent.tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c-0000000000000803.intent.tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.intent..tmp", home_name_kind::other, 0, 0},
        {"00000000000a1b2c.intent.5.tmp", home_name_kind::temporary, 0xa1b2c, 5},
        {"00000000000a1b2c-0803", home_name_kind::other, 0, 0},
        {"notes.txt", home_name_kind::other, 0, 0},
        {"", home_name_kind::other, 0, 0},
        {".events.1000", home_name_kind::events, 0, 0},
        {".events.0.1", home_name_kind::events, 0, 0},
        {".events.", home_name_kind::other, 0, 0},
        {".events.1000.2", home_name_kind::other, 0, 0},
        {".events.x", home_name_kind::other, 0, 0},
    };
    for (const row &r : rows) {
        home_name got = classify_home_name(r.name);
        EXPECT_EQ(got.kind, r.kind) << r.name;
        if (r.kind != home_name_kind::other && r.kind != home_name_kind::lock &&
            r.kind != home_name_kind::events) {
            EXPECT_EQ(got.inode, r.inode) << r.name;
        }
        EXPECT_EQ(got.pid, r.pid) << r.name;
        if (got.kind != home_name_kind::other && got.kind != home_name_kind::lock &&
            got.kind != home_name_kind::events) {
            const char *dash = strchr(r.name, '-');
            const char *dot = strchr(r.name, '.');
            size_t meta = dash != nullptr ? 33 : dot != nullptr ? dot - r.name : strlen(r.name);
            EXPECT_EQ(got.meta_length, meta) << r.name;
        }
    }
}

} // namespace
} // namespace varnostil
