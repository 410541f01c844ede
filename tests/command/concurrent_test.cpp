// The command beside a host that keeps opening, writing and closing a file:
// whatever moment check or repair meets, its verdict is intact or busy, it
// writes nothing, and every write of the host stands.
#include <atomic>
#include <thread>

#include "../hosts/pattern.h"
#include "command_support.h"

namespace command_test {
namespace {

TEST_F(command_test, check_and_repair_beside_a_busy_host_never_call_its_writes_damage) {
    constexpr int rounds = 150;
    write_protected("f", 16 * 4096, 1);
    std::vector<std::string> script{harness::host("scripted")};
    for (int i = 0; i < rounds; ++i) {
        // Rewrites block i % 16 with seed 100 + i, a store at every close.
        script.push_back("open:1:" + path("f"));
        script.push_back("write:1:" + std::to_string((i % 16) * 4096) +
                         ":4096:" + std::to_string(100 + i));
        script.push_back("close:1");
    }
    std::atomic<bool> done{false};
    harness::result host;
    std::thread writer([&] {
        host = under(script);
        done = true;
    });
    while (!done) {
        for (const char *sub : {"check", "repair"}) {
            auto r = varnostil({sub, "--json", path("f")});
            auto objects = json_lines(r.out);
            ASSERT_EQ(objects.size(), 1u) << r.out << r.err;
            std::string verdict = objects[0]["verdict"];
            EXPECT_TRUE(verdict == "intact" || verdict == "busy") << sub << ": " << r.out;
            EXPECT_EQ(r.status, 0) << sub << ": " << r.out;
        }
    }
    writer.join();
    ASSERT_EQ(host.status, 0) << host.err;
    std::string expected;
    for (int b = 0; b < 16; ++b) {
        int last = (rounds - 1 - b) / 16 * 16 + b; // the last round that wrote block b
        expected += pattern::bytes(100 + last, b * 4096, 4096);
    }
    EXPECT_TRUE(harness::same_bytes(harness::read_file(path("f")), expected))
        << "a write of the host was undone";
    EXPECT_EQ(varnostil({"check", path("f")}).out, path("f") + ": intact\n");
}

// A writer whose process this machine cannot see (as a writer on another
// client of a shared file system): while it runs, readers here neither drop
// its entries nor repair its later writes back, and once it has ended its
// blocks are taken as written.
TEST_F(command_test, a_writer_this_machine_cannot_see_keeps_its_writes) {
    std::string refused = own_pid_namespace_refused();
    if (!refused.empty()) GTEST_SKIP() << refused;
    write_protected("F", 128 * 4096, 9);
    two_machines views{in_work(), in_work(), path("F"), path("F"), path("F")};
    writer_on_another_machine(views);
}

} // namespace
} // namespace command_test
