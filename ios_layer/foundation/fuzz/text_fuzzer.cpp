// libFuzzer target: see text_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/fuzz/text_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::ios::fuzz::one_input(data, size).round_trip) {
        std::abort();
    }
    // The same text as a log line carries it: never a control byte.
    for (const char c :
         pelk::ios::log_escaped(std::string_view(reinterpret_cast<const char *>(data), size))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            std::abort();
        }
    }
    return 0;
}
