// libFuzzer target: see gateway_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "tools/gateway/fuzz/gateway_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::gw::fuzz::http_request(data, size);
    // The entry's 1 for a complete request is dropped; libFuzzer expects 0.
    return 0;
}
