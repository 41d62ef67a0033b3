#include "sdk/gateway/pref/pref_module.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/bytes/secret_wipe.h"
#include "sdk/core/client/cadm.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/client/sched_mreg.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/core/client/wsdk_client.h"
#include "sdk/gateway/pref/pref_ctx.h"

namespace {

// The client's module-1 slot holds a small handle from the engine heap: the
// client layer frees slot contents with VOS_Free, which must never free a
// context whose probe threads may still be running. The contexts themselves
// live here, keyed by their handle, and are destroyed (probes joined) once
// no client holds the handle any more.
struct PrefHandle {
    uint32_t magic;
    uint32_t client_id;
};
constexpr uint32_t PREF_HANDLE_MAGIC = 0x50524546;  // "PREF"
constexpr uint32_t PREF_HANDLE_MID = 0;

std::mutex g_ctx_mu;
std::map<const void *, std::unique_ptr<SiteFirstConnCTX>> g_contexts;
std::atomic<pref_report_fn> g_report{&cadm_bizmsg_callback};

void report(wsdk_client *client, uint32_t code) {
    (void)g_report.load()(client->id, SCHED_MOD_PREF, CLIENT_MSGTYPE_PREF, code);
}

bool handle_alive(const void *handle) {
    for (wsdk_client *client : sdk_env_clients) {
        if (client != nullptr && client_get_ctx(client, SCHED_MOD_PREF) == handle) {
            return true;
        }
    }
    return false;
}

// Contexts whose client is gone; destroyed outside the table lock.
std::vector<std::unique_ptr<SiteFirstConnCTX>> take_orphans() {
    std::vector<std::unique_ptr<SiteFirstConnCTX>> dead;
    std::lock_guard<std::mutex> lock(g_ctx_mu);
    for (auto it = g_contexts.begin(); it != g_contexts.end();) {
        if (!handle_alive(it->first)) {
            dead.push_back(std::move(it->second));
            it = g_contexts.erase(it);
        } else {
            ++it;
        }
    }
    return dead;
}

SiteFirstConnCTX *ctx_of(wsdk_client *client) {
    if (client == nullptr) {
        return nullptr;
    }
    const void *handle = client_get_ctx(client, SCHED_MOD_PREF);
    if (handle == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_ctx_mu);
    auto it = g_contexts.find(handle);
    return it != g_contexts.end() ? it->second.get() : nullptr;
}

// Runs `read` on the client's context while both the context table and the
// context are locked: a context is destroyed only after it has left the
// table, and the probes write its rows and results only under its lock. The
// table lock is always taken first. 0, or 1 when the client has no context.
template <typename Read>
uint32_t with_ctx(wsdk_client *client, Read read) {
    if (client == nullptr) {
        return 1;
    }
    const void *handle = client_get_ctx(client, SCHED_MOD_PREF);
    if (handle == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> table(g_ctx_mu);
    auto it = g_contexts.find(handle);
    if (it == g_contexts.end()) {
        return 1;
    }
    const SiteFirstConnCTX &ctx = *it->second;
    std::lock_guard<std::mutex> lock(it->second->mu);
    read(ctx);
    return 0;
}

// The client's context, made on its first first connect.
SiteFirstConnCTX *ctx_make(wsdk_client *client) {
    SiteFirstConnCTX *ctx = ctx_of(client);
    if (ctx != nullptr) {
        return ctx;
    }
    take_orphans();
    auto *handle = static_cast<PrefHandle *>(VOS_Malloc(PREF_HANDLE_MID, sizeof(PrefHandle)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->magic = PREF_HANDLE_MAGIC;
    handle->client_id = client->id;
    auto owned = std::make_unique<SiteFirstConnCTX>();
    ctx = owned.get();
    {
        std::lock_guard<std::mutex> lock(g_ctx_mu);
        g_contexts[handle] = std::move(owned);
    }
    if (client_set_ctx(client, SCHED_MOD_PREF, handle) != 0) {
        std::lock_guard<std::mutex> lock(g_ctx_mu);
        g_contexts.erase(handle);
        (void)VOS_Free(handle);
        return nullptr;
    }
    return ctx;
}

// Clears everything a first connect fills; the probes are stopped first.
void ctx_clear(SiteFirstConnCTX *ctx) {
    pref_stop_probes(ctx);
    std::lock_guard<std::mutex> lock(ctx->mu);
    ctx->stResult = PrefFirstConnInfo{};
    std::memset(ctx->astSlots, 0, sizeof(ctx->astSlots));
    ctx->stLinkSel = LinkSelCTX{};
    std::memset(ctx->aucSiteAddr, 0, sizeof(ctx->aucSiteAddr));
    std::memset(ctx->aucConnectHost, 0, sizeof(ctx->aucConnectHost));
    ctx->uiFirstSuccess.store(0);
    for (auto &state : ctx->auiLinkState) {
        state.store(0);
    }
    ctx->uiLinkFirstSuccess.store(0);
    ctx->iBestLink.store(-1);
    ctx->uiSelectSite = 0;
    pelk::wipe_secret(&ctx->stProxy, sizeof(ctx->stProxy));
    ctx->uiFirstConnWord = 0;
    ctx->stSiteList = FirstConnSiteList{};
}

}  // namespace

void pref_set_reporter(pref_report_fn report_fn) {
    g_report.store(report_fn != nullptr ? report_fn : &cadm_bizmsg_callback);
}

void PREF_Reset() {
    pref_set_current_ctx(nullptr);
    std::map<const void *, std::unique_ptr<SiteFirstConnCTX>> all;
    {
        std::lock_guard<std::mutex> lock(g_ctx_mu);
        all.swap(g_contexts);
    }
    all.clear();
}

int32_t PREF_Install() {
    return sched_module_entries_set(SCHED_MOD_PREF, &PREF_Module_Register, &PREF_Module_Proc);
}

int32_t PREF_Module_Register(const mreg_mod * /*row*/) {
    (void)sched_ioctl_register(SCHED_MOD_PREF, WSDK_IOCTL_FIRSTCONN, SCHED_STATE_INIT);
    (void)sched_ioctl_register(SCHED_MOD_PREF, WSDK_IOCTL_LINK_SEL, SCHED_STATE_INIT);
    (void)sched_ioctl_register(SCHED_MOD_PREF, WSDK_IOCTL_ALL_SITES, SCHED_STATE_INIT);
    return 0;
}

int32_t PREF_Module_Proc(void *message) {
    const auto *msg = static_cast<const sched_rpc_msg *>(message);
    if (msg == nullptr) {
        return -1;
    }
    wsdk_client *client = env_client_lookup(msg->client_id);
    if (client == nullptr) {
        return -1;
    }
    if (msg->kind != SCHED_MSG_RPC) {
        DDM_LOG(kCauth, kWarn, "[%lu][pref proc][reason:PREF_AsyncMsg_BizAuthProc Msg is unknow");
        return -1;
    }
    if (PREF_AsyncMsg_BizCtlProc(client, msg) != 0) {
        DDM_LOG(kCauth, kError, "[%lu][pref proc fail][reason:PREF AsyncMsg BizCtlProc failed]");
        return -1;
    }
    return 0;
}

int32_t PREF_AsyncMsg_BizCtlProc(wsdk_client *client, const sched_rpc_msg *message) {
    if (client == nullptr || message == nullptr) {
        return -1;
    }
    switch (message->ioctl) {
        case WSDK_IOCTL_FIRSTCONN:
            (void)SITE_Pref_Proc(client);
            break;
        case WSDK_IOCTL_ALL_SITES:
            (void)SITE_ReturnAll_Proc(client);
            break;
        case WSDK_IOCTL_LINK_SEL:
            (void)LINK_Pref_Proc(client);
            break;
        default:
            break;
    }
    return 0;
}

uint32_t SITE_Get_OptVal(wsdk_client *client, SiteFirstConnCTX *ctx) {
    if (client == nullptr || ctx == nullptr) {
        return 1;
    }
    // A missing option leaves its field zero.
    (void)client_get_optval(client, CLIENT_OPT_PROXY, &ctx->stProxy, sizeof(ctx->stProxy));
    (void)client_get_optval(client, CLIENT_OPT_FIRSTCONN_WORD, &ctx->uiFirstConnWord,
                            sizeof(ctx->uiFirstConnWord));
    (void)client_get_optval(client, CLIENT_OPT_SITE_LIST, &ctx->stSiteList,
                            sizeof(ctx->stSiteList));
    const FirstConnSiteList &list = ctx->stSiteList;
    if (list.siteCount > PREF_SITE_MAX) {
        // Each site has one of 16 slots; a longer list cannot be probed.
        DDM_LOG(kSite, kError, "[%lu]SITE_Get_OptVal site count %u over %u", list.siteCount,
                PREF_SITE_MAX);
        return 1;
    }
    for (uint32_t i = 0; i < list.siteCount; ++i) {
        char addr[PREF_ADDR_SIZE] = {};
        std::memcpy(addr, list.sites[i].address, sizeof(addr) - 1);
        DDM_LOG(kSite, kDebug, "[%lu]SITE_Get_OptVal vgIP[%d]=%s", static_cast<int>(i), addr);
        DDM_LOG(kSite, kDebug, "[%lu]SITE_Get_OptVal vgPort[%d]=%d", static_cast<int>(i),
                static_cast<int>(list.sites[i].port));
    }
    return 0;
}

uint32_t SITE_Pref_Proc(wsdk_client *client) {
    if (client == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Get Site Pref CTX Failed][Reason:Client NULL]");
        return 1;
    }
    DDM_LOG(kSite, kInfo, "[%lu][Site pref proc][Enter]");
    SiteFirstConnCTX *ctx = ctx_make(client);
    if (ctx == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][Get Site Pref CTX Failed][Reason:Malloc Failed]");
        report(client, PREF_MSG_FIRSTCONN_FAIL);
        return 1;
    }
    ctx_clear(ctx);
    ctx->pstClient = client;
    pref_set_current_ctx(ctx);
    if (SITE_Get_OptVal(client, ctx) != 0) {
        DDM_LOG(kSite, kError, "[%lu][Get OptVal Failed]");
        report(client, PREF_MSG_FIRSTCONN_FAIL);
        return 1;
    }
    const uint32_t code = SITE_Pref_Run(ctx);
    report(client, code);
    return code == PREF_MSG_FIRSTCONN_OK ? 0 : 1;
}

uint32_t SITE_ReturnAll_Proc(wsdk_client *client) {
    if (client == nullptr) {
        return 1;
    }
    report(client, PREF_MSG_ALLSITE_READY);
    return 0;
}

uint32_t LINK_Pref_Proc(wsdk_client *client) {
    if (client == nullptr) {
        DDM_LOG(kSite, kError, "[%lu][get client object error]");
        return 1;
    }
    DDM_LOG(kSite, kInfo, "[%lu][Link pref proc][Enter]");
    SiteFirstConnCTX *ctx = ctx_of(client);
    if (ctx == nullptr) {
        report(client, PREF_MSG_LINKSEL_FAIL);
        return 1;
    }
    SslLinkSelConnInfo request{};
    (void)client_get_optval(client, CLIENT_OPT_LINK_SELECT, &request, sizeof(request));
    char addr[PREF_ADDR_SIZE] = {};
    std::memcpy(addr, request.serverAddress, sizeof(addr) - 1);
    const uint32_t code = LINK_Pref_Run(ctx, addr);
    report(client, code);
    return code == PREF_MSG_LINKSEL_OK ? 0 : 1;
}

uint32_t PREF_Get_BestSite_Info(wsdk_client *client, PrefFirstConnInfo *out) {
    if (out == nullptr) {
        return 1;
    }
    return with_ctx(client, [out](const SiteFirstConnCTX &ctx) { *out = ctx.stResult; });
}

uint32_t PREF_Get_FirstConn_CertVerdict(wsdk_client *client, int32_t *out) {
    if (out == nullptr) {
        return 1;
    }
    return with_ctx(client, [out](const SiteFirstConnCTX &ctx) { *out = ctx.iCertVerdict.load(); });
}

uint32_t PREF_Get_FirstConn_Cause(wsdk_client *client, int32_t *out) {
    if (out == nullptr) {
        return 1;
    }
    return with_ctx(client, [out](const SiteFirstConnCTX &ctx) { *out = ctx.iConnCause.load(); });
}

PrefConnCause PREF_ConnCauseOf(bool resolved, int32_t conn_errno, PrefRouteFacts routes) {
    // An IPv6-only network has a default route, only not one the gateway's
    // protocol can use.
    const NetcDefaultRoutes &defaults = routes.defaults;
    const PrefConnCause no_route =
        !defaults.ipv4 && defaults.ipv6 ? PREF_CAUSE_IPV4_NEEDED : PREF_CAUSE_NO_NETWORK;
    if (!resolved) {
        // A name server that cannot be reached fails the look-up alike on a
        // network without one and on none at all: only the missing default
        // route tells them apart.
        return defaults.ipv4 ? PREF_CAUSE_NAME_NOT_FOUND : no_route;
    }
    switch (conn_errno) {
        case ECONNREFUSED:
            return PREF_CAUSE_REFUSED;
        case ECONNRESET:
            // The connect was answered: whatever the routes say now, the
            // far side ended it.
            return PREF_CAUSE_NO_ANSWER;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case ETIMEDOUT:
            // The same error comes from the host's own missing route and
            // from a router's or the neighbour's silence on a working
            // network: the host's route to the gateway tells which.
            return routes.gateway ? PREF_CAUSE_NO_ANSWER : no_route;
        default:
            return PREF_CAUSE_NONE;
    }
}

uint32_t PREF_GetAllSite_Info(wsdk_client *client, PrefAllSiteInfo *out) {
    DDM_LOG(kCadm, kInfo, "[%lu]Cauth API GetAllPrefFirstConnInfo Enter!");
    if (out == nullptr) {
        return 1;
    }
    return with_ctx(client, [out](const SiteFirstConnCTX &ctx) {
        *out = PrefAllSiteInfo{};
        out->uiSiteNum = ctx.stResult.uiSiteNum;
        for (uint32_t i = 0; i < PREF_SITE_MAX; ++i) {
            out->astSites[i] = ctx.astSlots[i].stInfo;
        }
    });
}

uint32_t PREF_GetSiteRow(wsdk_client *client, uint32_t index, SitePrefInfo *out) {
    if (out == nullptr || index >= PREF_SITE_MAX) {
        return 1;
    }
    return with_ctx(
        client, [out, index](const SiteFirstConnCTX &ctx) { *out = ctx.astSlots[index].stInfo; });
}

uint32_t PREF_GetLinkSel_Info(wsdk_client *client, LinkSelCTX *out) {
    if (out == nullptr) {
        return 1;
    }
    return with_ctx(client, [out](const SiteFirstConnCTX &ctx) { *out = ctx.stLinkSel; });
}
