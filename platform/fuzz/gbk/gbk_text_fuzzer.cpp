// libFuzzer target: see gbk_fuzz.h.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/gbk/gbk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)gbk_fuzz::utf8_text(data, size);
    // Returning 0 leaves refused inputs eligible for the corpus as well.
    return 0;
}
