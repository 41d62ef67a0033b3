// libFuzzer target: received phase-1 replies through the phase-1 readers
// and the X.509 helpers.
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/phase1/ike_phase1_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::ike_phase1_entry(data, size);
    return 0;
}
