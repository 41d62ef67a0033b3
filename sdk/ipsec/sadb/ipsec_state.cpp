#include "sdk/ipsec/sadb/ipsec_state.h"

#include <cstring>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/sadb/ipsec_lock.h"

IPSEC_INTERFACE_S g_Interface{};
IPSEC_CFG_S g_stIPSecCfg{};
CryptoMap g_stCryptoMap{};
TdbEntry g_stTdbEntry{};
uint32_t g_bIsInitial = 0;
kzqs_timer_id ulUpdateRandomPoolID = 0;
kzqs_timer_id ulTimerID = 0;

namespace {

void SetHalf(TdbHalf *half, const tdb *sa) {
    half->ulDst = sa->stDst.uiAddr;
    half->ulSpi = sa->uiSpi;
    half->ucProto = sa->ucProto;
}

uint8_t ProtoClass(uint8_t proto) {
    return proto == IPSEC_PROTO_AH ? IPSEC_PROTO_AH : IPSEC_PROTO_ESP;
}

bool HalfNames(const TdbHalf &half, const tdb *sa) {
    return half.ulDst == sa->stDst.uiAddr && half.ulSpi == sa->uiSpi &&
           ProtoClass(sa->ucProto) == half.ucProto;
}

void SendNotice(const IPSEC_PFKEY_NOTIFY_S &notice) {
    IPSEC_PFKEY_NOTICE_FN slot = g_Interface.pfPfkeyNotice;
    if (slot == nullptr) {
        return;
    }
    IPSEC_Defer([slot, copy = notice]() mutable { (void)slot(&copy); });
}

}  // namespace

void IPSEC_TdbEntryInit() {
    g_stTdbEntry = TdbEntry{};
    g_pstExpireList = nullptr;
    for (auto &bucket : g_pTdbHash) {
        bucket = nullptr;
    }
}

void IPSEC_SetTdbEntryOutTdb(TdbEntry *entry, const tdb *sa) {
    if (entry == nullptr || sa == nullptr) {
        return;
    }
    SetHalf(&entry->stOut, sa);
    entry->ucOutState = TDB_ENTRY_VALID;
}

void IPSEC_SetTdbEntryInTdb(TdbEntry *entry, const tdb *sa) {
    if (entry == nullptr || sa == nullptr) {
        return;
    }
    SetHalf(&entry->stIn, sa);
    entry->ucInState = TDB_ENTRY_VALID;
}

tdb *IPSEC_GetTdbFromTernaryOperator(uint32_t spi, uint32_t addr, uint8_t proto) {
    const ipsec_addr dst = IPSEC_UlongAddrToUnionAddr(addr);
    return gettdb(spi, &dst, proto);
}

tdb *IPSEC_GetTdbFromTdbEntry(TdbEntry *entry, bool inbound) {
    if (entry == nullptr) {
        return nullptr;
    }
    uint8_t &state = inbound ? entry->ucInState : entry->ucOutState;
    const TdbHalf &half = inbound ? entry->stIn : entry->stOut;
    if (state != TDB_ENTRY_VALID) {
        return nullptr;
    }
    tdb *sa = IPSEC_GetTdbFromTernaryOperator(static_cast<uint32_t>(half.ulSpi),
                                              static_cast<uint32_t>(half.ulDst), half.ucProto);
    if (sa == nullptr) {
        state = TDB_ENTRY_IDLE;
    }
    return sa;
}

TdbEntry *IPSEC_GetTdbEntryByTdb(const tdb *sa) {
    if (sa == nullptr) {
        return nullptr;
    }
    if (HalfNames(g_stTdbEntry.stOut, sa) || HalfNames(g_stTdbEntry.stIn, sa)) {
        return &g_stTdbEntry;
    }
    return nullptr;
}

void pfkeyv2_acquire() {
    IPSEC_PFKEY_NOTIFY_S notice{};
    notice.ulMsgType = IPSEC_PFKEY_ACQUIRE;
    SendNotice(notice);
}

bool IPSEC_BuildExpireNotice(const tdb *sa, uint64_t kind, IPSEC_PFKEY_NOTIFY_S *out) {
    if (sa == nullptr || out == nullptr) {
        return false;
    }
    IPSEC_PFKEY_NOTIFY_S notice{};
    notice.ulMsgType = IPSEC_PFKEY_EXPIRE;
    notice.ulKind = kind;
    notice.ulDst = sa->stDst.uiAddr;
    notice.ulSpi = sa->uiSpi;
    const uint16_t type = sa->pstXform != nullptr ? sa->pstXform->usType : 0;
    switch (sa->ucProto) {
        case IPSEC_PROTO_IPIP:
            notice.ulSaType = IPSEC_SATYPE_IPIP;
            break;
        case IPSEC_PROTO_ESP:
            notice.ulSaType = type == XF_OLD_ESP ? IPSEC_SATYPE_ESP_OLD : IPSEC_SATYPE_ESP;
            break;
        case IPSEC_PROTO_AH:
            notice.ulSaType = type == XF_OLD_AH ? IPSEC_SATYPE_AH_OLD : IPSEC_SATYPE_AH;
            break;
        default:
            return false;
    }
    *out = notice;
    return true;
}

void pfkeyv2_expire(const tdb *sa, uint64_t kind) {
    IPSEC_PFKEY_NOTIFY_S notice{};
    if (IPSEC_BuildExpireNotice(sa, kind, &notice)) {
        SendNotice(notice);
    }
}
