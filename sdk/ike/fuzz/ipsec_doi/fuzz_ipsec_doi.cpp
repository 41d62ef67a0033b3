// libFuzzer target: received quick-mode replies through the IPsec DOI's
// attribute, transform, notification and ID readers.
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/ipsec_doi/ipsec_doi_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::ipsec_doi_entry(data, size);
    return 0;
}
