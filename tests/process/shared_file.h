// A fixture for tests of one file used by several descriptors, processes and
// threads: the file F made through the library, a model of what it must hold,
// and the scripted host (tests/hosts/scripted.cpp) run under the library.
#pragma once

#include <future>

#include "../hosts/pattern.h"
#include "harness.h"

namespace harness {

class shared_file_test : public process_test {
  protected:
    static constexpr size_t bs = 4096;

    // F holds seed 0's pattern, with its meta file made through the library.
    void make_file(size_t length) {
        content = pattern::bytes(0, 0, length);
        write_file(path("F"), content);
        ASSERT_EQ(under({"cat", "F"}).status, 0);
        ASSERT_TRUE(exists(meta_of("F")));
    }
    // What a host's write:ID:offset:length:seed step leaves in the model.
    void wrote(size_t offset, size_t length, uint64_t seed) {
        if (content.size() < offset + length) content.resize(offset + length, '\0');
        content.replace(offset, length, pattern::bytes(seed, offset, length));
    }
    result script(const std::vector<std::string> &steps) {
        std::vector<std::string> argv{host("scripted")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return under(argv);
    }
    std::future<result> script_async(const std::vector<std::string> &steps) {
        return std::async(std::launch::async, [this, steps] { return script(steps); });
    }
    // The file holds the model, the library serves it, the meta file
    // describes it exactly, and no intent log is left.
    void expect_settled() {
        EXPECT_TRUE(same_bytes(read_file(path("F")), content));
        auto r = under({"cat", "F"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(r.out, content));
        EXPECT_TRUE(describes(read_file(meta_of("F")), path("F")));
        EXPECT_FALSE(exists(meta_of("F") + ".intent"));
    }
    std::string content;
};

} // namespace harness
