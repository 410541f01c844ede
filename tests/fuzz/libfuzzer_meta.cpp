// libFuzzer driver of the meta loader (built with VARNOSTIL_FUZZ and clang).
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::meta_loader(data, size);
}
