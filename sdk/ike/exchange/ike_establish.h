// Starting negotiations by name: phase 1 towards the gateway when no
// ISAKMP SA exists, then the transaction exchange when mode configuration
// is on, then quick mode, each started from the finalize callback of the
// one before. Phase-1 exchanges and ISAKMP SAs are named by the gateway's
// dotted address; later ones "a.b.c.d,<text>-<number>".
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compat/vos_kzq_timer.h"
#include "sdk/ike/exchange/ike_exchange.h"

namespace ike {

struct IKE_MAP_S;
struct info_request;
struct sa;

// Connection state the controller writes: the connection is up (gates
// every renegotiation), mode configuration switched off when not 0, the SA
// lifetime ceiling of phase 2 in seconds (0: none).
extern uint32_t g_bConnStatus;
extern uint32_t g_uiDISEnableModeCfg;
extern uint32_t g_uiSALifetimeSeconds;
// Set once mode configuration finished and quick mode starts.
extern uint32_t g_bISTransaction;
extern uint32_t g_bIsPhase1Renegotiating;
extern uint32_t g_bIsPhase2Renegotiating;
extern int32_t g_iPh1RenegoNum;
extern int32_t g_iPh2RenegoNum;
// The soft-expiry retry timer of an ISAKMP SA.
extern kzqs_timer_id ulPhase1RenegotiateID;

// Names of negotiation failures reported to the controller.
inline constexpr uint64_t IKE_ERR_SADB_ADD = 0x8000d;
inline constexpr uint64_t IKE_ERR_EXCHANGE_TYPE = 0x8000e;
inline constexpr uint64_t IKE_ERR_MAIN_MODE = 0x8000f;
inline constexpr uint64_t IKE_ERR_AGGRESSIVE = 0x80010;
inline constexpr uint64_t IKE_ERR_QUICK_MODE = 0x80011;
inline constexpr uint64_t IKE_ERR_ESTABLISH = 0x80015;

// Longest connection name GetISAKMPPeerName accepts.
inline constexpr size_t IKE_PEER_NAME_MAX = 99;

void exchange_establish(int phase, const char *name, IKE_MAP_S *map, finalize_cb cb, void *arg);
void exchange_establish_p1(uint8_t type, uint32_t doi, const char *name, IKE_MAP_S *map,
                           info_request *info, finalize_cb cb, void *arg);
void exchange_establish_p2(sa *isakmp, uint8_t type, const char *name, IKE_MAP_S *map,
                           info_request *info, finalize_cb cb, void *arg);
void exchange_establish_p15(sa *isakmp, uint8_t type, const char *name, IKE_MAP_S *map,
                            info_request *info, finalize_cb cb, void *arg);
// Fills a new initiator exchange of a later phase from its ISAKMP SA and
// files it; 0, or -1 with the exchange freed.
int exchange_generate(exchange *ex, sa *isakmp, const char *name, IKE_MAP_S *map, finalize_cb cb,
                      void *arg);
// "a.b.c.d,text-number" (addr in network order); null without text.
char *exchange_build_name(uint32_t addr, const char *text, uint64_t number);
// A heap copy of the part before the first comma; null when longer than
// IKE_PEER_NAME_MAX.
char *GetISAKMPPeerName(const char *name);
// Finalize callbacks of the chain (argument: the chain's record).
void exchange_establish_finalize(void *arg, int fail);
void Exchange_Establish_Transaction(void *arg, int fail);
// An unanswered transaction exchange goes on to quick mode.
void exchange_establish_transaction_giveup(void *isakmp_sa, const char *name, void *map);

// The peer deleted the ISAKMP SA of these 16 cookie bytes (already out of
// the SA table): every exchange still running under it ends now, with its
// SAs and its pending retransmission, except `current` (the exchange that
// carried the DELETE). A named quick mode or transaction exchange starts
// over under the gateway's next ISAKMP SA (phase 1 first when there is
// none) and keeps its finalizers; any other ends as failed.
void exchange_establish_isakmp_sa_deleted(const uint8_t *cookies, const exchange *current);

// A negotiation failure of the connection's first chain: reported to the
// controller once, and only while the connection is not up.
void exchange_report_failure(uint64_t code, const char *text);
// Marks that a failure was reported (the DOI's dispatch reports its own).
void exchange_note_failure_reported();
// The negotiation that replaces a lost SA of a connection that is up: the
// connection carries nothing without it, so while it runs a failure of its
// chain is reported with its own code as before the connection was up.
// The end with fail set reports the quick-mode failure when the chain
// broke without a report of its own.
void exchange_lost_sa_begin();
void exchange_lost_sa_end(int fail);
bool exchange_lost_sa_pending();
// Arms the once-only report for a new connection; quiesce disarms it for
// teardown (freed exchanges are no failures then).
void exchange_establish_init();
void exchange_establish_quiesce();
// False once quiesced: nothing of the teardown is reported.
bool exchange_reports_armed();

}  // namespace ike
