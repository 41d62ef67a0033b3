// libFuzzer target: see ne_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A request answered twice, out of order or not at all, an answer that
    // does not read, or a kept configuration the app or the next start
    // cannot read is a fault as much as a crash.
    if (!pelk::ios::ne::fuzz::service_input(data, size).consistent) {
        __builtin_trap();
    }
    return 0;
}
