// Link selection and link switch: a race of TLS connects over the backup
// links that the chosen site announced; the first link to connect wins.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/pref/pref_ctx.h"

namespace {

// Dotted text of a link word: the word holds a.b.c.d as the bytes of the
// address in wire order, so the most significant byte comes first.
void link_dotted(uint32_t ip, char *out, size_t size) {
    std::snprintf(out, size, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                  ip & 0xFF);
}

// Body of one link probe, run on its own thread for table index `k`. It reports only through the
// atomics of the context: its own link state, and the shared winner if it connects first. Each
// exit has to leave PREF_FAILED or PREF_ANSWERED behind, because a link still marked as probing
// keeps the controller waiting until its time runs out.
void LINK_Pref_Thread(SiteFirstConnCTX *ctx, uint32_t k) {
    PrefLink link;
    {
        // The lock covers only the copy, so the slow connect below runs without holding up the
        // other probes or the readers.
        std::lock_guard<std::mutex> lock(ctx->mu);
        link = ctx->astRaceLinks[k];
    }
    char dotted[16];
    char text[PREF_TEXT_SIZE];
    link_dotted(link.uiIP, dotted, sizeof(dotted));
    std::snprintf(text, sizeof(text), "%s%s%u", dotted, ":", link.uiPort);
    DDM_LOG(kSite, kInfo, "[%lu][LINK Pref Thread][LinkSel DomainName:%s]", text);
    NetcSocket *sock = NETC_Socket_New(NETC_SOCK_SSL);
    if (sock == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Creat New Socket Failed][Link Index:%d][LINE:%d]",
                static_cast<int>(k), 764);
        ctx->auiLinkState[k].store(PREF_FAILED);
        return;
    }
    uint32_t on = 1;
    bool ok = NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS, text) == 0;
    if (ok && ctx->stProxy.usType == NETC_PROXY_HTTP_CONNECT) {
        std::lock_guard<std::mutex> lock(ctx->mu);
        char *host = ctx->aucConnectHost[PREF_SITE_MAX + k];
        std::snprintf(host, PREF_TEXT_SIZE, "%s", text);
        host[std::strcspn(host, ":")] = '\0';
        ok = NETC_Socket_SetOpt(sock, NETC_OPT_SERVICE_NAME, host) == 0;
        DDM_LOG(kSite, kDebug,
                "[%lu][Creat New Socket When Link Pref][HTTP Proxy Gateway name: %s]", host);
    }
    ok = ok && NETC_Socket_SetOpt(sock, NETC_OPT_NONBLOCK, &on) == 0 &&
         NETC_Socket_SetOpt(sock, NETC_OPT_PROXY, &ctx->stProxy) == 0;
    // The stop flag is looked at just before the connect, so a probe that started late does not
    // open a connection for a race that is being ended.
    if (!ok || ctx->link_probes.stopping() || NETC_Socket_Connect(sock) != 0) {
        (void)NETC_Socket_Close(sock);
        ctx->auiLinkState[k].store(PREF_FAILED);
        DDM_LOG(kSite, kWarn, "[%lu][Socket Connect Failed][LinkOrder:%d][LINE:%d]",
                static_cast<int>(k + 1), 803);
        return;
    }
    // Stored before the claim, so a link that connected is not counted as failed, whether it wins
    // or comes second.
    ctx->auiLinkState[k].store(PREF_ANSWERED);
    // The best link is claimed before the flag is raised, so whoever sees
    // the flag also sees the winner.
    int32_t none = -1;
    // Only the first exchange finds -1, so a later link that also connects leaves the winner
    // alone. The order of connecting decides, not the table index.
    if (ctx->iBestLink.compare_exchange_strong(none, static_cast<int32_t>(k))) {
        ctx->uiLinkFirstSuccess.store(1);
    }
    (void)NETC_Socket_Close(sock);
    DDM_LOG(kSite, kInfo, "[%lu][Link Pref Thread end][Link Order = %d]", static_cast<int>(k));
}

// Puts the shared race state back to "no winner, all probing". Unused table entries are marked as
// probing too, which does no harm because the controller skips links without an address.
void link_reset(SiteFirstConnCTX *ctx) {
    ctx->uiLinkFirstSuccess.store(0);
    ctx->iBestLink.store(-1);
    for (auto &state : ctx->auiLinkState) {
        state.store(PREF_PROBING);
    }
}

// Copies the selected site's link pairs and its backup switch.
void site_links(SiteFirstConnCTX *ctx, PrefLink *links, uint32_t &backup) {
    // Callers get a snapshot and can run a whole race on it without holding the lock.
    // `uiSelectSite` must already name the wanted site, and `links` must have room for the reply's
    // full table.
    std::lock_guard<std::mutex> lock(ctx->mu);
    const FirstConnReply &reply = ctx->astSlots[ctx->uiSelectSite].stReply;
    std::memcpy(links, reply.astLinks, sizeof(reply.astLinks));
    backup = reply.uiLinkBackup;
}

}  // namespace

