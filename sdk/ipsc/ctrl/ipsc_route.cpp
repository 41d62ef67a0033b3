/*
 * Brings up the inner side of the tunnel from the addresses PPP negotiated, and takes it down
 * again. IPSC_IOInner_Start configures the filter, has IPSC_Route_Set build and install the
 * routes, and then binds the read channel to PPP; the host operations must be registered and
 * g_pstNetf must hold an open filter before that. IPSC_NetfRoute_Restore undoes these steps, also
 * after a start that stopped halfway. The route list lives in g_stInnerCfg and the route model
 * only points at it.
 */
#include "sdk/ipsc/ctrl/ipsc_route.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl_internal.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

IPSC_ROUTE_MODEL_S g_stIPSCRouteModel{};
IPSC_IOINNER_CFG_S g_stIOInnerCfg{};
void *g_pstNetf = nullptr;
// Zero means that no channel is bound; the restore unbinds only a nonzero id.
int32_t g_iPPPnetfChid = 0;

namespace {

IPSC_HOSTNET_OPS_S g_hostnet{};
constexpr uint32_t kRouteMid = 0;
constexpr uint32_t kHostMask = 0xFFFFFFFFu;

// The negotiation result keeps addresses in 64-bit fields; the address itself is the low half, in
// host order.
uint32_t Low32(uint64_t value) {
    return static_cast<uint32_t>(value);
}

// The inner I/O's writes go to the filter the controller opened.
// The filter as threads other than the controller's read it (packets from
// PPP, L2TP's hello check).
void *Netf() {
    return std::atomic_ref<void *>(g_pstNetf).load();
}

int32_t FilterSend(const uint8_t *frame, uint32_t length) {
    // The pointer is read once, so the null test and the call see the same value even if a restore
    // clears the global in between.
    void *filter = Netf();
    if (filter == nullptr || g_hostnet.pfFilterSend == nullptr) {
        return -1;
    }
    return g_hostnet.pfFilterSend(filter, frame, length);
}

int32_t ChannelRecv(uint32_t chid, void *buffer, uint32_t size) {
    return g_hostnet.pfChannelRecv != nullptr ? g_hostnet.pfChannelRecv(chid, buffer, size) : -1;
}

}  // namespace

void IPSC_SetHostnetOps(const IPSC_HOSTNET_OPS_S *ops) {
    // The table is copied, so the caller's may be a local. Null empties every entry, and the users
    // below test an entry before they call it.
    g_hostnet = ops != nullptr ? *ops : IPSC_HOSTNET_OPS_S{};
}

const IPSC_HOSTNET_OPS_S &IPSC_GetHostnetOps() {
    return g_hostnet;
}

uint32_t IPSC_Check_IP_IsValid(uint32_t address) {
    const uint32_t first = address >> 24;
    return first == 0 || first == 127 || address >= 0xE0000000u ? 1 : 0;
}

uint32_t IPSC_Check_Mask_IsValid(uint32_t mask) {
    // Contiguous from the top: the inverted mask plus one is a power of two.
    const uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0 ? 0 : 1;
}

uint32_t IPSC_Check_IPAndMask_IsValid(uint32_t address, uint32_t mask) {
    // Refuses a pair whose network part is zero. This is also what stops the all-zero mask that
    // the mask check lets through.
    return (address & mask) == 0 ? 1 : 0;
}

uint32_t IPSC_Check_NetWork_IsValid(uint32_t address, uint32_t mask) {
    const uint32_t host_addr = ntohl(address);
    const uint32_t host_mask = ntohl(mask);
    if (IPSC_Check_IP_IsValid(host_addr) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Check network failed][reason:invalid IP address %08x]",
                host_addr);
        return 1;
    }
    if (IPSC_Check_Mask_IsValid(host_mask) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Check network failed][reason:invalid mask %08x]", host_mask);
        return 1;
    }
    if (IPSC_Check_IPAndMask_IsValid(host_addr, host_mask) != 0) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Check network failed][reason:invalid IP address %08x or subnet mask %08x]",
                host_addr, host_mask);
        return 1;
    }
    return 0;
}

