// libFuzzer target: received informational messages, heartbeats and
// transaction answers through the reception pipeline into their readers.
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/info/ike_info_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::ike_info_entry(data, size);
    return 0;
}
