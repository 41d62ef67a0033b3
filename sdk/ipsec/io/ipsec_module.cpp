// Module entries, open and close of the IPsec data plane.
#include "sdk/ipsec/io/ipsec_module.h"

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"

namespace {

constexpr uint32_t kMapMid = 0x2010000;
constexpr uint32_t kPullUpMid = 0x2010000;
// The random pool takes four fresh bytes this often.
constexpr uint32_t kRandomRefreshMs = 20000;

IPSEC_SEND_FN g_bound_send = nullptr;
IPSEC_PFKEY_NOTICE_FN g_bound_notice = nullptr;

void DeleteTimer(kzqs_timer_id *id) {
    if (*id != 0) {
        if (IPSC_Timer_IsValid(*id) == 0) {
            (void)IPSC_Timer_Delete(*id);
        }
        *id = 0;
    }
}

}  // namespace

void IPSEC_BindOuter(IPSEC_SEND_FN send, IPSEC_PFKEY_NOTICE_FN pfkey_notice) {
    const pelk::ipsec::DataPlaneLock lock;
    g_bound_send = send;
    g_bound_notice = pfkey_notice;
}

uint32_t IPSEC_CryptoMapInit(uint8_t pfs, const CryptoMapProposal *proposal, uint64_t kbytes,
                             uint64_t seconds) {
    g_stCryptoMap = CryptoMap{};
    g_stCryptoMap.ucPfsGroup = pfs;
    g_stCryptoMap.ulLifeKBytes = kbytes;
    g_stCryptoMap.ulLifeSeconds = seconds;
    auto *copy = static_cast<CryptoMapProposal *>(VOS_Malloc(kMapMid, sizeof(CryptoMapProposal)));
    if (copy == nullptr || proposal == nullptr) {
        (void)VOS_Free(copy);
        DDM_LOG(kIpsec, kError, "[%lu][ Init crypto mapfailed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    std::memcpy(copy, proposal, sizeof *copy);
    g_stCryptoMap.pstProposal = copy;
    return 0;
}

uint32_t IPSec_Open(const IPSEC_CFG_S *cfg) {
    const pelk::ipsec::DataPlaneLock lock;
    IPSEC_TdbEntryInit();
    if (IPSEC_CryptoMapInit(cfg->ucPfsGroup, &cfg->stProposal, cfg->ulLifeKBytes,
                            cfg->ulLifeSeconds) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSec open failed][reason:crypto map initialize error]");
        return 1;
    }
    if (IPSC_Timer_Create(kRandomRefreshMs, IPSEC_UpdateRandomEvent, nullptr, &ulUpdateRandomPoolID,
                          IPSC_TIMER_PERIODIC) != 0) {
        ulUpdateRandomPoolID = 0;
        (void)VOS_Free(g_stCryptoMap.pstProposal);
        g_stCryptoMap = CryptoMap{};
        DDM_LOG(kIpsec, kError,
                "[%lu][IPSec open failed][reason:create update random timer error]");
        return 1;
    }
    return 0;
}

uint32_t IPSec_Close() {
    DDM_LOG(kIpsec, kInfo, "[%lu][IPSEC close][start]");
    {
        const pelk::ipsec::DataPlaneLock lock;
        g_stTdbEntry = TdbEntry{};
        (void)VOS_Free(g_stCryptoMap.pstProposal);
        g_stCryptoMap = CryptoMap{};
        tdb_delete_all();
        DeleteTimer(&ulUpdateRandomPoolID);
        DeleteTimer(&ulTimerID);
    }
    DDM_LOG(kIpsec, kDebug, "[%lu][IPSEC close][end]");
    return 0;
}

uint32_t IPSEC_Init(const IPSEC_CFG_S *cfg) {
    if (cfg == nullptr) {
        return 1;
    }
    {
        const pelk::ipsec::DataPlaneLock lock;
        if (g_bIsInitial != 0) {
            // A second start without a release: close first, so that one
            // refresh timer and one crypto map exist.
            g_bIsInitial = 0;
            (void)IPSec_Close();
        }
        g_Interface.pfSend = g_bound_send;
        g_Interface.pfPfkeyNotice = g_bound_notice;
    }
    if (IPSec_Open(cfg) != 0) {
        DDM_LOG(kIpsec, kError, "[%lu][IPSEC Init failed][reason:ipsec open error]");
        return 1;
    }
    {
        const pelk::ipsec::DataPlaneLock lock;
        g_bIsInitial = 1;
    }
    DDM_LOG(kIpsec, kInfo, "[%lu][IPSEC Init][success]");
    return 0;
}

uint32_t IPSEC_Release() {
    {
        const pelk::ipsec::DataPlaneLock lock;
        if (g_bIsInitial != 1) {
            return 0;
        }
        g_bIsInitial = 0;
    }
    return IPSec_Close();
}

uint32_t IPSEC_ProcessMsg(const IPSEC_MSG_REG_S *reg) {
    if (reg == nullptr) {
        DDM_LOG(kIpsec, kError, "[%lu][Process message failed][reason:invalid event]");
        return 1;
    }
    const pelk::ipsec::DataPlaneLock lock;
    switch (reg->ulType) {
        case IPSEC_REG_COMPLETE:
            if (reg->pfCallback == nullptr) {
                DDM_LOG(kIpsec, kError,
                        "[%lu][Process message failed][reason:get complete interface error]");
                return 1;
            }
            g_Interface.pfComplete = reinterpret_cast<IPSEC_COMPLETE_FN>(reg->pfCallback);
            return 0;
        case IPSEC_REG_NOTIFY:
            if (reg->pfCallback == nullptr) {
                DDM_LOG(kIpsec, kError,
                        "[%lu][Process message failed][reason:get running interface error]");
                return 1;
            }
            g_Interface.pfNotify = reinterpret_cast<IPSEC_NOTIFY_FN>(reg->pfCallback);
            return 0;
        case IPSEC_REG_RECV_DATA:
            if (reg->pfCallback == nullptr) {
                DDM_LOG(kIpsec, kError,
                        "[%lu][Process message failed][reason:get receive data interface "
                        "error]");
                return 1;
            }
            g_Interface.pfRecvData = reinterpret_cast<IPSEC_RECV_FN>(reg->pfCallback);
            return 0;
        default:
            DDM_LOG(kIpsec, kError, "[%lu][Process message failed][reason:invalid event]");
            return 1;
    }
}

uint32_t IPSEC_ProcessPFK(IKE_PFKEY_MSG_S *req) {
    return pfkey_dispatch(req) == 0 ? 0 : 1;
}

uint32_t IPSEC_ProcessDataUp(MBUF *m, uint64_t hlen) {
    return IPSec_Input(m, hlen);
}

uint32_t IPSEC_ProcessDataDown(MBUF *m, uint64_t /*ignored*/) {
    return IPSec_Output(m);
}

uint32_t IPSEC_M_PullUp(MBUF *m, uint64_t n) {
    if (m == nullptr) {
        return 1;
    }
    if (m->stDataBlockDescriptor.ulDataLength >= n) {
        return 0;
    }
    return MBUF_PullUp(m, n, kPullUpMid);
}

void IPSEC_IkeNegotiationSaTimeOut(void * /*arg*/) {
    const pelk::ipsec::DataPlaneLock lock;
    ulTimerID = 0;  // a one-shot timer's id is stale once it has fired
    if ((g_stTdbEntry.ucOutState & TDB_ENTRY_ACQUIRING) != 0) {
        g_stTdbEntry.ucOutState = TDB_ENTRY_IDLE;
    }
}
