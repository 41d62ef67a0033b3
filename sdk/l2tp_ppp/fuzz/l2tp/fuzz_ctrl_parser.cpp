// libFuzzer target: one input through the control-message walk, the
// message checks of the tunnel and the call, the data-header readers and the
// socket receive path at each stage of the call.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/l2tp_ppp/fuzz/l2tp/l2tp_fuzz_entry.h"

namespace {

int32_t Quiet(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ddm_log_SetCallBack(&Quiet);
    pelk::ipsc::StartMemoryForTest();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::l2tp_fuzz::RunCtrlParser(data, size);
    (void)pelk::l2tp_fuzz::RunDataHeader(data, size);
    (void)pelk::l2tp_fuzz::RunMessageChecks(data, size);
    pelk::l2tp_fuzz::RunReceivePath(data, size);
    return 0;
}
