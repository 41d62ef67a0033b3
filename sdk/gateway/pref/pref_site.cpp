// First connect: one probe thread per site sends the first-connect request
// and reads the reply; the controller picks the answered site with the
// lowest delay.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/pref/pref_ctx.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/pref/pref_wire.h"
#include "platform/compat/vos_sock.h"

namespace {

using Clock = std::chrono::steady_clock;

void site_log_fail(const char *what, uint32_t index, int line) {
    DDM_LOG(kSite, kError, "[%lu][%s][Site Index:%d][LINE:%d]", what, static_cast<int>(index),
            line);
}

// Cuts `src` to `size` - 1 characters and always ends it with a zero. The text goes through "%s",
// so a percent sign in an address is copied as it stands. `src` must be zero-terminated and must
// not overlap `dst`.
void copy_text(char *dst, size_t size, const char *src) {
    std::snprintf(dst, size, "%s", src);
}

// Reads exactly `size` bytes before the deadline. A receive of 0 bytes is
// repeated; a failed one, a stop or the deadline ends the read.
bool recv_all(SiteFirstConnCTX *ctx, NetcSocket *sock, uint8_t *buf, uint32_t size,
              Clock::time_point deadline) {
    uint32_t got = 0;
    while (got < size) {
        // Stop and deadline are looked at before each receive, not during one. Bytes already read
        // are given up, and the caller gets no partial count.
        if (ctx->site_probes.stopping() || Clock::now() >= deadline) {
            return false;
        }
        // Asks only for what is still missing, so bytes of the body are never taken while the
        // header is being read.
        int32_t n = NETC_Socket_Recv(sock, buf + got, size - got);
        if (n < 0) {
            return false;
        }
        got += static_cast<uint32_t>(n);
    }
    return true;
}

// 0 with the body length, or 1.
uint32_t SITE_MsgHead_Rev(SiteFirstConnCTX *ctx, NetcSocket *sock, Clock::time_point deadline,
                          uint32_t *body_len) {
    uint8_t head[NEM_HEAD_SIZE] = {};
    if (!recv_all(ctx, sock, head, sizeof(head), deadline)) {
        DDM_LOG(kSite, kError, "[%lu][First conn recv nem head from gateway fail]");
        return 1;
    }
    uint16_t type = 0;
    uint32_t len = 0;
    // `*body_len` is written only for a header that passed, so the caller must not use it after a
    // 1.
    switch (pref_parse_head(head, type, len)) {
        case NemHeadCheck::kOk:
            break;
        case NemHeadCheck::kBadType:
            DDM_LOG(kSite, kError, "[%lu][First conn recv pack is not first conn][CMDType = %d]",
                    static_cast<int>(type));
            return 1;
        default:
            DDM_LOG(kSite, kError, "[%lu][First conn CMDMark1 err or CMDMark2 err]");
            return 1;
    }
    *body_len = len;
    // One counter is shared by all probe threads and holds the length from whichever header was
    // accepted last. Choices about a given site must use that site's uiBodyLen instead.
    g_iRecvMsgSize.store(static_cast<int32_t>(len));
    return 0;
}

// The body of `len` bytes, or empty.
std::vector<uint8_t> SITE_Data_Rev(SiteFirstConnCTX *ctx, NetcSocket *sock,
                                   Clock::time_point deadline, uint32_t len) {
    DDM_LOG(kSite, kDebug, "[%lu]First conn recv pack datalen %d sizeof %d", static_cast<int>(len),
            static_cast<int>(FIRSTCONN_BODY_LONG));
    // The length comes from the gateway, so it is checked before it sizes the buffer. Only the two
    // known body sizes pass, and as neither is zero, an empty vector can stand for failure.
    if (len != FIRSTCONN_BODY_SHORT && len != FIRSTCONN_BODY_LONG) {
        DDM_LOG(kSite, kError, "[%lu][First conn recv pack data len is wrong]");
        return {};
    }
    std::vector<uint8_t> body(len, 0);
    if (!recv_all(ctx, sock, body.data(), len, deadline)) {
        DDM_LOG(kSite, kError, "[%lu][First conn recv data from gateway fail]");
        return {};
    }
    DDM_LOG(kSite, kInfo, "[%lu][First conn recv data from gateway][Success]");
    return body;
}

// Body of one probe thread: it builds the request, has SITE_FirstConn_SendAndRecv do the exchange,
// and ends by moving its own row from PREF_PROBING to PREF_ANSWERED or PREF_FAILED. Each path must
// set one of the two, since site_look reports that all failed only when every row says so.
void SITE_Pref_Thread(SiteFirstConnCTX *ctx, uint32_t index) {
    DDM_LOG(kSite, kInfo, "[%lu][Site pref thread enter][Site order is %d]",
            static_cast<int>(index));
    char text[PREF_TEXT_SIZE] = {};
    {
        // The text is copied out because site_connect later rewrites aucSiteAddr with the resolved
        // address. The request needs the name as the site list gave it.
        std::lock_guard<std::mutex> lock(ctx->mu);
        copy_text(text, sizeof(text), ctx->aucSiteAddr[index]);
    }
    FirstConnRequest fields{};
    int32_t port = 0;
    char host[CAUTH_ADDR_TEXT_SIZE] = {};
    (void)JRV_ParseUrl(text, host, &port);
    copy_text(fields.aucDomainName, sizeof(fields.aucDomainName), host);
    DDM_LOG(kSite, kDebug, "[%lu]First conn ParseUrl--DomainName[%d] = %s", static_cast<int>(index),
            fields.aucDomainName);
    (void)VOS_Get_OSType(fields.aucOSType, sizeof(fields.aucOSType));

    uint8_t packet[FIRSTCONN_REQUEST_SIZE] = {};
    uint32_t length = 0;
    int32_t delay = -1;
    if (SITE_FirstConn_RequestPack(&fields, packet, &length) == 0 &&
        SITE_FirstConn_SendAndRecv(ctx, index, packet, length, &delay) == 0) {
        {
            // Delay and status change under one lock, so a reader that sees PREF_ANSWERED also
            // sees the measured delay. The reply itself was stored earlier by SITE_Save_RecvVal.
            std::lock_guard<std::mutex> lock(ctx->mu);
            ctx->astSlots[index].stInfo.iGatewayTimeDelay = delay;
            ctx->astSlots[index].stInfo.uiGatewayStatus = PREF_ANSWERED;
        }
        // The flag goes from 0 to 1 once per run. A later answering site finds 1, the exchange
        // fails harmlessly and only the local `expected` is changed.
        uint32_t expected = 0;
        (void)ctx->uiFirstSuccess.compare_exchange_strong(expected, 1);
        DDM_LOG(kSite, kInfo, "[%lu][SITE pref thread end][Site Order is %d]",
                static_cast<int>(index));
        return;
    }
    {
        // A failed probe leaves uiFirstSuccess alone, so it cannot hide or undo another site's
        // answer.
        std::lock_guard<std::mutex> lock(ctx->mu);
        ctx->astSlots[index].stInfo.uiGatewayStatus = PREF_FAILED;
    }
    DDM_LOG(kSite, kError, "[%lu][The %d Site Pref Failed]", static_cast<int>(index));
}

// The host's routes towards the site's addresses, as the kernel looks them
// up now.
PrefRouteFacts site_route_facts(const CauthAddrList &addresses, uint16_t port) {
    PrefRouteFacts routes;
    routes.defaults = NETC_DefaultRoutes();
    const uint32_t count = std::min<uint32_t>(addresses.uiCount, CAUTH_ADDR_LIST_MAX);
    // One routed address is enough, so the loop ends at the first. With no addresses it does not
    // run, `gateway` stays false and only the default routes describe the host.
    for (uint32_t i = 0; i < count && !routes.gateway; ++i) {
        // A look-up that could not be made leaves the default route to
        // speak for the address.
        routes.gateway = NETC_HasRouteTo(addresses.auiAddr[i], port).value_or(routes.defaults.ipv4);
    }
    return routes;
}

// Keeps why the site's direct connect failed, where the host told: the
// text of the failure when no site answers.
void site_keep_cause(SiteFirstConnCTX *ctx, uint32_t index, const NetcSocket *sock,
                     const CauthAddrList &addresses) {
    const PrefConnCause cause = PREF_ConnCauseOf(addresses.uiCount != 0, sock->iConnErrno,
                                                 site_route_facts(addresses, sock->usGwPort));
    // A failure the host did not explain does not erase a cause that another site has stored.
    // Between two told causes, the later store stays.
    if (cause != PREF_CAUSE_NONE) {
        DDM_LOG(kSite, kError, "[%lu][Site connect failed][cause:%d][Site Index:%d]",
                static_cast<int>(cause), static_cast<int>(index));
        ctx->iConnCause.store(cause);
    }
}

// Connects a new TLS connection to the site's resolved address.
NetcSocket *site_connect(SiteFirstConnCTX *ctx, uint32_t index) {
    // Returns a connected socket that the caller must close, or null after closing it here. The
    // context's lock is taken only for short copies, never across the name look-up or the connect,
    // so the controller can keep polling the rows.
    NetcSocket *sock = NETC_Socket_New(NETC_SOCK_SSL);
    if (sock == nullptr) {
        site_log_fail("Creat New Socket Failed", index, 256);
        return nullptr;
    }
    char text[PREF_TEXT_SIZE] = {};
    char resolved[PREF_TEXT_SIZE] = {};
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        copy_text(text, sizeof(text), ctx->aucSiteAddr[index]);
    }
    // Every address of the site's name: one that does not answer makes way
    // for the next.
    CauthAddrList addresses{};
    (void)CAUTH_GetPraseDoMainList(text, resolved, &addresses);
    uint32_t on = 1;
    bool ok = true;
    bool direct = false;
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        // The proxy type is read once under the lock. `direct` then decides both whether a silent
        // cause is set before the connect and whether a failure is explained afterwards.
        direct = ctx->stProxy.usType == 0;
        copy_text(ctx->aucSiteAddr[index], PREF_TEXT_SIZE, resolved);
        if (ctx->stProxy.usType == NETC_PROXY_HTTP_CONNECT) {
            char *host = ctx->aucConnectHost[index];
            copy_text(host, PREF_TEXT_SIZE, resolved);
            // Cuts the port off for the CONNECT host: "gw:443" becomes "gw". strcspn gives the
            // full length when there is no colon, so the write then lands on the existing
            // terminator.
            host[std::strcspn(host, ":")] = '\0';
            ok = NETC_Socket_SetOpt(sock, NETC_OPT_SERVICE_NAME, host) == 0;
        }
    }
    // The chain stops at the first option that is refused, and `connected` below then stays false
    // without a connect being tried.
    ok = ok && NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS, resolved) == 0 &&
         NETC_Socket_SetOpt(sock, NETC_OPT_ADDRESS_LIST, &addresses) == 0 &&
         NETC_Socket_SetOpt(sock, NETC_OPT_NONBLOCK, &on) == 0 &&
         NETC_Socket_SetOpt(sock, NETC_OPT_PROXY, &ctx->stProxy) == 0;
    // Through a proxy the host's errors are the proxy's, not the gateway's.
    if (ok && direct) {
        // A connect still without an answer when the controller gives up is
        // told as one that timed out.
        ctx->aiSilentCause[index].store(PREF_ConnCauseOf(
            addresses.uiCount != 0, ETIMEDOUT, site_route_facts(addresses, sock->usGwPort)));
    }
    // The stop flag is read again here because the name look-up may have taken long. The
    // descriptor is not yet registered with site_probes, so stop_all cannot cut this connect short
    // and has to wait for it in the join.
    const bool connected = ok && !ctx->site_probes.stopping() && NETC_Socket_Connect(sock) == 0;
    // Cleared whether the connect worked or not. A silent cause therefore marks only a probe still
    // inside its connect when the controller gives up.
    ctx->aiSilentCause[index].store(PREF_CAUSE_NONE);
    if (!connected) {
        site_log_fail("Socket Connect Failed", index, 292);
        // A refused certificate is told as such when no site answers: a
        // captive portal or a wrong clock is not a wrong address.
        if (sock->iCertVerdict != 0) {
            // The verdict takes the place of a route cause: with a refused certificate the gateway
            // did answer, so site_keep_cause is not asked. A failure during a stop is not
            // explained either.
            ctx->iCertVerdict.store(sock->iCertVerdict);
        } else if (direct && !ctx->site_probes.stopping()) {
            site_keep_cause(ctx, index, sock, addresses);
        }
        (void)NETC_Socket_Close(sock);
        return nullptr;
    }
    // The site's address text names the address that answered.
    char answered[PREF_TEXT_SIZE] = {};
    // With a single address the resolved text already names it, and through a proxy the text is
    // left alone.
    if (addresses.uiCount > 1 && sock->ucProxyFlag == 0 &&
        NETC_Socket_AddressText(sock, answered, sizeof(answered)) == 0) {
        std::lock_guard<std::mutex> lock(ctx->mu);
        copy_text(ctx->aucSiteAddr[index], PREF_TEXT_SIZE, answered);
    }
    return sock;
}

}  // namespace

