/*
 * Starts the VOS layer and then runs an optional TLS init hook, which has to be set before
 * osal_brenvo_init is called to take effect.
 */
#include "sdk/core/client/osal_brenvo_init.h"

#include <atomic>

#include "platform/compat/vos_start.h"
#include "platform/core/vos_report.h"

namespace {

constexpr uint16_t kStartMid = 0x2000;

std::atomic<osal_brenvo_tls_init_fn> g_tls_init{nullptr};

}  // namespace

void osal_brenvo_tls_init_set(osal_brenvo_tls_init_fn init) {
    g_tls_init.store(init, std::memory_order_release);
}

uint32_t osal_brenvo_init(uint32_t /*mode*/) {
    const uint32_t rc = VOS_Start();
    if (rc != 0) {
        vos_report(kStartMid, rc, "osal_brenvo_init", __LINE__,
                   "[BRENVO-%s]:VOS_Start failed(%u), task dispatching stays off.",
                   "osal_brenvo_init", rc);
    }
    // Runs even when VOS_Start failed; the caller still gets the code of VOS_Start.
    if (osal_brenvo_tls_init_fn init = g_tls_init.load(std::memory_order_acquire)) {
        init();
    }
    return rc;
}