// Only the address decides whether an entry counts; the port is not looked at. A null table gives
// 0.
uint32_t LINK_GetNums(const PrefLink *links) {
    uint32_t n = 0;
    for (uint32_t k = 0; links != nullptr && k < PREF_LINK_MAX; ++k) {
        n += links[k].uiIP != 0 ? 1 : 0;
    }
    return n;
}

uint32_t LINK_Pref_Preprocess(SiteFirstConnCTX *ctx) {
    if (ctx == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Link Pref Preprocess Failed][Reason:Invalid Param]");
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        // From here on a failed race leaves an empty selection. Failures that LINK_Pref_Run meets
        // earlier leave the previous selection in place.
        ctx->stLinkSel = LinkSelCTX{};
    }
    link_reset(ctx);
    return 0;
}

// Starts one probe per usable link, then looks at their states at fixed intervals. The caller
// holds `link_mu`, since two races would mix their states, but must not hold `mu`, which is taken
// here and by the probes. Slower probes may still run after the return; the next race joins them.
uint32_t LINK_Get_BestLink(SiteFirstConnCTX *ctx, const PrefLink *links, LinkSelCTX *out) {
    if (ctx == nullptr || links == nullptr || out == nullptr) {
        return 1;
    }
    // Links of an earlier race end before their states are reused.
    ctx->link_probes.stop_all();
    // Resetting after the join matters: a late probe of the old race could otherwise store its
    // state or claim the win in this one.
    link_reset(ctx);
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        std::memcpy(ctx->astRaceLinks, links, sizeof(ctx->astRaceLinks));
    }
    // Only links with an address are probed, under their own table index:
    // an all-zero entry would connect to this host.
    for (uint32_t k = 0; k < PREF_LINK_MAX; ++k) {
        if (links[k].uiIP != 0) {
            ctx->link_probes.start("L" + std::to_string(k + 1),
                                   [ctx, k] { LINK_Pref_Thread(ctx, k); });
        }
    }
    const uint32_t n = LINK_GetNums(links);
    const PrefTimings timings = PREF_Get_Timings();
    // The pause comes before each look, so even an instant connect is noticed only after
    // `poll_ms`. With the defaults, looks 0 to 40 make 41 pauses of 500 ms, about 20.5 s, before
    // the time-out.
    for (uint32_t look = 0;; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.poll_ms));
        uint32_t failed = 0;
        for (uint32_t k = 0; k < PREF_LINK_MAX; ++k) {
            if (links[k].uiIP == 0) {
                continue;
            }
            uint32_t state = ctx->auiLinkState[k].load();
            DDM_LOG(kSite, kDebug, "[%lu]Check All Link Status---NO.is-[%d]----uiLinkSelRet--%d",
                    static_cast<int>(k + 1), static_cast<int>(state));
            failed += state == PREF_FAILED ? 1 : 0;
        }
        // Tested before the failure and time-out exits, so a connect that finishes by the last
        // look still counts.
        if (ctx->uiLinkFirstSuccess.load() == 1) {
            const PrefLink &best = links[ctx->iBestLink.load()];
            DDM_LOG(kSite, kInfo,
                    "[%lu][LINK Pref Success][Best LINK IP:0x%08x][Bast LINK Port:%d]", best.uiIP,
                    static_cast<int>(best.uiPort));
            *out = LinkSelCTX{};
            link_dotted(best.uiIP, out->GatewayIP, sizeof(out->GatewayIP));
            out->LinkSelectPort = best.uiPort;
            out->LinkSelectRet = 1;
            return 0;
        }
        // With no usable link both numbers are 0, and the race fails at the first look instead of
        // waiting for the time-out.
        if (failed == n) {
            DDM_LOG(kSite, kError, "[%lu][Get BEST Link Failed][All Link Connect Failed]");
            return 1;
        }
        if (look >= timings.polls) {
            DDM_LOG(kSite, kError, "[%lu][Get BEST Link Failed][Time Out]");
            return 1;
        }
    }
}

