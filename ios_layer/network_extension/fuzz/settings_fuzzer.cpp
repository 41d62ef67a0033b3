// libFuzzer target: see ne_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::ios::ne::fuzz::settings_input(data, size);
    return 0;
}