// Runs the whole exchange for one site: connect, send, header, body, save. Returns 0 only when the
// reply is stored in the slot. `*delay` may already be written when saving fails, so it counts
// only together with a 0.
uint32_t SITE_FirstConn_SendAndRecv(SiteFirstConnCTX *ctx, uint32_t index, const uint8_t *packet,
                                    uint32_t length, int32_t *delay) {
    if (ctx == nullptr || index >= PREF_SITE_MAX || packet == nullptr || delay == nullptr) {
        site_log_fail("Creat New Socket Failed", index, 248);
        return 1;
    }
    NetcSocket *sock = site_connect(ctx, index);
    if (sock == nullptr) {
        return 1;
    }
    const int fd = sock->iFd;
    // Refused when a stop has begun. The descriptor was not registered then, so the socket is
    // closed here without a detach.
    if (!ctx->site_probes.attach(fd)) {
        (void)NETC_Socket_Close(sock);
        return 1;
    }
    // The clock starts after the connect and the TLS handshake, so sites are compared by their
    // request and reply time alone.
    const auto start = Clock::now();
    // Header and body share this one deadline. With reply_ms at 3000 and a header that took 2000
    // ms, the body has 1000 ms left.
    const auto deadline = start + std::chrono::milliseconds(PREF_Get_Timings().reply_ms);
    uint32_t result = 1;
    uint32_t body_len = 0;
    std::vector<uint8_t> body;
    // A partial send counts as a failure; the rest of the packet is not sent again.
    if (NETC_Socket_Send(sock, packet, length) != static_cast<int32_t>(length)) {
        DDM_LOG(kSite, kError, "[%lu][First conn send data to gateway fail][SiteIndex:%d]",
                static_cast<int>(index));
    } else if (SITE_MsgHead_Rev(ctx, sock, deadline, &body_len) != 0) {
        DDM_LOG(kSite, kError, "[%lu][First conn Receive MsgHead From gateway fail][SiteIndex:%d]",
                static_cast<int>(index));
    } else if ((body = SITE_Data_Rev(ctx, sock, deadline, body_len)).empty()) {
        DDM_LOG(kSite, kError, "[%lu][First conn Receive Data From gateway fail][SiteIndex:%d]",
                static_cast<int>(index));
    } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        *delay = static_cast<int32_t>(ms.count());
        if (SITE_Save_RecvVal(ctx, index, body.data(), body_len) != 0) {
            DDM_LOG(kSite, kError, "[%lu][Save GateWay Return Val Failed][SiteIndex:%d]",
                    static_cast<int>(index));
        } else {
            result = 0;
        }
    }
    // Detach must come before the close. Once closed, the descriptor number can be given to
    // another connection, and a stop_all that still had it listed would shut that one down.
    ctx->site_probes.detach(fd);
    (void)NETC_Socket_Close(sock);
    return result;
}

