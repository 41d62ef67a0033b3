// The controller's sockets (L2TP/IPsec path): one UDP socket per socket
// flag towards the peer, a send record that hands a datagram to the socket
// of its flag, and the receive dispatch to the layer owning each kind.
//
// The sockets are the gateway subsystem's connection objects, so that they
// go through the client's proxy. The path does not include that subsystem:
// the engine's wiring registers its operations here (IPSC_COMM_SetNetcOps)
// and the record stays opaque to the path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/ike/base/ike_log.h"

struct NetcSocket;  // the gateway connection object
struct MBUF;

// Socket flags.
enum : uint32_t {
    IPSC_SOCK_L2TP = 0,
    IPSC_SOCK_IKE = 1,
    IPSC_SOCK_IKE_NAT = 2,
    IPSC_SOCK_AH = 3,
    IPSC_SOCK_ESP = 4,
    IPSC_SOCK_FLAG_MAX = 7,
};

// Fixed ports (RFC 3193 for L2TP, RFC 2408 and RFC 3947 for IKE) and the
// local ports this client binds.
inline constexpr uint16_t IPSC_L2TP_PORT = 1701;
inline constexpr uint16_t IPSC_IKE_PEER_PORT = 500;
inline constexpr uint16_t IPSC_IKE_NAT_PEER_PORT = 4500;
inline constexpr uint16_t IPSC_IKE_LOCAL_PORT = 1524;
inline constexpr uint16_t IPSC_IKE_NAT_LOCAL_PORT = 5524;
inline constexpr size_t IPSC_CONN_TEXT_LEN = 256;
inline constexpr uint32_t IPSC_SOCK_MID = 300;

// The proxy option of the client as the gateway connection takes it whole
// (784 bytes); the path reads port, type, host and user name.
struct IPSC_PROXY_S {
    uint64_t ullProxyAddr;
    uint16_t usPort;
    uint16_t usType;  // 0: no proxy
    char szHost[128];
    char szUser[256];
    char szPassword[256];
    uint8_t aucReserved[784 - 8 - 2 - 2 - 128 - 256 - 256];
};
static_assert(sizeof(IPSC_PROXY_S) == 784);

// An IPv4 socket address in the BSD layout: length, family 2, port and
// address in network order.
struct IPSC_SOCKADDR_S {
    uint8_t ucLen;
    uint8_t ucFamily;
    uint16_t usPort;
    uint32_t uiAddr;
    uint8_t aucZero[8];
};
static_assert(sizeof(IPSC_SOCKADDR_S) == 16);

struct IPSC_SockInfo {
    IPSC_SOCKADDR_S stPeer;
    IPSC_SOCKADDR_S stLocal;
    uint32_t uiFlag;
    NetcSocket *pstSock;
};

// The gateway connection's operations the path uses.
struct IPSC_NETC_OPS_S {
    NetcSocket *(*pfNew)(uint32_t type);
    uint32_t (*pfSetOpt)(NetcSocket *sock, uint32_t id, const void *value);
    uint32_t (*pfConnect)(NetcSocket *sock);
    int32_t (*pfSend)(NetcSocket *sock, const void *data, uint32_t len);
    uint32_t (*pfClose)(NetcSocket *sock);
    int32_t (*pfGetFd)(NetcSocket *sock);
    int32_t (*pfGetErrCode)(NetcSocket *sock);
    void (*pfSetUdpPort)(NetcSocket *sock, uint16_t host_order_port);
    cswm_channel *(*pfChannel)(NetcSocket *sock);
    uint32_t (*pfGetIpAddressByName)(const char *text, uint64_t *host_order_addr);
    uint64_t (*pfGetLocalIP)(uint64_t peer_network_order);
};
inline constexpr uint32_t IPSC_NETC_UDP = 1;
inline constexpr uint32_t IPSC_NETC_OPT_ADDRESS = 0;
inline constexpr uint32_t IPSC_NETC_OPT_PROXY = 1;
inline constexpr int32_t IPSC_NETC_ERR_PROXY_AUTH_REJECTED = -15;
inline constexpr int32_t IPSC_NETC_ERR_PROXY_AUTH_NEEDED = -16;

void IPSC_COMM_SetNetcOps(const IPSC_NETC_OPS_S *ops);
const IPSC_NETC_OPS_S &IPSC_COMM_GetNetcOps();

// The controller's failure report (IPSC_COMM_NotifyErrCode), registered by
// the controller.
extern uint32_t (*g_pfIPSCNotifyErrCode)(uint32_t code, const char *text);

// The event loop's channel calls; tests and the probe's own loop may
// replace them.
extern int32_t (*g_pfIPSCChannelBind)(cswm_channel *channel, uint32_t interest, uint32_t mode,
                                      cswm_channel_cb callback, void *user_data);
extern int32_t (*g_pfIPSCChannelRecv)(cswm_chid chid, void *buffer, uint32_t size);

// The receive dispatch: entry 0 the IPsec data plane (MBUF, IP header
// length), entry 1 the IKE (buffer, length), entry 2 L2TP (MBUF, length).
struct IPSC_COMM_SOCK_INTERFACE_S {
    uint32_t (*pfIpsecDataUp)(MBUF *mbuf, uint32_t ip_header_len);
    uint32_t (*pfIkeDataUp)(uint8_t *data, uint32_t len);
    uint32_t (*pfL2tpDataUp)(MBUF *mbuf, uint32_t len);
};
extern IPSC_COMM_SOCK_INTERFACE_S g_stIPSCCOMMSockInterface;

extern IPSC_PROXY_S g_stProxyConf;
extern IPSC_SockInfo g_stIPSCL2TPSockinfo;
extern IPSC_SockInfo g_stIKESockinfo;
extern IPSC_SockInfo g_stIKENATSockinfo;
extern IPSC_SockInfo g_stAHSockinfo;
extern IPSC_SockInfo g_stESPSockinfo;

uint32_t IPSC_COMM_InitUDP(IPSC_SockInfo *record, uint32_t flag);
uint32_t IPSC_COMM_SocketInfo(IPSC_SockInfo *record, uint32_t flag);
uint32_t IPSC_COMM_SockGetPort(IPSC_SOCKADDR_S *peer, IPSC_SOCKADDR_S *local, uint32_t flag);
uint32_t IPSC_COMM_SockGetPeerPort(uint16_t *port, uint32_t flag);
uint32_t IPSC_COMM_SockGetLocalPort(uint16_t *port, uint32_t flag);
uint32_t IPSC_COMM_buildvalname(char *text, const IPSC_SOCKADDR_S *addr, uint32_t flag);
uint32_t IPSC_COMM_ConnSetopt(uint32_t flag);
uint32_t IPSC_COMM_GetSockByFlag(NetcSocket **sock, uint32_t flag);
// Sends one record. Flags 1 and 2 carry a VOS_Malloc buffer; flags 0, 3 and
// 4 carry an MBUF (the record's data pointer is the MBUF). The data are
// freed on every path.
uint32_t IPSC_COMM_SockSend(ike::IPSC_SendMsg *record);
uint32_t IPSC_SendPacket(ike::IPSC_SendMsg *record, void *unused);
uint32_t IPSC_COMM_SockRecvInterfaceInit(IPSC_COMM_SOCK_INTERFACE_S *table);
uint32_t IPSC_COMM_CheckIsIP(const char *text);
uint32_t IPSC_COMM_GetLocalIPbyRoute(uint64_t peer, uint64_t *local);
// Closes the record's socket and clears the record.
void IPSC_COMM_CloseSock(IPSC_SockInfo *record);
