// libFuzzer target: one input as a whole PPP frame into a running link, as
// LCP and IPCP option lists, and as PAP and CHAP packets.
#include <cstddef>
#include <cstdint>

#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/l2tp_ppp/fuzz/ppp/ppp_fuzz_entry.h"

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
    pelk::ppp_fuzz::RunDemux(data, size);
    if (size > 4) {
        // Behind a PPP head and packet head, the rest is an option list or
        // an authentication packet.
        pelk::ppp_fuzz::RunLcpOptions(data + 8 <= data + size ? data + 8 : data,
                                      size >= 8 ? size - 8 : 0);
        pelk::ppp_fuzz::RunIpcpOptions(data + 8 <= data + size ? data + 8 : data,
                                       size >= 8 ? size - 8 : 0);
        pelk::ppp_fuzz::RunAuthPackets(data + 4, size - 4);
    }
    return 0;
}
