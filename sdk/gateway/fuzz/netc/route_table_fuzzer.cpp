// libFuzzer target: see route_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/netc/route_fuzz.h"

// Returning 0 even for refused tables leaves the corpus choice to coverage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)route_fuzz::route_tables(data, size);
    return 0;
}
