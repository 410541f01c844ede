// Word of every repair and refusal: a program under the library meets damage,
// and its user's event log tells of it (one line each), events lists it and
// status counts it. In a shared directory the log is the user's own.
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "command_support.h"

namespace command_test {
namespace {

// The tests put one fault into a file the library has a record of, let a program read it, and
// compare what the raw log, the events command and the status command say. A test first writes F
// and then damages it either behind a host that already has it open (open_then_damage) or before a
// fresh open, since the two paths lead to different events. The log under home lasts for the whole
// test, so later counts include the events of earlier runs. Offsets are built as a block number
// times this size.
constexpr off_t bs = 4096;

class events : public command_test {
  protected:
    // The name ends in the numeric user id, so users who share one home have separate logs. The
    // default is the test's own user; the two-user test passes another id.
    std::string log_path(uid_t uid = geteuid()) const {
        return home + "/.events." + std::to_string(uid);
    }
    // A log that does not exist gives an empty list, because the first getline fails, so a check
    // of the size also catches a missing log.
    std::vector<std::string> log_lines(uid_t uid = geteuid()) const {
        std::vector<std::string> lines;
        std::ifstream in(log_path(uid));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // F: ten blocks of seed 7's pattern, written under the library.
    void write_f() {
        // 40960 bytes are 10 blocks of 4096, numbered 0 to 9. Later read steps name the same range
        // and seed. A failed ASSERT returns from this helper only, not from the calling test.
        auto r = under({harness::host("scripted"), "open:a:F", "write:a:0:40960:7", "close:a"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The scripted host opens F, and only once it has (the check at open is
    // done) are the blocks damaged behind it; then it runs steps.
    harness::result open_then_damage(const std::vector<off_t> &offsets,
                                     const std::vector<std::string> &steps,
                                     harness::options opt = {}) {
        // Two files serve as the handshake: the host makes "opened" after its open and then waits
        // for "go", so the damage falls between the open and the first read.
        std::vector<std::string> argv{harness::host("scripted"), "open:a:F",
                                      "signal:" + path("opened"), "await:" + path("go")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        harness::result r;
        // The thread writes r through a reference, so r may be read only after the join.
        std::thread host([&] { r = under(argv, opt); });
        // Waits at most 2000 times 5 ms, about 10 s. If the host never opens F, the code still
        // goes on to write "go" and join the thread, which must not be destroyed unjoined.
        for (int i = 0; i < 2000 && !harness::exists(path("opened")); ++i)
            usleep(5000);
        for (off_t at : offsets)
            damage("F", at);
        harness::write_file(path("go"), "");
        host.join();
        return r;
    }
    // What events --json and status --json say.
    std::vector<nlohmann::json> listed() {
        auto r = varnostil({"events", "--json"}, in_work());
        EXPECT_EQ(r.status, 0) << r.err;
        return json_lines(r.out);
    }
    // The option is passed only when since is not empty. Output that holds no JSON line fails the
    // expectation and returns a null value, so that j[0] is not read from an empty list.
    nlohmann::json status_counts(const std::string &since = "") {
        std::vector<std::string> args{"status", "--json"};
        if (!since.empty()) args.insert(args.end(), {"--since", since});
        auto r = varnostil(args, in_work());
        auto j = json_lines(r.out);
        EXPECT_EQ(j.size(), 1u) << r.out << r.err;
        return j.empty() ? nlohmann::json() : j[0]["events"]["counts"];
    }
};

TEST_F(events, a_read_that_repairs_is_told_in_the_log_events_and_status) {
    write_f();
    // Offset 2 * 4096 + 9 = 8201 is byte 9 of block 2, the block number expected in all the
    // accounts below.
    auto r = open_then_damage({2 * bs + 9}, {"read:a:0:40960:7", "close:a"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The file comes last in the line and is captured up to its end, so a path with spaces is
    // still taken whole.
    std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z repaired pid=\d+ )"
                    R"(program=host_scripted block=2 file=(.*)$)");
    // The match keeps iterators into lines[0], so lines must stay unchanged while m is used.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_EQ(m[1], path("F"));
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log names the user's files: it is theirs alone";

    auto e = listed();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["kind"], "repaired");
    EXPECT_EQ(e[0]["block"], 2);
    EXPECT_EQ(e[0]["file"], path("F"));
    EXPECT_EQ(e[0]["program"], "host_scripted");
    EXPECT_EQ(status_counts()["repaired"], 1);
    EXPECT_EQ(status_counts("1h")["repaired"], 1);
    // The event lies before this date, so the same log now counts none.
    EXPECT_EQ(status_counts("2999-01-01")["repaired"], 0);
    auto text = varnostil({"status"}, in_work());
    EXPECT_NE(text.out.find("events:             1 since"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(path("F") + ": block 2 repaired (host_scripted, pid"),
              std::string::npos)
        << text.out;
    // The log is the library's own: the check of the directory leaves it be.
    EXPECT_EQ(varnostil({"check", log_path()}, in_work()).out,
              log_path() + ": not a file the library protects (pseudo file system or metadata "
                           "directory)\n");
}

TEST_F(events, a_read_refused_is_told) {
    write_f();
    // Blocks 1 and 4 damaged after the open: the parity proves neither, and
    // the read that meets block 1 is refused.
    auto r = open_then_damage({1 * bs, 4 * bs + 100}, {"read:a:0:40960:7"});
    EXPECT_EQ(r.status, 1) << "the read must fail";
    auto e = listed();
    // One event only: the read fails at block 1, and block 4 adds no line of its own.
    ASSERT_EQ(e.size(), 1u) << varnostil({"events"}, in_work()).out;
    EXPECT_EQ(e[0]["kind"], "refused");
    EXPECT_EQ(e[0]["block"], 1);
    auto counts = status_counts();
    EXPECT_EQ(counts["repaired"], 0);
    EXPECT_EQ(counts["refused"], 1);
    // A refused read is counted apart from damage beyond repair, which the next test gets from an
    // open.
    EXPECT_EQ(counts["beyond-repair"], 0);
    auto text = varnostil({"events"}, in_work());
    EXPECT_NE(text.out.find(path("F") + ": block 1 read refused (host_scripted, pid "),
              std::string::npos)
        << text.out;
}

TEST_F(events, an_open_that_finds_damage_beyond_repair_is_told) {
    write_f();
    // Here the damage is done before the program starts, so the check at open meets it.
    damage("F", 3 * bs);
    damage("F", 6 * bs);
    auto r = under({"cat", "F"});
    EXPECT_NE(r.status, 0);
    auto e = listed();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[0]["kind"], "beyond-repair");
    // This event speaks of the whole file, so it has no block number; the refusal after it names
    // block 3, the first damaged one in reading order.
    EXPECT_TRUE(e[0]["block"].is_null());
    EXPECT_EQ(e[0]["program"], "cat");
    EXPECT_EQ(e[1]["kind"], "refused");
    EXPECT_EQ(e[1]["block"], 3);
    EXPECT_EQ(status_counts()["beyond-repair"], 1);

    // A program that tries the refused block again and again adds one line.
    size_t before = listed().size();
    harness::options full;
    // pread is seen by the full library, and the script below reads through os.pread.
    full.env["LD_PRELOAD"] = harness::full_library();
    auto retries = under({"python3", "-c",
                          "import os\n"
                          "fd = os.open('F', os.O_RDONLY)\n"
                          "for _ in range(5):\n"
                          "    try: os.pread(fd, 4096, 3 * 4096)\n"
                          "    except OSError: pass\n"},
                         full);
    EXPECT_EQ(retries.status, 0) << retries.err;
    auto after = listed();
    ASSERT_EQ(after.size(), before + 2) << "the open's word, and one refusal";
    EXPECT_EQ(after.back()["kind"], "refused");
    EXPECT_EQ(after.back()["program"], "python3");

    // status --metrics: the same counts, for node_exporter (cat's open and
    // python's).
    auto m = varnostil({"status", "--metrics", "-"}, in_work());
    // The newline in the searched text fixes the count at 2; without it 20 would match too.
    EXPECT_NE(m.out.find("varnostil_events{home=\"" + home + "\",kind=\"beyond-repair\"} 2\n"),
              std::string::npos)
        << m.out;
}

TEST_F(events, with_syslog_each_event_is_a_warning_datagram_to_dev_log) {
    if (system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "no strace";
    write_f();
    harness::options opt;
    opt.env["VARNOSTIL_SYSLOG"] = "1";
    auto r = open_then_damage({5 * bs}, {"read:a:0:40960:7", "close:a"}, opt);
    (void)r;
    // Run again under strace to see the datagram (there may be no system
    // log listening here).
    damage("F", 5 * bs);
    // strace cuts strings at 32 characters by default; -s 400 leaves room for the block and the
    // path in the datagram.
    auto traced = under({"strace", "-f", "-e", "trace=sendto", "-s", "400", "-o",
                         path("trace"), "cat", "F"},
                        opt);
    EXPECT_EQ(traced.status, 0) << traced.err;
    std::string trace = harness::read_file(path("trace"));
    // A syslog priority is facility times 8 plus severity: user (1) * 8 + warning (4) = 12.
    EXPECT_NE(trace.find("\"<12>varnostil["), std::string::npos) << trace;
    EXPECT_NE(trace.find("repaired pid="), std::string::npos) << trace;
    EXPECT_NE(trace.find("block=5 file=" + path("F")), std::string::npos) << trace;
    EXPECT_NE(trace.find("sun_path=\"/dev/log\""), std::string::npos) << trace;
    // Without the setting, nothing is sent.
    damage("F", 5 * bs);
    auto quiet = under({"strace", "-f", "-e", "trace=sendto", "-o", path("trace2"), "cat", "F"});
    EXPECT_EQ(harness::read_file(path("trace2")).find("<12>"), std::string::npos);
}

TEST_F(events, a_full_log_is_kept_as_dot_1_and_begun_again) {
    write_f();
    // 1 << 20 is 1 MiB without a newline, so the old log is a single long line that is no event.
    std::string old(1 << 20, 'o');
    harness::write_file(log_path(), old);
    ASSERT_EQ(chmod(log_path().c_str(), 0644), 0);
    damage("F", 0);
    EXPECT_EQ(under({"cat", "F"}).status, 0);
    EXPECT_EQ(harness::read_file(log_path() + ".1"), old);
    struct stat st;
    ASSERT_EQ(stat((log_path() + ".1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a log made readable by others is made the user's again";
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(listed().size(), 1u) << "the old log's lines that are not events are left out";
}

// A shared sticky directory: another user's file or link at the victim's log
// name is never written through; the victim's events go unrecorded instead.
TEST_F(events, another_users_file_or_link_at_the_log_name_is_never_written) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two users";
    constexpr uid_t victim = 4242, attacker = 4343;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    ASSERT_EQ(chmod(work.c_str(), 0777), 0);
    // Clearing the groups matters: without it the program would keep root's supplementary groups
    // and the access they give.
    auto as = [&](uid_t uid, const std::vector<std::string> &argv) {
        std::vector<std::string> all{"setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return under(all);
    };
    std::string target = path("attackers-target");
    harness::write_file(target, "the attacker's");
    // The target belongs to the victim, so its own permissions would not stop a write through the
    // link.
    ASSERT_EQ(chown(target.c_str(), victim, victim), 0);
    for (int planted = 0; planted < 2; ++planted) {
        SCOPED_TRACE(planted == 0 ? "a file of the attacker's" : "a link to the victim's file");
        // Clears the entry of the round before, since symlink fails on a name that exists. In the
        // first round there may be nothing to remove.
        unlink(log_path(victim).c_str());
        if (planted == 0) {
            harness::write_file(log_path(victim), "");
            ASSERT_EQ(chown(log_path(victim).c_str(), attacker, attacker), 0);
            ASSERT_EQ(chmod(log_path(victim).c_str(), 0666), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), log_path(victim).c_str()), 0);
            // lchown changes the link itself; chown would follow it and change the target's owner.
            ASSERT_EQ(lchown(log_path(victim).c_str(), attacker, attacker), 0);
        }
        std::string f = "F" + std::to_string(planted);
        harness::write_file(path(f), std::string(4 * bs, 'v'));
        ASSERT_EQ(chown(path(f).c_str(), victim, victim), 0);
        // This read of the intact file lets the library store its record, from which the damage
        // made next is repaired.
        ASSERT_EQ(as(victim, {"cat", f}).status, 0);
        damage(f, bs);
        auto r = as(victim, {"cat", f});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(4 * bs, 'v')) << "the read is repaired all the same";
        // In the link round the log's name leads to the target, whose content is checked below.
        if (planted == 0) {
            EXPECT_EQ(harness::read_file(log_path(victim)), "");
        }
        EXPECT_EQ(harness::read_file(target), "the attacker's");
    }
}

} // namespace
} // namespace command_test
