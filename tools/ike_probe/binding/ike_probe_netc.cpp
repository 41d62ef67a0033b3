#include "tools/ike_probe/binding/ike_probe_netc.h"

#include <cstring>

#include "sdk/gateway/netc/netc_proxy_info.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"

static_assert(sizeof(IPSC_PROXY_S) == sizeof(ProxyInfo));
static_assert(offsetof(IPSC_PROXY_S, usType) == offsetof(ProxyInfo, usType));
static_assert(offsetof(IPSC_PROXY_S, szHost) == offsetof(ProxyInfo, szHost));
static_assert(offsetof(IPSC_PROXY_S, szUser) == offsetof(ProxyInfo, szUser));

namespace {

int32_t get_fd(NetcSocket *s) {
    return s->iFd;
}
int32_t get_err(NetcSocket *s) {
    return s->iErrCode;
}
void set_udp_port(NetcSocket *s, uint16_t port) {
    s->usLocalPort = port;
}
cswm_channel *channel(NetcSocket *s) {
    return &s->stChannel;
}
uint32_t resolve(const char *text, uint64_t *addr) {
    return NETC_GetIpAddressByName(text, addr);
}

}  // namespace

void ike_probe_register_netc() {
    static const IPSC_NETC_OPS_S ops = {
        NETC_Socket_New,
        NETC_Socket_SetOpt,
        NETC_Socket_Connect,
        NETC_Socket_Send,
        NETC_Socket_Close,
        get_fd,
        get_err,
        set_udp_port,
        channel,
        resolve,
        nullptr,
    };
    IPSC_COMM_SetNetcOps(&ops);
}
