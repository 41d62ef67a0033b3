// libFuzzer target: see gmtls_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/tests/gmtls/gmtls_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::gmtls::fuzz::one_input(data, size);
    return 0;
}
