// libFuzzer target of the script reader.
#include <cstdlib>

#include "app/pelkclient/fuzz/script_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::fuzz::script_one_input(data, size).consistent) {
        std::abort();
    }
    return 0;
}
