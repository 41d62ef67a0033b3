// The preference context of one client and the probe threads that write
// into it: the first connect over every configured site, the link selection
// of the chosen site and the link switch while a tunnel runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/netc/netc_proxy_info.h"
#include "sdk/gateway/pref/pref_types.h"

struct wsdk_client;

// Waits of the controllers. The defaults are the production values (40
// pauses of 500 ms, about 20 s); tests shorten them.
struct PrefTimings {
    uint32_t poll_ms = 500;
    uint32_t polls = 40;
    // Longest time one site may take to deliver its whole reply once sent.
    uint32_t reply_ms = 20000;
};
PrefTimings PREF_Get_Timings();
void PREF_Set_Timings(const PrefTimings &timings);

// Probe threads of one context. A probe registers the descriptor of its
// connection so that a stop can shut it down; threads are always joined,
// never cancelled.
class PrefProbes {
public:
    PrefProbes() = default;
    ~PrefProbes() { stop_all(); }
    PrefProbes(const PrefProbes &) = delete;
    PrefProbes &operator=(const PrefProbes &) = delete;

    void start(const std::string &name, std::function<void()> body);
    // Asks every probe to end, shuts their connections down, joins them.
    void stop_all();
    bool stopping() const { return stop_.load(); }
    // A probe's connection: registered after creation, released before close.
    // Registration fails once a stop has begun.
    bool attach(int fd);
    void detach(int fd);

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
};

struct SiteFirstConnCTX {
    wsdk_client *pstClient = nullptr;
    PrefFirstConnInfo stResult{};
    SiteSlot astSlots[PREF_SITE_MAX]{};
    LinkSelCTX stLinkSel{};
    char aucSiteAddr[PREF_SITE_MAX][PREF_TEXT_SIZE]{};
    char aucConnectHost[PREF_CONNECT_HOST_NUM][PREF_TEXT_SIZE]{};
    std::atomic<uint32_t> uiFirstSuccess{0};
    std::atomic<uint32_t> auiLinkState[PREF_LINK_MAX]{};
    std::atomic<uint32_t> uiLinkFirstSuccess{0};
    std::atomic<int32_t> iBestLink{-1};
    // The verdict against a site's certificate that failed its probe (an
    // X509_V_ERR_* value, the last one of any site), 0 when none did.
    std::atomic<int32_t> iCertVerdict{0};
    // Why a site's connect reached no gateway (a PrefConnCause), the last
    // one of any site, PREF_CAUSE_NONE when the connection layer could not
    // tell.
    std::atomic<int32_t> iConnCause{0};
    // Per site, while its direct connect waits for an answer: the cause
    // that connect is told as when the wait for a first answer ends first
    // (PREF_CAUSE_NONE otherwise).
    std::atomic<int32_t> aiSilentCause[PREF_SITE_MAX]{};
    uint32_t uiSelectSite = 0;
    ProxyInfo stProxy{};
    uint32_t uiFirstConnWord = 0;
    FirstConnSiteList stSiteList{};

    // Guards the site slots, the link table of a race, the texts and
    // g_iRecvMsgSize against the probes, and the two results (stResult,
    // stLinkSel) against the readers of pref_module.h.
    std::mutex mu;
    // One link race at a time: a selection and a switch share the link states.
    std::mutex link_mu;
    // Links of the running race, by table index.
    PrefLink astRaceLinks[PREF_LINK_MAX]{};
    PrefProbes site_probes;
    PrefProbes link_probes;

    SiteFirstConnCTX() = default;
    ~SiteFirstConnCTX();
    SiteFirstConnCTX(const SiteFirstConnCTX &) = delete;
    SiteFirstConnCTX &operator=(const SiteFirstConnCTX &) = delete;
};

// The context of the client that ran the last first connect; cleared when
// that context is destroyed. Read by the link switch.
SiteFirstConnCTX *pref_current_ctx();
void pref_set_current_ctx(SiteFirstConnCTX *ctx);

// Body length of the last reply head accepted by any probe.
extern std::atomic<int32_t> g_iRecvMsgSize;

// First connect over the context's site list, proxy and first word (already
// copied in). Stops probes of an earlier run, starts one per site, waits for
// a winner and stores the result. Gives PREF_MSG_FIRSTCONN_OK or _FAIL.
uint32_t SITE_Pref_Run(SiteFirstConnCTX *ctx);
uint32_t SITE_Pref_Preprocess(SiteFirstConnCTX *ctx);
// One site's exchange: 0 with the delay, or 1.
uint32_t SITE_FirstConn_SendAndRecv(SiteFirstConnCTX *ctx, uint32_t index, const uint8_t *packet,
                                    uint32_t length, int32_t *delay);
uint32_t SITE_Save_RecvVal(SiteFirstConnCTX *ctx, uint32_t index, const uint8_t *body,
                           uint32_t length);
uint32_t SITE_Save_BestSite_Info(SiteFirstConnCTX *ctx, uint32_t index);

// Starting value of the smallest delay seen; a delay is never that long.
inline constexpr int32_t SITE_DELAY_START = 65535;
// One look of the first connect's controller at the first `count` slots:
// an answered site whose delay is strictly lower than `min_delay` becomes
// `best` and lowers `min_delay`, so the lowest index wins a tie, within a
// look and against the winner of an earlier look. Both values carry over
// from one look to the next; `best` stays as it was when no site beats it.
void site_pick_best(const SiteSlot *slots, uint32_t count, int32_t &min_delay, int32_t &best);

// Link selection for `server_addr` (the request's server address): gives
// PREF_MSG_LINKSEL_OK or _FAIL, with the result in ctx->stLinkSel.
uint32_t LINK_Pref_Run(SiteFirstConnCTX *ctx, const char *server_addr);
uint32_t LINK_Pref_Preprocess(SiteFirstConnCTX *ctx);
uint32_t LINK_GetNums(const PrefLink *links);
// The race over the non-zero links of `links`: 0 with `out` filled, or 1.
uint32_t LINK_Get_BestLink(SiteFirstConnCTX *ctx, const PrefLink *links, LinkSelCTX *out);
// A new link of the current context as "a.b.c.d:port" in `out` (256 bytes): 0, or 1.
uint32_t LINK_Switch(char *out);

// Stops the probe threads of every context (used at shutdown and by tests).
void pref_stop_probes(SiteFirstConnCTX *ctx);

// Holds the current context in place while the lock lives.
std::unique_lock<std::mutex> pref_lock_current(SiteFirstConnCTX *&ctx);
