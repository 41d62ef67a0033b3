// libFuzzer target: see gmtls_wire_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/gmtls/gmtls_wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::gmtls::wire_fuzz::handshake_body(data, size);
    // Zero is returned for refused bodies too, so libFuzzer may keep them as inputs.
    return 0;
}
