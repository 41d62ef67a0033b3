// libFuzzer target: see fuzz_entries.h.
#include <cstddef>
#include <cstdint>

#include "ios_layer/fuzz/fuzz_entries.h"

// Traps on an inconsistent outcome, because libFuzzer learns of a finding through the crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::ios::fuzz::pkcs12_one_input(data, size).consistent) {
        __builtin_trap();
    }
    return 0;
}
