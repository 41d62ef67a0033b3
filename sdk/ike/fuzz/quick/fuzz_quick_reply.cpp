// libFuzzer target: received quick-mode replies through the reply step's
// readers (SA against our offer, KE, nonce, IDs, NAT-OA).
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::ike_quick_reply_entry(data, size);
    return 0;
}
