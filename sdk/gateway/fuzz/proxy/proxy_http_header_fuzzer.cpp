// libFuzzer target: see proxy_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/proxy/proxy_fuzz.h"

// Returning 0 whatever the header holds leaves the corpus choice to coverage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)proxy_fuzz::http_header(data, size);
    return 0;
}
