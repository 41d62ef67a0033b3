/*
 * Starts the platform and then the TLS library, logging a non-zero start result before handing it
 * back to the caller.
 */
#include "osal_brenvo_init.h"

#include "netc_ssl.h"
#include "vos_report.h"
#include "vos_start.h"

namespace {

constexpr uint16_t kStartMid = 0x2000;

}  // namespace

uint32_t osal_brenvo_init(uint32_t /*mode*/) {
    const uint32_t rc = VOS_Start();
    if (rc != 0) {
        vos_report(kStartMid, rc, "osal_brenvo_init", __LINE__,
                   "[BRENVO-%s]:VOS_Start failed(%u), task dispatching stays off.",
                   "osal_brenvo_init", rc);
    }
    NETC_Ssl_Openssl_Init();
    return rc;
}
