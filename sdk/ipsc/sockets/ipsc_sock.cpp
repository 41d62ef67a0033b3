/*
 * Keeps one record per socket for L2TP, IKE, AH and ESP, and does their opening, connecting,
 * sending and closing through a replaceable table of network operations. IPSC_COMM_InitUDP creates
 * and binds a socket and fills its record; IPSC_COMM_ConnSetopt then finds that record by its flag
 * and connects it, so the order is fixed. IPSC_COMM_SockSend takes over the buffer of the message
 * it is given and releases it whether or not the send works. The proxy settings, the operations
 * table and the records are plain globals without a lock, and status results are 0 for success and
 * 1 for failure.
 */
#include "sdk/ipsc/sockets/ipsc_sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/core/cswm/cswm.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"

IPSC_PROXY_S g_stProxyConf{};
IPSC_SockInfo g_stIPSCL2TPSockinfo{};
IPSC_SockInfo g_stIKESockinfo{};
IPSC_SockInfo g_stIKENATSockinfo{};
IPSC_SockInfo g_stAHSockinfo{};
IPSC_SockInfo g_stESPSockinfo{};
// Where received data goes; an entry may be null, so it has to be tested before the call.
IPSC_COMM_SOCK_INTERFACE_S g_stIPSCCOMMSockInterface{};
uint32_t (*g_pfIPSCNotifyErrCode)(uint32_t code, const char *text) = nullptr;
// Bind and receive go through these pointers, which start out as the cswm functions and can be
// pointed elsewhere.
int32_t (*g_pfIPSCChannelBind)(cswm_channel *channel, uint32_t interest, uint32_t mode,
                               cswm_channel_cb callback, void *user_data) = cswm_channel_bind;
int32_t (*g_pfIPSCChannelRecv)(cswm_chid chid, void *buffer, uint32_t size) = cswm_channel_recv;

namespace {

IPSC_NETC_OPS_S g_ops{};
constexpr uint8_t AF_INET_BSD = 2;
constexpr uint64_t IPSC_MBUF_SKIP_L2TP = 28;  // IPv4 and UDP head
constexpr uint64_t IPSC_MBUF_SKIP_ESP = 20;   // IPv4 head

// A type of 0 means that no proxy is configured; the other proxy fields are not consulted for
// this.
bool proxy_set() {
    return g_stProxyConf.usType != 0;
}

void notify(uint32_t code, const char *text) {
    if (g_pfIPSCNotifyErrCode != nullptr) {
        (void)g_pfIPSCNotifyErrCode(code, text);
    }
}

// Returns null for an unknown flag. send_mbuf uses the result unchecked, because
// IPSC_COMM_SockSend has tested the flag before calling it.
IPSC_SockInfo *record_of(uint32_t flag) {
    switch (flag) {
        case IPSC_SOCK_L2TP:
            return &g_stIPSCL2TPSockinfo;
        case IPSC_SOCK_IKE:
            return &g_stIKESockinfo;
        case IPSC_SOCK_IKE_NAT:
            return &g_stIKENATSockinfo;
        case IPSC_SOCK_AH:
            return &g_stAHSockinfo;
        case IPSC_SOCK_ESP:
            return &g_stESPSockinfo;
        default:
            return nullptr;
    }
}

// Sends an MBUF packet (flags 0, 3 and 4) made contiguous, without its
// IPv4 (and for L2TP its UDP) head; the packet is destroyed on every path.
uint32_t send_mbuf(MBUF *m, uint32_t flag) {
    // pfSend takes one pointer and a length, so the whole packet must first lie in a single block.
    if (MBUF_PullUp(m, m->ulTotalDataLength, IPSC_SOCK_MID) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Sock send failed][reason:mbuf make memory continuous error]");
        (void)MBUF_Destroy(m);
        return 1;
    }
    // An L2TP packet of 128 bytes is sent as 100 and an ESP packet of 120 as 100; for AH nothing
    // is skipped.
    uint64_t skip = flag == IPSC_SOCK_L2TP  ? IPSC_MBUF_SKIP_L2TP
                    : flag == IPSC_SOCK_ESP ? IPSC_MBUF_SKIP_ESP
                                            : 0;
    NetcSocket *sock = record_of(flag)->pstSock;
    uint32_t rc = 1;
    // The length test also keeps the subtraction below from wrapping when a packet is shorter than
    // its head.
    if (m->ulTotalDataLength >= skip && sock != nullptr && g_ops.pfSend != nullptr) {
        const uint8_t *data = m->stDataBlockDescriptor.pucData + skip;
        rc = g_ops.pfSend(sock, data, static_cast<uint32_t>(m->ulTotalDataLength - skip)) == -1 ? 1
                                                                                                : 0;
    }
    (void)MBUF_Destroy(m);
    return rc;
}

}  // namespace

