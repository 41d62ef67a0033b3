// libFuzzer target: datagrams received on the IKE's UDP 4500 socket.
#include <cstddef>
#include <cstdint>

#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc/fuzz/sockets/ipsc_sock_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ipsc_nat_sock_entry(data, size);
    return 0;
}
