/*
 * Prepares a process for the gateway fuzz entries, however often they ask: memory first, then the
 * log callback that discards its lines.
 */
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"

#include <cstdint>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_mempt.h"
#include "sdk/core/log/ddm_log.h"

namespace gateway_fuzz {

namespace {

int32_t drop_line(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

}  // namespace

void setup() {
    // The static's initialiser runs on the first call only.
    static const bool done = [] {
        (void)vosMemPtInit(nullptr);
        (void)KZQ_MemInit(nullptr);
        ddm_log_SetCallBack(&drop_line);
        return true;
    }();
    (void)done;
}

}  // namespace gateway_fuzz
