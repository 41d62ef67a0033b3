// libFuzzer target: see authflow_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/authflow/authflow_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)authflow_fuzz::mpwd_reply(data, size);
    // The outcome is dropped; a broken rule shows in the entry's own checks.
    return 0;
}