// Fills the record with a newly allocated list that the caller has to free. Whatever the record
// pointed at before is overwritten, not freed, which is why IPSC_Route_Set empties it first.
// Having no routes at all is a success with a null list.
uint32_t IPSC_Get_RouteInfo(PPP_RouteList *record) {
    DDM_LOG(kIpsc, kInfo, "[%lu][Get route info][strart]");
    if (record == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get route info failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const PPP_NegoResult &nego = g_stInnerCfg.stNego;
    // Servers count only from the first slot on: with the first address zero the count is 0 even
    // if the second is set. The copy loops below index from the first slot and rely on this.
    const uint64_t dns = nego.ulDns1 == 0 ? 0 : (nego.ulDns2 == 0 ? 1 : 2);
    const uint64_t wins = nego.ulNbns1 == 0 ? 0 : (nego.ulNbns2 == 0 ? 1 : 2);
    const bool configured = g_stIOInnerCfg.ulDisableModeCfg == 1;
    const uint32_t *modecfg = nullptr;
    uint32_t modecfg_num = 0;
    if (!configured) {
        (void)IPSC_ModeCfgRoutes(&modecfg, &modecfg_num);
    }
    uint64_t base = configured ? g_stIOInnerCfg.ulRouteNum : modecfg_num;
    if (configured && g_stIOInnerCfg.pstRoutes == nullptr) {
        base = 0;
    }
    if (base > IPSC_CFG_MAX_ROUTES && configured) {
        // The configuration's list has 64 entries: a larger count is not read past it.
        DDM_LOG(kIpsc, kError, "[%lu][Get route info][route count %lu cut to %lu]",
                static_cast<unsigned long>(base), static_cast<unsigned long>(IPSC_CFG_MAX_ROUTES));
        base = IPSC_CFG_MAX_ROUTES;
    }
    // This is the upper bound for the allocation, before the checks drop anything: 3 networks, 2
    // DNS and 1 WINS server make 6 entries.
    uint64_t total = base + dns + wins;
    // Cleared before the allocation, so a failure there leaves an empty record and no stale
    // pointer.
    record->pstEntries = nullptr;
    record->ulNum = 0;
    record->ulNum2 = 0;
    if (total == 0) {
        return 0;
    }
    auto *entries =
        static_cast<PPP_RouteEntry *>(VOS_Malloc(kRouteMid, total * sizeof(PPP_RouteEntry)));
    if (entries == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get route info failed][reason:malloc failed][line:%d]",
                __LINE__);
        return 1;
    }
    std::memset(entries, 0, total * sizeof(PPP_RouteEntry));
    uint64_t n = 0;
    for (uint64_t i = 0; i < base; ++i) {
        if (configured) {
            const IPSC_CFG_ROUTE_S &r = g_stIOInnerCfg.pstRoutes[i];
            entries[n++] = {htonl(r.uiAddr & r.uiMask), htonl(r.uiMask)};
        } else {
            // Mode-configuration pairs are in network order already and are copied without
            // conversion or masking.
            entries[n++] = {modecfg[2 * i], modecfg[2 * i + 1]};
        }
    }
    // Each name server gets a host route, so it is reached through the tunnel even when no listed
    // network covers it. DNS sits at 0 and 1, WINS at 2 and 3.
    const uint64_t hosts[4] = {nego.ulDns1, nego.ulDns2, nego.ulNbns1, nego.ulNbns2};
    for (uint64_t i = 0; i < dns; ++i) {
        entries[n++] = {htonl(Low32(hosts[i])), htonl(kHostMask)};
    }
    for (uint64_t i = 0; i < wins; ++i) {
        entries[n++] = {htonl(Low32(hosts[2 + i])), htonl(kHostMask)};
    }
    // Compacts the list in place; kept never passes i, so no unread entry is overwritten. A
    // refused entry is logged and left out without failing the call: if the third of 6 is a
    // loopback address, the later ones move down one slot and 5 remain.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (IPSC_Check_NetWork_IsValid(Low32(entries[i].ulAddr), Low32(entries[i].ulMask)) == 0) {
            entries[kept++] = entries[i];
        }
    }
    total = kept;
    // With every entry refused the block is freed, so a zero count goes with a null pointer.
    if (total == 0) {
        (void)VOS_Free(entries);
        entries = nullptr;
    }
    record->pstEntries = entries;
    record->ulNum = total;
    record->ulNum2 = total;
    DDM_LOG(kIpsc, kDebug, "[%lu][Get route info][success]");
    return 0;
}

