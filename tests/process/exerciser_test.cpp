// The random exerciser (tests/hosts/exerciser.cpp) under the library: a few
// seeds of a few thousand operations each, with one descriptor and with a
// second one open at once. Every read must match the model, every meta file
// the digests and parity computed from the file's raw bytes, every damaged
// block be served repaired. A long run is the same host with a bigger count.
#include "harness.h"

#include <csignal>
#include <cstdio>
#include <ostream>

using namespace harness;

namespace {

struct figures {
    unsigned long operations = 0, reads = 0, repairs = 0, meta_checks = 0, mismatches = 0;
};

bool parse(const std::string &out, figures *f) {
    return sscanf(out.c_str(),
                  "operations %lu reads %lu repairs %lu meta-checks %lu mismatches %lu",
                  &f->operations, &f->reads, &f->repairs, &f->meta_checks, &f->mismatches) == 5;
}

struct configuration {
    const char *name;
    std::vector<std::string> options;
    bool full = false; // under the full library (the --doors mix needs it)
};

void PrintTo(const configuration &c, std::ostream *os) {
    *os << c.name;
}

class exerciser : public process_test, public ::testing::WithParamInterface<configuration> {
  protected:
    result exercise(unsigned seed, unsigned operations, const std::vector<std::string> &flags,
                    bool preload = true, bool full = false) {
        std::vector<std::string> argv = {host("exerciser"), std::to_string(seed),
                                         std::to_string(operations), path("F"), home};
        argv.insert(argv.end(), flags.begin(), flags.end());
        options opt;
        if (full) opt.env["LD_PRELOAD"] = full_library();
        return preload ? under(argv, opt) : plain(argv);
    }
};

TEST_P(exerciser, finds_no_mismatch) {
    const unsigned operations = 3000;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        result r = exercise(seed, operations, GetParam().options, true, GetParam().full);
        figures f;
        ASSERT_TRUE(parse(r.out, &f)) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(f.mismatches, 0u) << r.err;
        EXPECT_EQ(f.operations, operations);
        EXPECT_GT(f.reads, operations / 4);
        EXPECT_GT(f.repairs, 0u);
        EXPECT_GT(f.meta_checks, 0u);
    }
}

const configuration configurations[] = {
    {"one_descriptor", {}},
    {"two_descriptors", {"--two"}},
    // A small file damaged every few operations: damage meets every kind of
    // call, refused writes through read-only descriptors included.
    {"dense_damage", {"--two", "--max-size=32768", "--damage-every=8"}},
    // Writes land on damaged blocks before any read has covered them: what a
    // write builds on must be checked first.
    {"writes_over_damage", {"--two", "--max-size=32768", "--damage-every=8", "--lazy-damage"}},
    // Runs of small calls in order, which go through the record's window,
    // with damage between them.
    {"runs_of_small_calls", {"--two", "--runs"}},
    {"runs_over_damage",
     {"--two", "--runs", "--max-size=262144", "--damage-every=8", "--lazy-damage"}},
    // Another process cuts, grows and appends to the file through doors the
    // library does not see, with descriptors open and without.
    {"lengths_changed_unseen", {"--two", "--unseen-lengths"}},
    // The full library, reached through every door in the mix.
    {"doors", {"--doors", "--two"}, true},
    {"doors_dense_damage", {"--doors", "--two", "--max-size=32768", "--damage-every=8"}, true},
    {"doors_writes_over_damage",
     {"--doors", "--two", "--max-size=32768", "--damage-every=8", "--lazy-damage"},
     true},
    {"doors_runs_over_damage",
     {"--doors", "--two", "--runs", "--max-size=262144", "--damage-every=8"},
     true},
    // Through every door while another process changes lengths unseen.
    {"doors_lengths_changed_unseen", {"--doors", "--two", "--unseen-lengths"}, true},
};

INSTANTIATE_TEST_SUITE_P(runs, exerciser, ::testing::ValuesIn(configurations),
                         [](const auto &info) { return std::string(info.param.name); });

class exerciser_killed : public exerciser {};

// Runs killed with SIGKILL at random moments, each going on from the file as
// the last one left it: the first open of every run must serve the file
// unchanged (no write undone, nothing refused) and leave a meta file that
// describes it exactly. Damage is left out here: a run killed before it read
// a damaged block would take the damage into the next run's model.
TEST_P(exerciser_killed, resumes_after_every_kill) {
    std::vector<std::string> opts = {"--resume", "--two", "--damage-every=0"};
    for (const auto &o : GetParam().options)
        opts.push_back(o);
    write_file(path("src"), random_bytes(160 * 1024 + 77, 12));
    ASSERT_EQ(under({"dd", "if=src", "of=F", "bs=4096", "status=none"}).status, 0);
    for (unsigned run = 0; run < 40; ++run) {
        options opt;
        opt.kill_after_us = 3000 + static_cast<long>((run * 7919) % 30000);
        std::vector<std::string> argv = {host("exerciser"), std::to_string(100 + run), "1000000",
                                         path("F"), home};
        argv.insert(argv.end(), opts.begin(), opts.end());
        result r = under(argv, opt);
        // A run that found a fault ends by itself with status 1 before the kill.
        ASSERT_EQ(r.signal, SIGKILL) << "run " << run << ": " << r.out << r.err;
    }
    result r = exercise(999, 2000, opts);
    figures f;
    ASSERT_TRUE(parse(r.out, &f)) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(f.mismatches, 0u) << r.err;
}

const configuration kill_configurations[] = {
    // Overwrites only: the meta file keeps its length, so every open checks
    // against it.
    {"fixed_size", {"--fixed-size"}},
    {"any_length", {"--max-size=262144"}},
};

INSTANTIATE_TEST_SUITE_P(kills, exerciser_killed, ::testing::ValuesIn(kill_configurations),
                         [](const auto &info) { return std::string(info.param.name); });

class exerciser_itself : public exerciser {};

// The same seed makes the same run.
TEST_F(exerciser_itself, is_reproducible_from_its_seed) {
    result a = exercise(5, 1500, {"--two"});
    result b = exercise(5, 1500, {"--two"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    result c = exercise(6, 1500, {"--two"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out, a.out);
}

// Without the library nothing keeps a meta file or repairs damage: the
// exerciser must notice, name the operation and the seed, and fail.
TEST_F(exerciser_itself, reports_a_mismatch_without_the_library) {
    result r = exercise(4, 1000, {"--damage-every=0"}, false);
    figures f;
    ASSERT_TRUE(parse(r.out, &f)) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(f.mismatches, 1u);
    EXPECT_NE(r.err.find("MISMATCH at operation"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(seed 4)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no meta file"), std::string::npos) << r.err;
}

} // namespace
