// libFuzzer target: see log_data_reply_fuzz_entry.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/fuzz/log_data/log_data_reply_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::app::fuzz::log_data_reply_one_input(data, size).consistent) {
        std::abort();
    }
    return 0;
}
