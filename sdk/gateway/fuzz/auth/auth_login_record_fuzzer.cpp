// libFuzzer target: see auth_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "sdk/gateway/fuzz/auth/auth_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)auth_fuzz::login_record(data, size);
    // Whether the login was accepted does not matter to libFuzzer, hence the 0.
    return 0;
}
