// libFuzzer target: a sequence of packet-buffer operations checked against a
// flat model (see mbuf_model.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/ipsc_base/fuzz/mbuf/mbuf_model.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    pelk::mbuf_model::Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string error = pelk::mbuf_model::Run({data, size});
    if (!error.empty()) {
        std::fprintf(stderr, "mbuf model: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}
