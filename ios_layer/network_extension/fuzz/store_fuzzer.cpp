// libFuzzer target: see ne_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A record the service accepted that it cannot read back, or that the
    // app cannot read, is a fault as much as a crash.
    if (!pelk::ios::ne::fuzz::store_input(data, size).consistent) {
        __builtin_trap();
    }
    return 0;
}