// Null resets the table to empty entries, after which new sockets and sends fail.
void IPSC_COMM_SetNetcOps(const IPSC_NETC_OPS_S *ops) {
    g_ops = ops != nullptr ? *ops : IPSC_NETC_OPS_S{};
}

const IPSC_NETC_OPS_S &IPSC_COMM_GetNetcOps() {
    return g_ops;
}

// Gives the port in network order. AH and ESP have no case here, so they return 1 and leave the
// port untouched.
uint32_t IPSC_COMM_SockGetPeerPort(uint16_t *port, uint32_t flag) {
    if (port == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get Peer Port failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (flag > IPSC_SOCK_FLAG_MAX) {
        DDM_LOG(kIpsc, kError, "[%lu][Get peer port failed][reason:invalid flag]");
        return 1;
    }
    switch (flag) {
        case IPSC_SOCK_L2TP:
            *port = htons(IPSC_L2TP_PORT);
            return 0;
        case IPSC_SOCK_IKE:
            *port = htons(IPSC_IKE_PEER_PORT);
            return 0;
        case IPSC_SOCK_IKE_NAT:
            *port = htons(IPSC_IKE_NAT_PEER_PORT);
            return 0;
        default:
            DDM_LOG(kIpsc, kError, "[%lu][Get peer port failed][reason:unkown event]");
            return 1;
    }
}

// L2TP uses one port constant for both ends, while each IKE socket has a local port that differs
// from its peer port.
uint32_t IPSC_COMM_SockGetLocalPort(uint16_t *port, uint32_t flag) {
    if (port == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get local port failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (flag > IPSC_SOCK_FLAG_MAX) {
        DDM_LOG(kIpsc, kError, "[%lu][Get local port failed][reason:invalid flag]");
        return 1;
    }
    switch (flag) {
        case IPSC_SOCK_L2TP:
            *port = htons(IPSC_L2TP_PORT);
            return 0;
        case IPSC_SOCK_IKE:
            *port = htons(IPSC_IKE_LOCAL_PORT);
            return 0;
        case IPSC_SOCK_IKE_NAT:
            *port = htons(IPSC_IKE_NAT_LOCAL_PORT);
            return 0;
        default:
            DDM_LOG(kIpsc, kError, "[%lu][Get local port failed][reason:unknow event]");
            return 1;
    }
}

// Fills both ends except for the local address, which stays 0 until IPSC_COMM_SocketInfo has bound
// the socket.
uint32_t IPSC_COMM_SockGetPort(IPSC_SOCKADDR_S *peer, IPSC_SOCKADDR_S *local, uint32_t flag) {
    if (peer == nullptr || local == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get port failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (flag > IPSC_SOCK_FLAG_MAX) {
        DDM_LOG(kIpsc, kError, "[%lu][Get port failed][reason:invalid flag]");
        return 1;
    }
    *peer = IPSC_SOCKADDR_S{};
    *local = IPSC_SOCKADDR_S{};
    peer->ucFamily = AF_INET_BSD;
    local->ucFamily = AF_INET_BSD;
    peer->uiAddr = static_cast<uint32_t>(g_pstSocketCfg->ulPeerAddr);
    // Relies on the order of the flag values: those up to IPSC_SOCK_IKE_NAT have ports, while AH
    // and ESP keep port 0.
    if (flag <= IPSC_SOCK_IKE_NAT) {
        (void)IPSC_COMM_SockGetLocalPort(&local->usPort, flag);
        if (proxy_set()) {
            // Through a proxy the record names the relay's end by the same
            // port; the connect text keeps the real one.
            peer->usPort = local->usPort;
        } else {
            (void)IPSC_COMM_SockGetPeerPort(&peer->usPort, flag);
        }
    }
    return 0;
}

// Writes the peer as "address:port" for the connect option; text must have room for
// IPSC_CONN_TEXT_LEN bytes. Address and port arrive in network order and are turned round for
// printing.
uint32_t IPSC_COMM_buildvalname(char *text, const IPSC_SOCKADDR_S *addr, uint32_t flag) {
    if (text == nullptr || addr == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Build val name failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    if (flag > IPSC_SOCK_FLAG_MAX) {
        DDM_LOG(kIpsc, kError, "[%lu][Build val name failed][reason:invalid flag]");
        return 1;
    }
    uint16_t port = 0;
    // AH and ESP have no port of their own, so their text names the peer port of the IKE_NAT
    // socket.
    if (flag == IPSC_SOCK_AH || flag == IPSC_SOCK_ESP) {
        port = IPSC_IKE_NAT_PEER_PORT;
    } else if (IPSC_COMM_SockGetPeerPort(&port, flag) == 0) {
        port = ntohs(port);
    }
    // Holds the longest dotted address, 15 characters, and its terminator.
    char dotted[16];
    (void)VOS_IpAddrToStr(ntohl(addr->uiAddr), dotted);
    std::snprintf(text, IPSC_CONN_TEXT_LEN, "%s:%d", dotted, static_cast<int>(port));
    return 0;
}

// Success means only that the flag is known: the socket handed back is null while it has not been
// opened, so callers must test it. A null sock merely checks the flag.
uint32_t IPSC_COMM_GetSockByFlag(NetcSocket **sock, uint32_t flag) {
    if (flag > IPSC_SOCK_FLAG_MAX) {
        DDM_LOG(kIpsc, kError, "[%lu][Get sock info by flag failed][reason:invalid flag]");
        return 1;
    }
    IPSC_SockInfo *r = record_of(flag);
    if (r == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get sock info by flag failed][reason:unknown event]");
        return 1;
    }
    if (sock != nullptr) {
        *sock = r->pstSock;
    }
    return 0;
}

// Overwrites pstSock, so a record in use must be closed first. When a later step fails, the new
// socket stays in the record, and IPSC_COMM_CloseSock is what releases it.
uint32_t IPSC_COMM_SocketInfo(IPSC_SockInfo *record, uint32_t flag) {
    if (record == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get socket info failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    record->pstSock = g_ops.pfNew != nullptr ? g_ops.pfNew(IPSC_NETC_UDP) : nullptr;
    if (record->pstSock == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Get socket info failed][reason:new netc error]");
        return 1;
    }
    IPSC_SOCKADDR_S peer{};
    IPSC_SOCKADDR_S local{};
    if (IPSC_COMM_SockGetPort(&peer, &local, flag) != 0) {
        return 1;
    }
    int32_t fd = g_ops.pfGetFd(record->pstSock);
    if (proxy_set()) {
        DDM_LOG(kIpsc, kInfo,
                "[%lu][Get socket info][FD=%d][Proxy Info ][proxy is %s:%d,Username is %s,type is "
                "%x]",
                fd, g_stProxyConf.szHost, static_cast<int>(g_stProxyConf.usPort),
                g_stProxyConf.szUser, static_cast<unsigned>(g_stProxyConf.usType));
    }
    // Set in either case; without a proxy the structure goes in with type 0.
    if (g_ops.pfSetOpt(record->pstSock, IPSC_NETC_OPT_PROXY, &g_stProxyConf) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Get socket info failed][reason:netc set opt error]");
        return 1;
    }
    record->stPeer = peer;
    record->stLocal = local;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    // Already in network order, as IPSC_COMM_SockGetPort delivers it.
    sin.sin_port = local.usPort;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (VOS_Bind(fd, reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin)) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Get socket info failed][reason:bind error %d]",
                VOS_GetSocketError());
        return 1;
    }
    record->stLocal.ucFamily = AF_INET_BSD;
    // The bind uses any local address, but the record names the configured one; the ESP hand-off
    // of the IKE_NAT socket uses it as the destination of the packets it builds.
    record->stLocal.uiAddr = static_cast<uint32_t>(g_pstSocketCfg->ulLocalAddr);
    // An optional operation, which gets the port in host order, unlike the bind.
    if (g_ops.pfSetUdpPort != nullptr) {
        g_ops.pfSetUdpPort(record->pstSock, ntohs(local.usPort));
    }
    return 0;
}

