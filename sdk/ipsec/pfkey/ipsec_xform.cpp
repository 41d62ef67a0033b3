// The transform table and SA initialisation.
#include <arpa/inet.h>

#include "sdk/ipsec/ah/ipsec_ah.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"

// Maps a transform type to its row of handlers and sets up a new SA through that row.
// IPSec_TdbInitWithoutCheck stamps the SA with the current second and its replay window, then
// hands it to the pfInit of the row whose usType matches and returns that handler's result.
// tdb_init forwards to it unchanged. The search has no bound but the end marker, so new rows
// belong above it.
const xformsw stXFormSwitch[] = {
    {XF_NEW_AH, 0x0001, "HMAC Authentication, RFC 2402", AH_New_Init, AH_New_Zeroize, AH_New_Input,
     AH_New_Output},
    {XF_NEW_ESP, 0x0101, "Encryption + Authentication + Replay Protection, RFC 2406", ESP_New_Init,
     ESP_New_Zeroize, ESP_New_Input, ESP_New_Output},
    {xformswNXFORMSW, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

int32_t IPSec_TdbInitWithoutCheck(tdb *sa, uint16_t type, const ipsec_init_info *info) {
    if (sa == nullptr || info == nullptr) {
        return IPSEC_EINVAL;
    }
    uint32_t seconds = 0;
    uint32_t micro = 0;
    const uint32_t result = IPSC_Tm_BootInSec(&seconds, &micro);
    if (result != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][Init tdb failed][reason:get current time failed, result %u]",
                result);
        return IPSEC_EINVAL;
    }
    // Written before the row is sought, so a call that fails for an unknown type has still changed
    // the SA.
    sa->ulEstablished = seconds;
    // No replay protection without integrity (RFC 2406 section 3.4.3).
    sa->ucReplayWindow = (type == XF_NEW_ESP && info->ucAuthAlg == 0) ? 0 : TDB_REPLAY_WINDOW;
    for (const xformsw *row = stXFormSwitch; row->usType != xformswNXFORMSW; ++row) {
        if (row->usType == type) {
            return row->pfInit(sa, row, info);
        }
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][Init tdb][no Algorithm %d for SPI %08x, protocol %d]",
            static_cast<int>(type), ntohl(sa->uiSpi), static_cast<int>(sa->ucProto));
    return IPSEC_EINVAL;
}

int32_t tdb_init(tdb *sa, uint16_t type, const ipsec_init_info *info) {
    return IPSec_TdbInitWithoutCheck(sa, type, info);
}
