// Header-compression contexts (RFC 2507 IPHC, RFC 1144 Van Jacobson). IPCP
// rejects compression in both directions, so no compressor or decompressor
// exists: the contexts are kept to their bookkeeping (free lists of context
// ids, the aging tick) so that a configuration asking for compression finds
// them sound.
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"
#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

namespace {

constexpr uint16_t kMaxTcpSpace = 256;
constexpr uint16_t kMaxNonTcpSpace = 1000;
constexpr uint16_t kMinSpace = 3;
constexpr uint32_t kAgingMs = 1000;
constexpr uint32_t kMidIphc = 0x1680000;
constexpr uint32_t kMidVj = 0x1690000;
constexpr uint16_t kNoId = 0xFFFF;
constexpr uint32_t kStatsResetTicks = 86400;

}  // namespace

struct PPP_IphcContext {
    uint16_t usTcpSpace;
    uint16_t usNonTcpSpace;
    uint16_t usMaxPeriod;
    uint16_t usMaxTime;
    uint16_t usMaxHeader;
    uint8_t ucCidWidth;
    int32_t lMode;
    uint32_t ulParameter;
    uint32_t ulTicks;
    uint16_t ausTcpFree[kMaxTcpSpace];  // next free id, chained
    uint16_t ausNonTcpFree[kMaxNonTcpSpace];
    uint16_t usTcpFreeHead;
    uint16_t usNonTcpFreeHead;
    uint32_t ulTcpFreeCount;
    uint32_t ulNonTcpFreeCount;
    kzqs_timer_id ulTimer;
};

struct PPP_VjSlot {
    uint8_t ucId;
    PPP_VjSlot *pstNext;
};

struct PPP_VjState {
    PPP_VjSlot astSlots[16];
    PPP_VjSlot *pstLast;
    uint8_t ucLastRecv;
    uint8_t ucLastXmit;
};

PPP_IphcContext *IPHC_Iniciate(uint16_t tcp_space, uint16_t non_tcp_space, int32_t mode,
                               uint32_t parameter) {
    if (tcp_space < kMinSpace || tcp_space > kMaxTcpSpace || non_tcp_space < kMinSpace ||
        non_tcp_space > kMaxNonTcpSpace) {
        return nullptr;
    }
    ipsc::VosPtr<PPP_IphcContext> owned(
        static_cast<PPP_IphcContext *>(VOS_RawMalloc(kMidIphc, 0, sizeof(PPP_IphcContext))));
    PPP_IphcContext *c = owned.get();
    if (c == nullptr) {
        return nullptr;
    }
    std::memset(c, 0, sizeof *c);
    if (PPP_TimerStart(PPP_TimerKind::kIphcAging, kAgingMs, &c->ulTimer) != 0) {
        return nullptr;
    }
    c->usTcpSpace = tcp_space;
    c->usNonTcpSpace = non_tcp_space;
    c->usMaxPeriod = 256;
    c->usMaxTime = 5;
    c->usMaxHeader = 168;
    c->lMode = mode;
    c->ulParameter = parameter;
    for (uint16_t i = 0; i < tcp_space; ++i) {
        c->ausTcpFree[i] = i + 1 < tcp_space ? static_cast<uint16_t>(i + 1) : kNoId;
    }
    for (uint16_t i = 0; i < non_tcp_space; ++i) {
        c->ausNonTcpFree[i] = i + 1 < non_tcp_space ? static_cast<uint16_t>(i + 1) : kNoId;
    }
    c->ucCidWidth = non_tcp_space > 256 ? 2 : 1;
    c->ulTcpFreeCount = tcp_space;
    c->ulNonTcpFreeCount = non_tcp_space;
    return owned.release();
}

void IPHC_TimerCall(PPP_IphcContext *context) {
    // Without compressor or decompressor contexts, aging has nothing to free.
    if (++context->ulTicks % kStatsResetTicks == 0) {
        context->ulTicks = 0;
    }
}

uint32_t IPHC_ContextTicks(const PPP_IphcContext *context) {
    return context->ulTicks;
}

void IPHC_Release(PPP_IphcContext *context) {
    if (context == nullptr) {
        return;
    }
    PPP_TimerStop(&context->ulTimer);
    if (g_stPppInfo.pstIphcContext == context) {
        g_stPppInfo.pstIphcContext = nullptr;
    }
    (void)VOS_Free(context);
}

PPP_VjState *PPP_VJComp_Alloc() {
    return static_cast<PPP_VjState *>(VOS_Malloc(kMidVj, sizeof(PPP_VjState)));
}

void PPP_VJComp_Init(PPP_VjState *state) {
    std::memset(state, 0, sizeof *state);
    // RFC 1144 appendix: a ring of slots, each pointing at the one before.
    for (uint8_t i = 0; i < 16; ++i) {
        state->astSlots[i].ucId = i;
        state->astSlots[i].pstNext = &state->astSlots[i == 0 ? 15 : i - 1];
    }
    state->pstLast = &state->astSlots[0];
    state->ucLastRecv = 255;
    state->ucLastXmit = 255;
}

void PPP_VJComp_Free(PPP_VjState *state) {
    if (state == nullptr) {
        return;
    }
    if (g_stPppInfo.pstVjState == state) {
        g_stPppInfo.pstVjState = nullptr;
    }
    (void)VOS_Free(state);
}
