// libFuzzer target: see addr_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/addr/addr_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)addr_fuzz::address_text(data, size);
    // libFuzzer gives nonzero results its own meaning, so the split result is dropped.
    return 0;
}
