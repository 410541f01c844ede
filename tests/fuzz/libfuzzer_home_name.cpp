// libFuzzer driver of the metadata directory's name classifier (built with
// VARNOSTIL_FUZZ and clang).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::home_name_classifier(data, size);
}
