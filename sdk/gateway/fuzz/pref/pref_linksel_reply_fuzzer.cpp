// libFuzzer target: see pref_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/pref/pref_fuzz.h"

// Returning 0 even for refused bodies leaves the corpus choice to coverage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pref_fuzz::linksel_reply(data, size);
    return 0;
}
