// libFuzzer target: see keys_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ios_layer/uikit/terminal/fuzz/keys_fuzz_entry.h"

// Aborting turns an unsound outcome into a crash, which is how libFuzzer notices and keeps an
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::ui::term::fuzz::keys_one_input(data, size).sound) {
        std::abort();
    }
    return 0;
}
