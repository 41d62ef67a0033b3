// libFuzzer target: a UDP tunnel datagram (see codec_fuzz_entry.h).
#include <cstddef>
#include <cstdint>

#include "sdk/tunnel/fuzz/codec/codec_fuzz_entry.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    pelk::tunnel::codec_fuzz::install_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::tunnel::codec_fuzz::datagram_input({data, size});
    return 0;
}