namespace {

void FreeRouteList() {
    PPP_RouteList &list = g_stInnerCfg.stRoutes;
    if (list.pstEntries != nullptr) {
        (void)VOS_Free(list.pstEntries);
    }
    // Resetting the record makes a second call harmless, which matters because a failed set and
    // the later restore both come here.
    list = PPP_RouteList{};
}

}  // namespace

uint32_t IPSC_Route_Set() {
    FreeRouteList();
    if (IPSC_Get_RouteInfo(&g_stInnerCfg.stRoutes) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Set route failed][reason:get roue info error]");
        return 1;
    }
    PPP_IfRecord &iface = g_stInnerCfg.stIf;
    iface = PPP_IfRecord{};
    iface.ulAddr = htonl(Low32(g_stInnerCfg.stNego.ulOwnAddr));
    iface.ulMask = htonl(Low32(g_stInnerCfg.stNego.ulMask));
    const char *name = g_hostnet.pfFilterName != nullptr && g_pstNetf != nullptr
                           ? g_hostnet.pfFilterName(g_pstNetf)
                           : IPSC_VNIC_NAME;
    // At most one byte less than the field is copied; the record was zeroed above, so the name
    // stays terminated.
    std::memcpy(iface.szName, name, strnlen(name, sizeof iface.szName - 1));

    g_stIPSCRouteModel = IPSC_ROUTE_MODEL_S{};
    g_stIPSCRouteModel.uiModel = IPSC_ROUTE_MODEL_MANUAL;
    g_stIPSCRouteModel.ulPppPeer = htonl(Low32(g_stInnerCfg.stNego.ulPeerAddr));
    g_stIPSCRouteModel.pstRoutes = &g_stInnerCfg.stRoutes;
    g_stIPSCRouteModel.pstIf = &iface;
    // The exit destination is the peer itself, or the proxy server when one is in use. The peer's
    // address is stored as it stands, while the resolved one is in host order and needs htonl.
    if (g_stProxyConf.usType == 0) {
        g_stIPSCRouteModel.ulExitDest = Low32(g_pstSocketCfg->ulPeerAddr);
    } else {
        // The configured host may fill its field without a terminator; the extra zero byte
        // supplies one.
        char host[sizeof g_stProxyConf.szHost + 1] = {};
        std::memcpy(host, g_stProxyConf.szHost,
                    strnlen(g_stProxyConf.szHost, sizeof g_stProxyConf.szHost));
        uint32_t host_order = 0;
        if (IPSC_Resolve(host, &host_order) != 0) {
            IPSC_COMM_NotifyErrCode(0x80004, "Resolve the proxy server address error");
            FreeRouteList();
            return 1;
        }
        g_stIPSCRouteModel.ulExitDest = htonl(host_order);
    }
    const uint32_t *modecfg = nullptr;
    uint32_t modecfg_num = 0;
    const uint32_t transaction = IPSC_ModeCfgRoutes(&modecfg, &modecfg_num);
    const uint32_t disable = static_cast<uint32_t>(g_stIOInnerCfg.ulDisableModeCfg);
    // The IPsec switch counts only when the exchange brought routes. With disable 0 and the switch
    // at 1, three routes give mode 1 and no routes give mode 0.
    const uint32_t mode =
        transaction != 0 && modecfg_num != 0 ? (disable | g_stIPSECConfig.uiIPsecSwitch) : disable;
    DDM_LOG(kIpsc, kInfo, "[%lu][Modify route][strart]");
    if (g_hostnet.pfRouteSet == nullptr || g_hostnet.pfRouteSet(&g_stIPSCRouteModel, mode) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Set route failed][reason:unknown]");
        FreeRouteList();
        return 1;
    }
    DDM_LOG(kIpsc, kInfo, "[%lu][Set route][success]");
    return 0;
}

