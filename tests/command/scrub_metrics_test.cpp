// scrub for cron and monitoring: --quiet prints only damage and errors, and
// --metrics writes node_exporter's textfile format, whole, with the same
// figures as the scrub's own JSON.
#include <algorithm>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "command_support.h"

namespace command_test {
namespace {

// "name{directory="..."} value" lines, keyed by name and the label's value
// (unescaped); the HELP and TYPE comments must precede each name.
std::map<std::pair<std::string, std::string>, double> parse_metrics(const std::string &text) {
    std::map<std::pair<std::string, std::string>, double> out;
    std::istringstream in(text);
    std::string line, typed;
    while (std::getline(in, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            // The name starts after the 7 characters of "# TYPE " and ends at the next space: "#
            // TYPE x gauge" gives "x". It stays in force for the samples that follow, so one TYPE
            // line covers several directories.
            typed = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        size_t brace = line.find("{directory=\"");
        EXPECT_NE(brace, std::string::npos) << line;
        // EXPECT_NE does not end the function, so a line without the label is skipped here before
        // brace is used as a length.
        if (brace == std::string::npos) continue;
        std::string name = line.substr(0, brace), label;
        EXPECT_EQ(name, typed) << "no TYPE line before " << line;
        // 12 is the length of {directory=" so i starts on the label's first character.
        size_t i = brace + 12;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
                // An escaped n is a newline; any other escaped character stands for itself, so an
                // escaped quote does not end the label.
                label += line[i] == 'n' ? '\n' : line[i];
            } else {
                label += line[i];
            }
        }
        EXPECT_EQ(line.substr(i, 3), "\"} ") << line;
        out[{name, label}] = std::stod(line.substr(i + 3));
    }
    return out;
}

// One scrub writes both outputs; the expected figures are added up from the JSON's file lines and
// compared with the parsed metrics, tree by tree.
TEST_F(command_test, scrub_metrics_match_its_json_for_each_directory) {
    // Two trees, one with a name that needs the label's quoting.
    const std::string one = "plain", two = "odd \"name\\";
    for (const std::string &d : {one, two})
        ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
    write_protected(one + "/repairable", 5 * 4096, 1);
    write_protected(one + "/intact", 3 * 4096 + 10, 2);
    write_protected(two + "/beyond", 4 * 4096, 3);
    write_protected(two + "/intact", 4096, 4);
    harness::write_file(path(two + "/unprotected"), "no metadata here");
    damage(one + "/repairable", 2 * 4096);
    // Blocks 0 and 1 are both hit, which the test expects to be beyond repair, while the single
    // damaged block in the other tree is mended.
    damage(two + "/beyond", 0);
    damage(two + "/beyond", 4096);

    std::string metrics = path("varnostil.prom");
    auto r = varnostil({"scrub", "--repair", "--json", "--metrics", metrics, one, two}, in_work());
    EXPECT_EQ(r.status, 2) << r.err;
    auto lines = json_lines(r.out);
    // Five files, two in the first tree and three in the second, then the summary.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    auto summary = lines.back()["summary"];

    auto figures = parse_metrics(harness::read_file(metrics));
    auto figure = [&](const std::string &name, const std::string &dir) {
        auto it = figures.find({name, dir});
        // -1 marks a missing figure, so it cannot pass for a real count of 0.
        return it == figures.end() ? -1.0 : it->second;
    };
    // From the JSON: each file's verdict and size, by the tree it is in.
    std::map<std::string, std::map<std::string, double>> expected;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string p = lines[i]["path"], verdict = lines[i]["verdict"];
        std::string dir = p.rfind(one + "/", 0) == 0 ? one : two;
        auto &e = expected[dir];
        e["varnostil_scrub_files_checked"] += 1;
        e["varnostil_scrub_bytes_checked"] += lines[i]["size"].get<double>();
        bool damaged = verdict == "repairable" || verdict == "repaired" || verdict == "damaged";
        // Adding false still creates the entry, at 0, so counts that stay zero are compared too
        // and must be present in the metrics. A repaired file counts both as damaged and as
        // repaired.
        e["varnostil_scrub_files_damaged"] += damaged;
        e["varnostil_scrub_files_repaired"] += verdict == "repaired";
        e["varnostil_scrub_files_beyond_repair"] += verdict == "damaged";
        e["varnostil_scrub_files_no_metadata"] += verdict == "no-metadata";
        e["varnostil_scrub_files_failed"] += verdict == "error" || verdict == "unreadable";
    }
    double files = 0, bytes = 0;
    for (const std::string &dir : {one, two}) {
        for (const auto &[name, value] : expected[dir])
            EXPECT_EQ(figure(name, dir), value) << name << " of " << dir;
        files += figure("varnostil_scrub_files_checked", dir);
        bytes += figure("varnostil_scrub_bytes_checked", dir);
        // The JSON has one duration for the whole run, and each directory's figure is held against
        // it.
        EXPECT_NEAR(figure("varnostil_scrub_duration_seconds", dir),
                    summary["seconds"].get<double>(), 0.01);
        EXPECT_NEAR(figure("varnostil_scrub_last_run_timestamp_seconds", dir),
                    static_cast<double>(time(nullptr)), 60);
    }
    EXPECT_EQ(files, summary["files"].get<double>());
    EXPECT_EQ(bytes, summary["bytes"].get<double>());
    // Fixed numbers, so that JSON and metrics agreeing on a wrong count would still fail.
    EXPECT_EQ(figure("varnostil_scrub_files_repaired", one), 1);
    EXPECT_EQ(figure("varnostil_scrub_files_beyond_repair", two), 1);
    // The seven counts compared above, the duration and the timestamp, for each of two
    // directories: 18 in all, with no further name or label.
    EXPECT_EQ(figures.size(), 2u * 9u);
    // Written whole: nothing but the file itself is left beside it.
    auto names = harness::list_dir(work);
    EXPECT_EQ(std::count(names.begin(), names.end(), "varnostil.prom"), 1);
    for (const std::string &name : names)
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    // A file that cannot be written is an error, after the results.
    auto unwritable = varnostil({"scrub", "--metrics", path("missing/x.prom"), one}, in_work());
    // The first tree was mended by the run above, so the 3 comes from the metrics file, whose
    // directory does not exist.
    EXPECT_EQ(unwritable.status, 3);
    EXPECT_NE(unwritable.err.find("--metrics"), std::string::npos) << unwritable.err;
}

// tree/c has no metadata, yet it is neither printed nor raises the exit status.
TEST_F(command_test, scrub_quiet_prints_only_damage_and_errors) {
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    write_protected("tree/a", 4 * 4096, 1);
    write_protected("tree/b", 4 * 4096, 2);
    harness::write_file(path("tree/c"), "no metadata");
    auto clean = varnostil({"scrub", "--quiet", "tree"}, in_work());
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "");

    damage("tree/b", 4096);
    auto found = varnostil({"scrub", "-q", "tree"}, in_work());
    EXPECT_EQ(found.status, 1);
    // Offset 4096 is the first byte of block 1. The whole output is compared, so a summary line
    // would fail the test.
    EXPECT_EQ(found.out, "tree/b: block 1 damaged, repairable\n");
    EXPECT_EQ(found.err, "");
    // The damage alone would give 1, as above; 3 shows that -q and -v together are refused.
    EXPECT_EQ(varnostil({"scrub", "-q", "-v", "tree"}, in_work()).status, 3);
}

} // namespace
} // namespace command_test