uint32_t IPSC_COMM_InitUDP(IPSC_SockInfo *record, uint32_t flag) {
    if (IPSC_COMM_SocketInfo(record, flag) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Init UDP failed[reason:get socket info error]");
        return 1;
    }
    // Set only on success, so a failed start leaves the flag as it was.
    record->uiFlag = flag;
    return 0;
}

uint32_t IPSC_COMM_ConnSetopt(uint32_t flag) {
    IPSC_SOCKADDR_S peer{};
    peer.ucFamily = AF_INET_BSD;
    peer.uiAddr = static_cast<uint32_t>(g_pstSocketCfg->ulPeerAddr);
    char text[IPSC_CONN_TEXT_LEN];
    NetcSocket *sock = nullptr;
    if (IPSC_COMM_buildvalname(text, &peer, flag) != 0 ||
        IPSC_COMM_GetSockByFlag(&sock, flag) != 0 || sock == nullptr) {
        return 1;
    }
    // pfConnect is given nothing but the socket, so the peer has to be set as an option
    // beforehand.
    if (g_ops.pfSetOpt(sock, IPSC_NETC_OPT_ADDRESS, text) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Conn setopt failed][reason:netc set opt error]");
        return 1;
    }
    if (g_ops.pfConnect(sock) != 0) {
        DDM_LOG(kIpsc, kError, "[%lu][Conn setopt failed][reason:netc connect error]");
        // Only a proxy's refusal is reported here; without a proxy the
        // controller's step reports its own failure.
        if (proxy_set()) {
            // Asked for only after the connect has failed; the code separates refused credentials,
            // missing credentials and any other proxy failure, each with its own notice.
            int32_t err = g_ops.pfGetErrCode(sock);
            if (err == IPSC_NETC_ERR_PROXY_AUTH_REJECTED) {
                notify(0x8002C, "Username or password not correct for proxy connection");
            } else if (err == IPSC_NETC_ERR_PROXY_AUTH_NEEDED) {
                notify(0x8002D, "Username and password need for proxy connection");
            } else {
                notify(0x8002E, "Proxy connect fail");
            }
        }
        return 1;
    }
    return 0;
}

