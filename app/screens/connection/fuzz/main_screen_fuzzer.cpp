// libFuzzer target: see main_screen_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/screens/connection/fuzz/main_screen_fuzz_entry.h"
#include "extension/shared/console.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every refused item is logged; the fuzzer's own output stays readable.
    pelk::ext::set_console_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::main_screen_fuzz::one_input(data, size).consistent) {
        std::abort();
    }
    return 0;
}
