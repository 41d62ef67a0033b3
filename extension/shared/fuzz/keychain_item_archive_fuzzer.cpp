// libFuzzer target: see fuzz_entries.h.
#include <cstddef>
#include <cstdint>

#include "extension/shared/fuzz/fuzz_entries.h"
#include "extension/shared/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A function-local static is initialised once, so the console is switched off at the first
    // input only.
    static const bool quiet = [] {
        pelk::ext::set_console_enabled(false);
        return true;
    }();
    (void)quiet;
    if (!pelk::ext::fuzz::keychain_item_archive_one_input(data, size).consistent) {
        // Ends the process, which libFuzzer reports as a crash.
        __builtin_trap();
    }
    return 0;
}