// Owns the message's buffer from here on and clears pData on releasing it, so the caller can
// neither free nor send it a second time.
uint32_t IPSC_COMM_SockSend(ike::IPSC_SendMsg *record) {
    if (record == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Sock send failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    uint32_t flag = static_cast<uint32_t>(record->ulFlag);
    // The range test reads the full ulFlag rather than the narrowed copy, so a value that looks
    // valid only after the cast is refused.
    if (record->ulFlag > IPSC_SOCK_FLAG_MAX || record_of(flag) == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Sock send failed][reason:invalid flag]");
        // Which kind of buffer a flag outside the known ones carries is not
        // known: a heap buffer is the only kind the senders use for them.
        if (record->pData != nullptr) {
            (void)VOS_Free(record->pData);
            record->pData = nullptr;
        }
        return 1;
    }
    // For these three flags pData really points to an MBUF and must not reach VOS_Free. It is
    // cleared first because send_mbuf destroys the packet on each of its paths.
    if (flag == IPSC_SOCK_L2TP || flag == IPSC_SOCK_AH || flag == IPSC_SOCK_ESP) {
        auto *m = reinterpret_cast<MBUF *>(record->pData);
        record->pData = nullptr;
        return m != nullptr ? send_mbuf(m, flag) : 1;
    }
    NetcSocket *sock = record_of(flag)->pstSock;
    uint32_t rc = 1;
    // The length is tested before it is narrowed to 32 bits; a larger one is not sent, but its
    // buffer is still freed below.
    if (sock != nullptr && record->pData != nullptr && g_ops.pfSend != nullptr &&
        record->ulLen <= UINT32_MAX) {
        rc = g_ops.pfSend(sock, record->pData, static_cast<uint32_t>(record->ulLen)) == -1 ? 1 : 0;
    }
    if (record->pData != nullptr) {
        (void)VOS_Free(record->pData);
        record->pData = nullptr;
    }
    return rc;
}

