// libFuzzer target: a BSD routing-table dump (see hostnet_fuzz_entry.h).
#include <cstddef>
#include <cstdint>

#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    pelk::tunnel::hostnet_fuzz::install_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::tunnel::hostnet_fuzz::rtdump_input({data, size});
    return 0;
}
