// libFuzzer target: see string_table_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/fuzz/string_table_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::fuzz::one_table(data, size).consistent) {
        std::abort();
    }
    return 0;
}