// Has the form of the IKE's send entry, which is why there is a second parameter that goes unused.
uint32_t IPSC_SendPacket(ike::IPSC_SendMsg *record, void *unused) {
    (void)unused;
    if (record == nullptr) {
        DDM_LOG(kIpsc, kError, "[%lu][Send packet failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    return IPSC_COMM_SockSend(record) == 0 ? 0 : 1;
}

uint32_t IPSC_COMM_SockRecvInterfaceInit(IPSC_COMM_SOCK_INTERFACE_S *table) {
    if (table == nullptr) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Recv interface init failed][reason:invalid parameter][line:%d]", __LINE__);
        return 1;
    }
    // Copies the table, so the caller's may be a local. All entries are replaced, and null ones
    // clear what was registered before.
    g_stIPSCCOMMSockInterface = *table;
    return 0;
}

// Returns 0 when the text is an address. Three dots are required besides the parse, so a shortened
// form with fewer dots is refused whatever the parser accepts.
uint32_t IPSC_COMM_CheckIsIP(const char *text) {
    if (text == nullptr) {
        return 1;
    }
    int dots = 0;
    for (const char *p = text; *p != '\0'; p++) {
        dots += *p == '.' ? 1 : 0;
    }
    uint32_t addr = 0;
    return dots == 3 && VOS_StrToIpAddr(text, &addr) == 0 ? 0 : 1;
}

// Finds the local address the route to the peer would use. With a proxy the traffic goes there
// instead, so the proxy's address is looked up. On failure *local keeps its value.
uint32_t IPSC_COMM_GetLocalIPbyRoute(uint64_t peer, uint64_t *local) {
    if (local == nullptr || g_ops.pfGetLocalIP == nullptr) {
        return 1;
    }
    uint64_t target = peer;
    if (proxy_set()) {
        uint64_t host_order = 0;
        // One byte longer than the field and zeroed, so a name that fills szHost completely still
        // ends in a terminator.
        char host[sizeof(g_stProxyConf.szHost) + 1] = {};
        std::memcpy(host, g_stProxyConf.szHost, strnlen(g_stProxyConf.szHost, sizeof(host) - 1));
        if (g_ops.pfGetIpAddressByName == nullptr ||
            g_ops.pfGetIpAddressByName(host, &host_order) != 0) {
            notify(0x80004, "Failed to resolve the proxy server address.");
            return 1;
        }
        // The name lookup yields host order, whereas the route query takes network order.
        target = htonl(static_cast<uint32_t>(host_order));
    }
    uint64_t ip = g_ops.pfGetLocalIP(target);
    if (ip == 0) {
        DDM_LOG(kIpsc, kError,
                "[%lu][Get Local IP by route table failed][reason:get local IP error]");
        return 1;
    }
    *local = ip;
    return 0;
}

// The whole record is reset after the close, so closing again does nothing, and a record that
// never had a socket can be passed too.
void IPSC_COMM_CloseSock(IPSC_SockInfo *record) {
    if (record == nullptr) {
        return;
    }
    if (record->pstSock != nullptr && g_ops.pfClose != nullptr) {
        (void)g_ops.pfClose(record->pstSock);
    }
    *record = IPSC_SockInfo{};
}
