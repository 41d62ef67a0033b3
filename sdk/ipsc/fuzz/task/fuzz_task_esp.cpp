// libFuzzer target: datagrams of the ESP socket through the IPsec task
// adapter (see ipsec_task_fuzz_entry.h).
#include <cstddef>
#include <cstdint>

#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"

namespace {

int32_t Quiet(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    ddm_log_SetCallBack(&Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::ipsec::task_fuzz::esp_datagrams({data, size});
    return 0;
}
