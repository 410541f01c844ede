// Entry points that feed untrusted bytes to the library's readers of its
// metadata directory: an intent log, a meta file with its owner
// attribute, and the names of the directory's entries. One input per call; each returns 0. The libFuzzer drivers and
// the corpus replay (run under ASan and UBSan by the tests) call the same
// functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// The bytes are the file's intent log: it is read, asked about the blocks
// its entries name and their neighbours, and rewritten as a store would.
int intent_reader(const uint8_t *data, size_t size);

// The first byte is the length of the owner attribute that follows (255: no
// attribute); the rest is the meta file. It is loaded, measured and read as
// the open check and the merges do.
int meta_loader(const uint8_t *data, size_t size);

// The bytes up to the first zero byte are one name of the metadata directory,
// held in a buffer of exactly that length: it is classified, and what the
// classification says of the name is held to the name.
int home_name_classifier(const uint8_t *data, size_t size);

} // namespace fuzz