// Finds the site by its address, then either returns that site's own address or races its backup
// links. `link_mu` is held throughout and `mu` only for short copies inside it; keep that order.
uint32_t LINK_Pref_Run(SiteFirstConnCTX *ctx, const char *server_addr) {
    if (ctx == nullptr || server_addr == nullptr) {
        return PREF_MSG_LINKSEL_FAIL;
    }
    std::lock_guard<std::mutex> race(ctx->link_mu);
    int32_t found = -1;
    SitePrefInfo site{};
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        // The search ends at the first match, so the lowest slot wins if two sites share an
        // address.
        for (uint32_t i = 0; i < PREF_SITE_MAX && found < 0; ++i) {
            if (std::strncmp(ctx->astSlots[i].stInfo.aucGatewayIP, server_addr, PREF_ADDR_SIZE) ==
                0) {
                found = static_cast<int32_t>(i);
                site = ctx->astSlots[i].stInfo;
            }
        }
    }
    if (found < 0) {
        DDM_LOG(kSite, kError, "[%lu][Not find site][Return error]");
        return PREF_MSG_LINKSEL_FAIL;
    }
    // Remembered for LINK_Switch, which is given no address. It stays set even when a later step
    // here fails.
    ctx->uiSelectSite = static_cast<uint32_t>(found);
    PrefLink links[PREF_LINK_MAX];
    uint32_t backup = 0;
    site_links(ctx, links, backup);
    for (uint32_t k = 0; k < PREF_LINK_MAX; ++k) {
        DDM_LOG(kSite, kDebug, "[%lu]LINK Pref Proc-----LinkIP[%d][%d] = [%d]", static_cast<int>(k),
                0, static_cast<int>(links[k].uiIP));
        DDM_LOG(kSite, kDebug, "[%lu]LINK Pref Proc-----LinkIP[%d][%d] = [%d]", static_cast<int>(k),
                1, static_cast<int>(links[k].uiPort));
    }
    if (site.uiGatewayStatus != PREF_ANSWERED) {
        DDM_LOG(kSite, kError, "[%lu][This site unreachabel][Return error]");
        return PREF_MSG_LINKSEL_FAIL;
    }
    // Without link backup the site itself is the answer: its address and port are reported as a
    // success and no connect is made.
    if (backup != 1) {
        DDM_LOG(kSite, kInfo, "[%lu][Link backup not open][Return choice site]");
        LinkSelCTX chosen{};
        chosen.LinkSelectRet = 1;
        std::memcpy(chosen.GatewayIP, site.aucGatewayIP, sizeof(site.aucGatewayIP));
        chosen.LinkSelectPort = site.uiGatewayPort;
        std::lock_guard<std::mutex> lock(ctx->mu);
        ctx->stLinkSel = chosen;
        return PREF_MSG_LINKSEL_OK;
    }
    if (LINK_Pref_Preprocess(ctx) != 0) {
        DDM_LOG(kSite, kError, "[%lu][LINK Pref Preprocess Failed]");
        return PREF_MSG_LINKSEL_FAIL;
    }
    DDM_LOG(kSite, kInfo, "[%lu][LINK Pref Proc][LinkSek Numbers is %d]",
            static_cast<int>(LINK_GetNums(links)));
    // The result is stored under the context's lock, where the readers of
    // the selection take it.
    LinkSelCTX chosen{};
    if (LINK_Get_BestLink(ctx, links, &chosen) != 0) {
        DDM_LOG(kSite, kError, "[%lu][LINK_Pref_Proc---Get Best Link Failed]");
        return PREF_MSG_LINKSEL_FAIL;
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->stLinkSel = chosen;
    return PREF_MSG_LINKSEL_OK;
}

// Runs a new race over the links of the site that LINK_Pref_Run chose last. `out` is written only
// on success. The result goes to the caller alone; `stLinkSel` keeps the earlier selection.
uint32_t LINK_Switch(char *out) {
    if (out == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][LINK_Switch Failed][Reason:Invalid Param]");
        return 1;
    }
    SiteFirstConnCTX *ctx = nullptr;
    // Held until the return, so the context stays in place for the whole race. It is taken before
    // `link_mu`, which in turn comes before `mu`.
    std::unique_lock<std::mutex> held = pref_lock_current(ctx);
    if (ctx == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][LINK_Switch Failed][Reason:Invalid Param]");
        return 1;
    }
    std::lock_guard<std::mutex> race(ctx->link_mu);
    DDM_LOG(kSite, kInfo, "[%lu]LINK Switch--Select Site Index:%d",
            static_cast<int>(ctx->uiSelectSite));
    PrefLink links[PREF_LINK_MAX];
    uint32_t backup = 0;
    site_links(ctx, links, backup);
    // Unlike the selection, a switch has no fallback to the site's own address, so a closed backup
    // is an error here.
    if (backup != 1) {
        DDM_LOG(kSite, kInfo, "[%lu][Link Backup Not Open][Return ERR]");
        return 1;
    }
    for (uint32_t k = 0; k < PREF_LINK_MAX; ++k) {
        DDM_LOG(kSite, kDebug, "[%lu]LINK_Switch-----auiLinkIP[%d][%d] = [%d]", static_cast<int>(k),
                0, static_cast<int>(links[k].uiIP));
        DDM_LOG(kSite, kDebug, "[%lu]LINK_Switch-----auiLinkIP[%d][%d] = [%d]", static_cast<int>(k),
                1, static_cast<int>(links[k].uiPort));
    }
    if (LINK_GetNums(links) < 2) {
        DDM_LOG(kSite, kInfo, "[%lu][There is no link to switch]");
        return 1;
    }
    LinkSelCTX local{};
    if (LINK_Get_BestLink(ctx, links, &local) != 0) {
        DDM_LOG(kSite, kError, "[%lu][Get Backup Link Failed]");
        return 1;
    }
    std::snprintf(out, PREF_TEXT_SIZE, "%s%s%u", local.GatewayIP, ":", local.LinkSelectPort);
    DDM_LOG(kSite, kInfo, "[%lu][LINK_Switch][Backup Link: %s]", out);
    return 0;
}
