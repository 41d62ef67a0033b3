/*
 * Runs the proxy step of a connection: it resolves the proxy's host, picks the HTTP or SOCKS5
 * client by the type bits, and then starts TLS over the opened path where the socket or proxy type
 * asks for it. Results travel in the socket record's state and error code beside the 0 or 1
 * returned. The connection layer gets these functions through an operations table, handed over by
 * NETC_Proxy_Register.
 */
#include "sdk/gateway/proxy/proxy_dispatch.h"

#include <arpa/inet.h>

#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/proxy/proxy_http.h"
#include "sdk/gateway/proxy/proxy_socks5.h"

namespace {

uint32_t tls_over_proxy(NetcSocket *sock) {
    if (NETC_SSL_Create(sock) < 0) {
        return 1;
    }
    return 0;
}

uint32_t connect_http(NetcSocket *sock) {
    // CONNECT opens a byte stream, so a UDP socket is refused before the proxy is contacted.
    if (sock->uiType == NETC_SOCK_UDP) {
        DDM_LOG(kProxy, kError, "[%lu][connect proxy failed][reason:UDP not support http proxy]");
        sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
        return 1;
    }
    if (NETC_ConnectHttpProxy(sock) != 0) {
        return 1;
    }
    sock->uiState = NETC_STATE_CONNECTED;
    // An HTTP_CONNECT proxy type leads to TLS even when the socket type is not SSL.
    if (sock->uiType == NETC_SOCK_SSL || sock->stProxy.usType == NETC_PROXY_HTTP_CONNECT) {
        return tls_over_proxy(sock);
    }
    return 0;
}

uint32_t connect_socks5(NetcSocket *sock) {
    if (sock->uiType == NETC_SOCK_UDP) {
        // The UDP path ends here: no TLS follows, and uiState is not set by this function.
        return NETC_Socks5_UDPConnectProxy(sock) != 0 ? 1 : 0;
    }
    if (NETC_Socks5_TCPConnectProxy(sock) != 0) {
        return 1;
    }
    sock->uiState = NETC_STATE_CONNECTED;
    sock->iErrCode = NETC_ERR_NONE;
    if (sock->uiType == NETC_SOCK_SSL) {
        return tls_over_proxy(sock);
    }
    return 0;
}

// Entries are positional and must keep the field order of NetcProxyOps. Registration passes a
// pointer to this table, so it needs to live as long as the program.
const NetcProxyOps kProxyOps = {
    NETC_ConnectToProxy,
    NETC_Socks5_UDPRecv,
    NETC_Socks5_UDPSend,
    NETC_Socks5_Close,
};

}  // namespace

uint32_t NETC_ConnectToProxy(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    if (NETC_GetIpAddressByName(sock->stProxy.szHost, &sock->stProxy.ullProxyAddr) != 0) {
        sock->iErrCode = NETC_ERR_PROXY_RESOLVE;
        return 1;
    }
    DDM_LOG(kProxy, kInfo, "[%lu][Communicate %08x:%04x ,through proxy %08x:%04x][begin]",
            ntohl(sock->uiGwAddr), sock->usGwPort,
            static_cast<uint32_t>(sock->stProxy.ullProxyAddr), sock->stProxy.usPort);
    uint16_t type = sock->stProxy.usType;
    // Tested before SOCKS5, so a type carrying both bits would go to the HTTP client.
    if ((type & NETC_PROXY_HTTP_BIT) != 0) {
        return connect_http(sock);
    }
    if ((type & NETC_PROXY_SOCKS5_BIT) != 0) {
        return connect_socks5(sock);
    }
    DDM_LOG(kProxy, kError, "[%lu][connect proxy failed][reason:unsupport proxy type:%d]",
            static_cast<int>(type));
    sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
    return 1;
}

void NETC_Proxy_Register() {
    NETC_Set_ProxyOps(&kProxyOps);
}
