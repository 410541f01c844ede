// libFuzzer driver of the intent reader (built with VARNOSTIL_FUZZ and clang).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::intent_reader(data, size);
}
