#include "tools/ipsc_cli/binding/ipsc_engine_binding.h"

#include <cstring>

#include "sdk/core/cswm/cswm.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/ipsc/ctrl/ipsc_ctrl.h"
#include "sdk/ipsc/ctrl/ipsc_route.h"
#include "sdk/ipsc/ctrl/ipsc_wiring.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"
#include "sdk/tunnel/hostnet/ipsec_route.h"
#include "sdk/tunnel/hostnet/netf_filter.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/hostnet/vnic.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"
#include "tools/ike_probe/binding/ike_probe_netc.h"

static_assert(sizeof(IPSC_VNIC_SETTINGS_S) == sizeof(NETF_VNIC_INIT_S));
static_assert(offsetof(IPSC_VNIC_SETTINGS_S, uiGateway) == offsetof(NETF_VNIC_INIT_S, ulGateway));
static_assert(offsetof(IPSC_VNIC_SETTINGS_S, auiWins) == offsetof(NETF_VNIC_INIT_S, aulWins));
static_assert(PPP_IFNAME_LEN == ROUTE_IFNAME_SIZE);

namespace {

NETF_FILTER_S *Filter(void *filter) {
    return static_cast<NETF_FILTER_S *>(filter);
}

void *FilterOpen(uint32_t type, const char *name) {
    return NETF_Filter_Open(type, name);
}

uint32_t FilterSetopt(void *filter, uint32_t option, void *data) {
    if (option != IPSC_NETF_OPT_INIT) {
        return 1;
    }
    NETF_VNIC_INIT_S init{};
    std::memcpy(&init, data, sizeof init);
    return NETF_Filter_Setopt(Filter(filter), NETF_OPT_INIT, &init);
}

int32_t FilterSend(void *filter, const uint8_t *frame, uint32_t length) {
    return NETF_Filter_Send(Filter(filter), frame, length);
}

uint32_t FilterClose(void *filter) {
    return NETF_Filter_Close(Filter(filter));
}

uint32_t FilterExit(void *filter) {
    return NETF_Filter_Exit(Filter(filter));
}

cswm_channel *FilterChannel(void *filter) {
    return &Filter(filter)->stChannel;
}

const char *FilterName(void *filter) {
    return Filter(filter)->szName;
}

VNIC_INFO_S Vnic(const char *name) {
    VNIC_INFO_S vnic{};
    std::strncpy(vnic.szName, name, sizeof vnic.szName - 1);
    return vnic;
}

uint32_t VnicStart(const char *name) {
    VNIC_INFO_S vnic = Vnic(name);
    return VNIC_Start_Vnic(&vnic);
}

uint32_t VnicState(const char *name) {
    const VNIC_INFO_S vnic = Vnic(name);
    return VNIC_Get_State(&vnic);
}

// The controller's records copied into the route layer's: the same fields,
// each read by name.
uint32_t RouteSet(const IPSC_ROUTE_MODEL_S *model, uint32_t mode) {
    if (model == nullptr || model->pstRoutes == nullptr || model->pstIf == nullptr) {
        return 1;
    }
    static_assert(sizeof(ROUTE_NET_S) == sizeof(PPP_RouteEntry));
    ROUTE_NET_LIST_S nets{reinterpret_cast<ROUTE_NET_S *>(model->pstRoutes->pstEntries),
                          model->pstRoutes->ulNum, model->pstRoutes->ulNum};
    ROUTE_IF_INFO_S iface{};
    iface.ulAddr = model->pstIf->ulAddr;
    iface.ulMask = model->pstIf->ulMask;
    std::memcpy(iface.szName, model->pstIf->szName, sizeof iface.szName);
    iface.szName[sizeof iface.szName - 1] = '\0';
    ROUTE_MODEL_S route{};
    route.ulModel = model->uiModel;
    route.ulGateway = model->ulPppPeer;
    route.ulPeer = model->ulExitDest;
    route.pstNetList = &nets;
    route.pstIfInfo = &iface;
    return ROUTE_Set_IPsec_Route(&route, mode);
}

void RouteRestore() {
    (void)ROUTE_Restore_RouteTable();
}

int32_t ChannelUnbind(uint32_t chid) {
    return cswm_channel_unbind(chid);
}

int32_t ChannelRecv(uint32_t chid, void *buffer, uint32_t size) {
    return cswm_channel_recv(chid, buffer, size);
}

int32_t SocketRecv(cswm_channel *channel, void *buffer, uint32_t size) {
    return NETC_Socket_Recv(reinterpret_cast<NetcSocket *>(channel), buffer, size);
}

int32_t SocketSend(cswm_channel *channel, const void *data, uint32_t length) {
    return NETC_Socket_Send(reinterpret_cast<NetcSocket *>(channel), data, length);
}

int32_t FilterChannelRecv(cswm_channel *channel, void *buffer, uint32_t size) {
    return NETF_Filter_Recv(reinterpret_cast<NETF_FILTER_S *>(channel),
                            static_cast<uint8_t *>(buffer), size);
}

int32_t FilterChannelSend(cswm_channel *channel, const void *data, uint32_t length) {
    return NETF_Filter_Send(reinterpret_cast<NETF_FILTER_S *>(channel),
                            static_cast<const uint8_t *>(data), length);
}

}  // namespace

uint64_t ipsc_binding_local_ip(uint64_t peer) {
    const uint64_t address = ROUTE_GetLocalIP(peer);
    if (address == 1) {
        DDM_LOG(kIpsc, kError, "[%lu][Get local IP failed][reason:interfaces cannot be read]");
        return 0;
    }
    return address;
}

void ipsc_binding_install() {
    ike_probe_register_netc();
    IPSC_NETC_OPS_S netc = IPSC_COMM_GetNetcOps();
    netc.pfGetLocalIP = &ipsc_binding_local_ip;
    IPSC_COMM_SetNetcOps(&netc);
    // A connection closed while bound leaves the event loop first.
    NETC_Set_ChannelUnbind(&ChannelUnbind);
    (void)cswm_io_set(CSWM_KIND_SOCKET, &SocketRecv, &SocketSend);
    (void)cswm_io_set(CSWM_KIND_FILTER, &FilterChannelRecv, &FilterChannelSend);

    IPSC_HOSTNET_OPS_S host{};
    host.pfFilterOpen = &FilterOpen;
    host.pfFilterSetopt = &FilterSetopt;
    host.pfFilterSend = &FilterSend;
    host.pfFilterClose = &FilterClose;
    host.pfFilterExit = &FilterExit;
    host.pfFilterChannel = &FilterChannel;
    host.pfFilterName = &FilterName;
    host.pfVnicStart = &VnicStart;
    host.pfVnicState = &VnicState;
    host.pfRouteSet = &RouteSet;
    host.pfRouteRestore = &RouteRestore;
    host.pfChannelBind = &cswm_channel_bind;
    host.pfChannelUnbind = &ChannelUnbind;
    host.pfChannelRecv = &ChannelRecv;
    IPSC_SetHostnetOps(&host);

    IPSC_WireLayers();
    IPSC_InstallEntries();
}