uint32_t IPSC_IOInner_Start() {
    const PPP_NegoResult &nego = g_stInnerCfg.stNego;
    IPSC_VNIC_SETTINGS_S settings{};
    settings.uiAddr = htonl(Low32(nego.ulOwnAddr));
    settings.uiMask = htonl(Low32(nego.ulMask));
    settings.auiDns[0] = htonl(Low32(nego.ulDns1));
    settings.auiDns[1] = htonl(Low32(nego.ulDns2));
    settings.auiDns[2] = 0;
    // Already in the order the settings want, unlike the PPP addresses around it.
    settings.uiGateway = Low32(g_pstSocketCfg->ulPeerAddr);
    settings.auiWins[0] = htonl(Low32(nego.ulNbns1));
    settings.auiWins[1] = htonl(Low32(nego.ulNbns2));
    if (g_pstNetf == nullptr || g_hostnet.pfFilterSetopt == nullptr ||
        g_hostnet.pfFilterSetopt(g_pstNetf, IPSC_NETF_OPT_INIT, &settings) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][IOInner Start failed][reason:netf filter setopt error]");
        return 1;
    }
    if (IPSC_Route_Set() != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][IOInner Start failed][reason:route set error]");
        return 1;
    }
    // PPP gets its receive and send entries before the bind, because the read callback can run as
    // soon as the channel is bound.
    const PPP_InnerIoOps io{&ChannelRecv, &FilterSend};
    PPP_SetInnerIoOps(&io);
    cswm_channel *channel =
        g_hostnet.pfFilterChannel != nullptr ? g_hostnet.pfFilterChannel(g_pstNetf) : nullptr;
    const int32_t chid =
        channel != nullptr && g_hostnet.pfChannelBind != nullptr
            ? g_hostnet.pfChannelBind(channel, IPSC_CHANNEL_READ, 0, &PPP_NetfPacket_Read, nullptr)
            : -1;
    if (chid == -1) {
        DDM_LOG(kIpsc, kError, "[%lu][IOInner Start failed][reason:error %d]", errno);
        // The filter stays open: stop restores the routes and exits it.
        return 1;
    }
    // Stored only after a successful bind, so the restore never takes the -1 of a failed one for a
    // channel id.
    g_iPPPnetfChid = chid;
    return 0;
}

void IPSC_NetfRoute_Restore() {
    DDM_LOG(kIpsc, kInfo, "[%lu][Restore NETF/ROUTE][start]");
    // No packet from PPP is written to the interface from here on.
    PPP_SetInnerIoOps(nullptr);
    // The routes are restored while the list still exists, since the route layer was given a
    // pointer to it. In the same way the channel is unbound before its filter exits.
    if (g_hostnet.pfRouteRestore != nullptr) {
        g_hostnet.pfRouteRestore();
    }
    FreeRouteList();
    if (g_pstNetf != nullptr) {
        if (g_iPPPnetfChid != 0 && g_hostnet.pfChannelUnbind != nullptr) {
            (void)g_hostnet.pfChannelUnbind(static_cast<uint32_t>(g_iPPPnetfChid));
        }
        if (g_hostnet.pfFilterExit != nullptr) {
            (void)g_hostnet.pfFilterExit(g_pstNetf);
        }
        std::atomic_ref<void *>(g_pstNetf).store(nullptr);
        g_iPPPnetfChid = 0;
    }
}

int64_t IPSC_VnicState() {
    void *filter = Netf();
    if (std::atomic_ref<uint32_t>(g_bIsEnableVnic).load() == 0 || filter == nullptr ||
        g_hostnet.pfVnicState == nullptr) {
        return -1;
    }
    const char *name =
        g_hostnet.pfFilterName != nullptr ? g_hostnet.pfFilterName(filter) : IPSC_VNIC_NAME;
    // The unsigned state is widened to 64 bits, so no value the operation returns can be mistaken
    // for -1.
    return g_hostnet.pfVnicState(name);
}
