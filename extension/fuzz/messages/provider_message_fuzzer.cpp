// libFuzzer target: a provider message body (see messages_fuzz_entry.h).
#include <cstddef>
#include <cstdint>

#include "extension/fuzz/messages/messages_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pelk::ext::messages_fuzz::provider_message_input({data, size})) {
        __builtin_trap();
    }
    return 0;
}
