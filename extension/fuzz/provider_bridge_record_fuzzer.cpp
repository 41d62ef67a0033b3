// libFuzzer target: see provider_fuzz_entries.h.
#include <cstddef>
#include <cstdint>

#include "extension/fuzz/provider_fuzz_entries.h"
#include "extension/shared/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        pelk::ext::set_console_enabled(false);
        return true;
    }();
    (void)quiet;
    if (!pelk::ext::fuzz::bridge_record_one_input(data, size).consistent) {
        __builtin_trap();
    }
    return 0;
}
