// libFuzzer target: connection profiles and secrets texts.
#include <cstddef>
#include <cstdint>

#include "sdk/ipsec/fuzz/profile/ipsc_profile_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)ipsc_profile_entry(data, size);
    return 0;
}