// The body is parsed into a local record before the lock is taken, so a malformed body leaves the
// slot as it was and readers are not held up by the parsing.
uint32_t SITE_Save_RecvVal(SiteFirstConnCTX *ctx, uint32_t index, const uint8_t *body,
                           uint32_t length) {
    FirstConnReply reply;
    if (ctx == nullptr || index >= PREF_SITE_MAX || body == nullptr ||
        !pref_parse_body({body, length}, reply)) {
        DDM_LOG(kSite, kError, "[%lu][Save RecVal Failed][Reason:Invalid Param]");
        return 1;
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->astSlots[index].stReply = reply;
    ctx->astSlots[index].uiBodyLen = length;
    return 0;
}

// Copies the chosen slot into stResult under the lock, which must not be held by the caller
// because the mutex is not recursive.
uint32_t SITE_Save_BestSite_Info(SiteFirstConnCTX *ctx, uint32_t index) {
    if (ctx == nullptr || index >= PREF_SITE_MAX) {
        DDM_LOG(kSite, kError, "[%lu][Save BestSite Info Failed][Reason: Invalid Param]");
        return 1;
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    const SiteSlot &slot = ctx->astSlots[index];
    PrefFirstConnInfo &result = ctx->stResult;
    result.CauthType = slot.stReply.uiCauthType;
    result.Verification = slot.stReply.uiVerification;
    result.VersionMS = slot.stReply.uiVersionMS;
    result.VersionLS = slot.stReply.uiVersionLS;
    DDM_LOG(kSite, kInfo, "[%lu][Save BestSite Info][the size of revice massage is %d]",
            static_cast<int>(g_iRecvMsgSize.load()));
    // The best site's own reply decides whether it carried a client name.
    std::memset(result.VpnclientClientName, 0, sizeof(result.VpnclientClientName));
    if (slot.uiBodyLen == FIRSTCONN_BODY_LONG) {
        // Copies at most 255 of the 256 bytes; the last stays zero from the memset, so the name is
        // terminated even if the gateway filled the field.
        std::memcpy(result.VpnclientClientName, slot.stReply.szClientName,
                    sizeof(result.VpnclientClientName) - 1);
    }
    result.stBestSite = slot.stInfo;
    result.uiBestSiteIndex = index;
    return 0;
}

// Prepares the shared state for a run. No probe may be running, since flags and rows are reset
// here; SITE_Pref_Run stops the old ones first and starts the new ones after.
uint32_t SITE_Pref_Preprocess(SiteFirstConnCTX *ctx) {
    if (ctx == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Site Pref Preprocess Failed][Reason:CTX is NULL]");
        return 1;
    }
    const FirstConnSiteList &list = ctx->stSiteList;
    // Checked before anything is reset: a list of 17 sites is refused whole, not cut to 16, and
    // the earlier result stays.
    if (list.siteCount > PREF_SITE_MAX) {
        DDM_LOG(kSite, kError, "[%lu][Site Pref Preprocess Failed][Reason:site count %u over %u]",
                list.siteCount, PREF_SITE_MAX);
        return 1;
    }
    ctx->uiFirstSuccess.store(0);
    ctx->iCertVerdict.store(0);
    ctx->iConnCause.store(PREF_CAUSE_NONE);
    for (std::atomic<int32_t> &cause : ctx->aiSilentCause) {
        cause.store(PREF_CAUSE_NONE);
    }
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->stResult.uiSiteNum = list.siteCount;
    for (uint32_t i = 0; i < list.siteCount; ++i) {
        const FirstConnSite &site = list.sites[i];
        char addr[PREF_ADDR_SIZE] = {};
        // Takes 127 of the 128 bytes, so `addr` is terminated even when the list's field is not.
        // The line below joins it with the port, as in "gw:443".
        std::memcpy(addr, site.address, sizeof(addr) - 1);
        std::snprintf(ctx->aucSiteAddr[i], PREF_TEXT_SIZE, "%s%s%u", addr, ":", site.port);
        SitePrefInfo &info = ctx->astSlots[i].stInfo;
        copy_text(info.aucGatewayIP, sizeof(info.aucGatewayIP), addr);
        info.uiGatewayPort = site.port;
        info.iGatewayTimeDelay = -1;
        info.uiGatewayStatus = PREF_PROBING;
    }
    return 0;
}

// `min_delay` and `best` are read as well as written, so a search can go on from an earlier look.
// Starting above 40, delays of 40, 25 and 25 give 25 and index 1. The caller holds the lock that
// guards the rows.
void site_pick_best(const SiteSlot *slots, uint32_t count, int32_t &min_delay, int32_t &best) {
    for (uint32_t i = 0; i < count && i < PREF_SITE_MAX; ++i) {
        const SitePrefInfo &info = slots[i].stInfo;
        // Strictly lower: of two equal delays the one seen first stays.
        if (info.uiGatewayStatus == PREF_ANSWERED && info.iGatewayTimeDelay < min_delay) {
            min_delay = info.iGatewayTimeDelay;
            best = static_cast<int32_t>(i);
        }
    }
}

namespace {

enum class PollOutcome { kWinner, kAllFailed, kWaiting };

// One look at the rows: remembers the lowest delay among answered sites
// and counts the failed ones.
PollOutcome site_look(SiteFirstConnCTX *ctx, uint32_t count, int32_t &min_delay, int32_t &best) {
    // Counted afresh at each look, unlike `min_delay` and `best`, which carry over.
    uint32_t failed = 0;
    {
        std::lock_guard<std::mutex> lock(ctx->mu);
        for (uint32_t i = 0; i < count; ++i) {
            const SitePrefInfo &info = ctx->astSlots[i].stInfo;
            DDM_LOG(kSite, kDebug, "[%lu]Check All Site Status---NO.is-[%d]----GatewayStatus--%d",
                    static_cast<int>(i), static_cast<int>(info.uiGatewayStatus));
            if (info.uiGatewayStatus == PREF_FAILED) {
                ++failed;
            }
        }
        site_pick_best(ctx->astSlots, count, min_delay, best);
    }
    // The winner writes its row before the flag, so a set flag means a row.
    if (ctx->uiFirstSuccess.load() == 1 && best >= 0) {
        return PollOutcome::kWinner;
    }
    // With an empty site list 0 equals 0, so the run fails at its first look instead of waiting
    // for the timeout.
    return failed == count ? PollOutcome::kAllFailed : PollOutcome::kWaiting;
}

uint32_t site_win(SiteFirstConnCTX *ctx, uint32_t best) {
    FirstConnReply reply;
    char addr[PREF_ADDR_SIZE];
    {
        // The values are copied out and the lock dropped before the filter is set.
        // SITE_Save_BestSite_Info takes the same lock, so holding it here would deadlock.
        std::lock_guard<std::mutex> lock(ctx->mu);
        reply = ctx->astSlots[best].stReply;
        copy_text(addr, sizeof(addr), ctx->astSlots[best].stInfo.aucGatewayIP);
    }
    DDM_LOG(kSite, kInfo, "[%lu][Site pref][success, bast gateway IP is %s]", addr);
    DDM_LOG(kSite, kInfo, "[%lu][Site pref][auth type is %d]", static_cast<int>(reply.uiCauthType));
    // The certificate filter is passed on only for auth types 1 and 2. A failure there is logged
    // and does not cost the site its win.
    if ((reply.uiCauthType == 1 || reply.uiCauthType == 2) &&
        CERTM_SetCertFilterInfo(&reply.stCertFilter) != 0) {
        DDM_LOG(kCadm, kWarn, "[%lu][Site pref][set gertifiters filter failed]");
    }
    if (SITE_Save_BestSite_Info(ctx, best) != 0) {
        DDM_LOG(kSite, kError, "[%lu][Site pref][reason:save best site info failed]");
        return PREF_MSG_FIRSTCONN_FAIL;
    }
    return PREF_MSG_FIRSTCONN_OK;
}

// When the wait ends with no site answered and nothing told yet, a site
// still connecting gives the cause: its gateway did not answer in time.
void site_keep_silent_cause(SiteFirstConnCTX *ctx, uint32_t count) {
    // A refused certificate or a cause some probe has already stored takes precedence over a mere
    // lack of an answer. Otherwise the lowest site index with a silent cause is used.
    if (ctx->iCertVerdict.load() != 0 || ctx->iConnCause.load() != PREF_CAUSE_NONE) {
        return;
    }
    for (uint32_t i = 0; i < count && i < PREF_SITE_MAX; ++i) {
        const int32_t cause = ctx->aiSilentCause[i].load();
        if (cause != PREF_CAUSE_NONE) {
            DDM_LOG(kSite, kError, "[%lu][Site connect failed][cause:%d][Site Index:%d]",
                    static_cast<int>(cause), static_cast<int>(i));
            ctx->iConnCause.store(cause);
            return;
        }
    }
}

}  // namespace

// Blocks until a winner, the failure of all sites or the timeout, and returns the message code to
// report. It does not wait for the other probes: they may still write their rows after the return,
// until the next run or the context's destructor stops them.
uint32_t SITE_Pref_Run(SiteFirstConnCTX *ctx) {
    if (ctx != nullptr) {
        // Probes of an earlier run end before their slots are reused.
        ctx->site_probes.stop_all();
    }
    // A null context is turned away here, so the lines below may use `ctx` freely.
    if (SITE_Pref_Preprocess(ctx) != 0) {
        DDM_LOG(kSite, kError, "[%lu][SITE Pref Preprocess Failed]");
        return PREF_MSG_FIRSTCONN_FAIL;
    }
    const uint32_t count = ctx->stSiteList.siteCount;
    for (uint32_t i = 0; i < count; ++i) {
        // `i` is captured by value because the loop moves on while the thread runs. `ctx` is a
        // plain pointer, so the context must outlive the probes; its destructor joins them.
        ctx->site_probes.start("S" + std::to_string(i), [ctx, i] { SITE_Pref_Thread(ctx, i); });
    }
    // One copy serves the whole wait, so a change of the timings midway does not affect this run's
    // polling.
    const PrefTimings timings = PREF_Get_Timings();
    // Acts as a ceiling as well as a start: a site wins only with a delay below this value.
    int32_t min_delay = SITE_DELAY_START;
    int32_t best = -1;
    for (uint32_t look = 0;; ++look) {
        switch (site_look(ctx, count, min_delay, best)) {
            case PollOutcome::kWinner:
                // The first look that finds an answer ends the race. With looks 100 ms apart,
                // sites done after 30 and 60 ms are compared with each other, while one done after
                // 120 ms comes too late.
                return site_win(ctx, static_cast<uint32_t>(best));
            case PollOutcome::kAllFailed:
                DDM_LOG(kSite, kError, "[%lu][Site pref failed][reason:all site pref failed]");
                return PREF_MSG_FIRSTCONN_FAIL;
            case PollOutcome::kWaiting:
                break;
        }
        // Tested after the look, so there is one look more than there are sleeps. With polls 3 and
        // poll_ms 100, looks fall at about 0, 100, 200 and 300 ms, and the last one ends in the
        // timeout.
        if (look >= timings.polls) {
            DDM_LOG(kSite, kError, "[%lu][Site pref failed][reason:timeout]");
            site_keep_silent_cause(ctx, count);
            return PREF_MSG_FIRSTCONN_FAIL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.poll_ms));
    }
}
