// libFuzzer target: see text_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ios_layer/foundation/fuzz/text_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::ios::fuzz::one_input(data, size).round_trip) {
        std::abort();
    }
    return 0;
}
