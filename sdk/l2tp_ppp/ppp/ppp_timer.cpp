#include "sdk/l2tp_ppp/ppp/ppp_timer.h"

#include <cstdint>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/ppp/ppp_fsm.h"
#include "sdk/l2tp_ppp/ppp/ppp_ipcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_lcp.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

namespace {

constexpr uint32_t kKinds = 6;
constexpr uint32_t kKindBits = 4;

struct Slot {
    kzqs_timer_id id;
    uint64_t generation;
};

// Under PPP_Lock.
Slot g_slots[kKinds] = {};
uint64_t g_generation = 0;

void Fire(void *arg) {
    const auto token = reinterpret_cast<uintptr_t>(arg);
    const uint32_t kind = static_cast<uint32_t>(token & ((1u << kKindBits) - 1));
    const uint64_t generation = token >> kKindBits;
    const PPP_EntryGuard guard;
    if (kind >= kKinds || g_slots[kind].id == 0 || g_slots[kind].generation != generation) {
        return;  // deleted, replaced or closed while this expiry waited for the lock
    }
    PPP_Info *cb = &g_stPppInfo;
    switch (static_cast<PPP_TimerKind>(kind)) {
        case PPP_TimerKind::kLcpRestart:
            if (cb->pstLcpInfo != nullptr) {
                PPP_FSM_TimeOut(&cb->pstLcpInfo->stFsm);
            }
            break;
        case PPP_TimerKind::kIpcpRestart:
            if (cb->pstIpcpInfo != nullptr) {
                PPP_FSM_TimeOut(&cb->pstIpcpInfo->stFsm);
            }
            break;
        case PPP_TimerKind::kLcpEcho:
            if (cb->pstLcpInfo != nullptr) {
                PPP_LCP_EchoTimeOut(&cb->pstLcpInfo->stFsm);
            }
            break;
        case PPP_TimerKind::kPapRequest:
            PPP_PAP_SendAuthReqTimeout(cb);
            break;
        case PPP_TimerKind::kChapResponse:
            PPP_CHAP_ResponseTimeout(cb);
            break;
        case PPP_TimerKind::kIphcAging:
            if (cb->pstIphcContext != nullptr) {
                IPHC_TimerCall(cb->pstIphcContext);
            }
            break;
    }
}

}  // namespace

uint32_t PPP_TimerStart(PPP_TimerKind kind, uint32_t ms, kzqs_timer_id *id) {
    const auto k = static_cast<uint32_t>(kind);
    *id = 0;
    if (k >= kKinds) {
        return 1;
    }
    if (g_slots[k].id != 0) {
        (void)IPSC_Timer_Delete(g_slots[k].id);
        g_slots[k] = {};
    }
    const uint64_t generation = ++g_generation;
    void *token = reinterpret_cast<void *>(static_cast<uintptr_t>((generation << kKindBits) | k));
    kzqs_timer_id created = 0;
    if (IPSC_Timer_Create(ms, &Fire, token, &created, IPSC_TIMER_PERIODIC) != 0) {
        return 1;
    }
    g_slots[k] = {created, generation};
    *id = created;
    return 0;
}

void PPP_TimerStop(kzqs_timer_id *id) {
    if (*id == 0) {
        return;
    }
    for (Slot &slot : g_slots) {
        if (slot.id == *id) {
            slot = {};
        }
    }
    (void)IPSC_Timer_Delete(*id);
    *id = 0;
}

uint32_t PPP_TimersRunning() {
    uint32_t n = 0;
    for (const Slot &slot : g_slots) {
        n += slot.id != 0 ? 1 : 0;
    }
    return n;
}
