// libFuzzer target: see profile_checks_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/screens/profiles/fuzz/profile_checks_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::fuzz::profile_checks_one_input(data, size).consistent) {
        std::abort();
    }
    return 0;
}
