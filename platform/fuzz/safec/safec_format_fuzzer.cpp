// libFuzzer target over format strings: see format_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/safec/format_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::safec_fuzz::format_input(data, size);
    return 0;
}
