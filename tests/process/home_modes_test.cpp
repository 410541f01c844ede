// The metadata directory's own mode, and its parents': one that other users
// may write without the sticky bit is refused at start-up with one report,
// before the host runs; anything else starts.
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "harness.h"

using namespace harness;

namespace {

class home_modes : public process_test {};

TEST_F(home_modes, a_directory_others_may_write_without_the_sticky_bit_is_refused) {
    struct mode_case {
        mode_t parent;
        mode_t home;
        bool starts;
    };
    const mode_case cases[] = {
        {0755, 0700, true},  {0755, 0755, true},  {0755, 01777, true}, {0755, 03770, true},
        {0755, 0770, false}, {0755, 0775, false}, {0755, 0777, false}, {0755, 02770, false},
        {0775, 0700, true},  {01777, 0700, true}, {0777, 0700, false},
    };
    int n = 0;
    for (mode_case c : cases) {
        SCOPED_TRACE(std::to_string(c.parent) + " / " + std::to_string(c.home));
        std::string parent = root + "/p" + std::to_string(n++);
        std::string meta = parent + "/meta";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(meta.c_str(), 0700), 0);
        ASSERT_EQ(chmod(meta.c_str(), c.home), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
        options opt;
        opt.home = meta;
        result r = under({"/bin/echo", "ran"}, opt);
        if (c.starts) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "ran\n");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "") << "refused before the host runs";
            // The report names the directory as resolved (TMPDIR may lead
            // through a link).
            std::string bad = c.home & 0022 && !(c.home & S_ISVTX) ? meta : parent;
            char resolved[PATH_MAX];
            ASSERT_NE(realpath(bad.c_str(), resolved), nullptr);
            bad = resolved;
            EXPECT_EQ(r.err, "Error: fs_init: VARNOSTIL_HOME " + meta + ": " + bad +
                                 " is writable by other users and not sticky\n");
        }
    }
}

} // namespace
