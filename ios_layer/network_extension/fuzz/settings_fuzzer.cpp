// libFuzzer target: see ne_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Accepted settings that read back differently are a fault as much as a
    // crash.
    if (!pelk::ios::ne::fuzz::settings_input(data, size).round_trip) {
        __builtin_trap();
    }
    return 0;
}
