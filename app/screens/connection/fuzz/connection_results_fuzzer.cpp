// libFuzzer target: see connection_results_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/screens/connection/fuzz/connection_results_fuzz_entry.h"
#include "extension/shared/console.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every refused item is logged; the fuzzer's own output stays readable.
    pelk::ext::set_console_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::fuzz::connection_results_one_input(data, size).consistent) {
        std::abort();
    }
    return 0;
}
