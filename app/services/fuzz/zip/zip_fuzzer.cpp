// libFuzzer target: see zip_fuzz_entry.h.
#include <cstddef>
#include <cstdint>

#include "app/services/fuzz/zip/zip_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::app::fuzz::zip_one_input(data, size);
    return 0;
}
