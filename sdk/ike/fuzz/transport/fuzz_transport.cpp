// libFuzzer target: received IKE datagrams through the reception pipeline.
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/transport/ike_transport_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::ike_transport_entry(data, size);
    return 0;
}
