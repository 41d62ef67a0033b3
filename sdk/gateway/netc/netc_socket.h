// Gateway connection object: every connection the engine opens towards a
// gateway or a proxy is a NetcSocket, a heap record that owns one IPv4 socket
// descriptor and, for the TLS type, one TLS or GM-TLS session. The record
// begins with the channel header so that the event loop can wait on it.
//
// A connection reports a failure three ways at once: the operation's result,
// the record's state and its negative error code. Operations return 0 for
// success and 1 for failure unless stated otherwise. A record is used by one
// thread at a time; several records may be used on different threads.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sdk/core/cswm/cswm_channel.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/netc/netc_proxy_info.h"

struct NetcTlsSession;  // netc_ssl.h

// Socket types.
enum NetcSockType : uint32_t {
    NETC_SOCK_TCP = 0,
    NETC_SOCK_UDP = 1,
    NETC_SOCK_RAW_TCP = 2,  // IPv4 stream with protocol number 255
    NETC_SOCK_SSL = 3,      // TCP, then a TLS or GM-TLS session
};

// Connection states.
enum NetcSockState : uint32_t {
    NETC_STATE_CREATED = 0,
    NETC_STATE_CONNECTED = 2,
    NETC_STATE_RECV_FAILED = 3,
    NETC_STATE_SEND_FAILED = 4,
    NETC_STATE_CLOSED = 5,  // the connect failed or the peer closed
    NETC_STATE_SSL_READ_FAILED = 6,
};

// Connection error codes, kept in the record's error field.
enum NetcErrCode : int32_t {
    NETC_ERR_NONE = 0,
    NETC_ERR_SEND = -1,
    NETC_ERR_RECV = -2,
    NETC_ERR_PROXY_SOCKET = -3,
    NETC_ERR_PROXY_REQUEST = -4,
    NETC_ERR_PROXY_RESOLVE = -5,
    NETC_ERR_PROXY_STATUS = -6,
    NETC_ERR_CONNECT = -7,
    NETC_ERR_NONBLOCK = -9,
    NETC_ERR_SSL_CREATE = -11,
    NETC_ERR_SSL_RECV = -12,
    NETC_ERR_SSL_SEND = -13,
    NETC_ERR_PROXY_AUTH_REJECTED = -15,
    NETC_ERR_PROXY_AUTH_NEEDED = -16,
    NETC_ERR_PROXY_NOT_ACCEPTED = -17,
};

// Options of NETC_Socket_SetOpt; the value is passed by address and copied.
enum NetcSockOpt : uint32_t {
    NETC_OPT_ADDRESS = 0,       // text "a.b.c.d:port"
    NETC_OPT_PROXY = 1,         // ProxyInfo
    NETC_OPT_CLIENT_CERT = 2,   // text, client certificate name
    NETC_OPT_USER_PTR = 3,      // void *
    NETC_OPT_4 = 4,             // uint32_t, stored only
    NETC_OPT_5 = 5,             // no effect
    NETC_OPT_6 = 6,             // uint32_t, stored only
    NETC_OPT_NONBLOCK = 7,      // uint32_t, 1 = non-blocking before connecting
    NETC_OPT_NODELAY = 8,       // uint32_t, non-zero = TCP no-delay before a TLS connect
    NETC_OPT_SERVICE_NAME = 9,  // text, gateway host name (SNI, HTTP CONNECT host)
    NETC_OPT_10 = 10,           // no effect
    NETC_OPT_CA_ISSUER = 11,    // text, issuer common name for the CA check
    NETC_OPT_CERT_CHECK = 12,   // uint32_t
    NETC_OPT_LOCAL_PORT = 13,   // uint16_t, local UDP port of a SOCKS5 association
    // uint32_t milliseconds, 0 = none: a direct TLS connect (the TCP connect
    // and the handshake) ends within this time however many attempts and
    // waits its path would otherwise make, the descriptor being switched to
    // non-blocking mode for it. A caller that retries on its own schedule
    // (the tunnel's reconnect) or must not wait long (the logout of an ended
    // tunnel) is not held by a gateway that drops its packets. The plain
    // connect and the proxy step keep their own limits.
    NETC_OPT_CONNECT_LIMIT = 14,
    // CauthAddrList: the addresses a direct TLS connect tries, in order, on
    // option 0's port, in place of option 0's one address (a gateway name
    // that resolved to several). An address that does not answer within its
    // share of the connect's time makes way for the next; the one that
    // answered is the record's gateway address afterwards. A list of more
    // than CAUTH_ADDR_LIST_MAX addresses is refused; an empty one leaves
    // option 0's address alone.
    NETC_OPT_ADDRESS_LIST = 15,
    // const std::atomic<bool> *, null = none: a direct TLS connect is given
    // up, in its TCP part or its handshake, within a tenth of a second of
    // the flag reading true, and at once when it already does. The flag
    // must outlive the record. The tunnel's reconnect passes its stop, so
    // that a stop does not wait out an attempt on a path that is down.
    NETC_OPT_GIVE_UP = 16,
    // uint32_t, non-zero = a refusal (or a network no route reaches) ends a
    // direct TLS connect at once also under option 14, where it is otherwise
    // tried again at the next fresh connect. The logout sets it: a gateway
    // that refuses has no tunnel to log out of, and a stop must not wait.
    NETC_OPT_REFUSAL_ENDS = 17,
};

inline constexpr size_t NETC_ADDR_TEXT_SIZE = 1024;
inline constexpr size_t NETC_CERT_NAME_SIZE = 1024;
inline constexpr size_t NETC_SERVICE_NAME_SIZE = 256;
inline constexpr size_t NETC_CA_ISSUER_SIZE = 256;
inline constexpr size_t NETC_HOST_LOOKUP_SIZE = 128;
inline constexpr int32_t NETC_FD_CLOSED = -1;

struct NetcSocket {
    cswm_channel stChannel;  // kind 0, channel id = descriptor
    uint32_t uiType;         // NetcSockType
    uint32_t uiState;        // NetcSockState
    uint32_t uiNonBlock;     // option 7
    uint32_t uiOpt4;         // option 4
    int32_t iFd;             // -1 once closed
    char szClientCert[NETC_CERT_NAME_SIZE];
    uint32_t uiOpt6;         // option 6
    uint32_t uiNoDelay;      // option 8
    void *pUser;             // option 3
    ProxyInfo stProxy;       // option 1
    NetcTlsSession *pstTls;  // set after a successful handshake, freed by close
    uint8_t ucProxyFlag;     // 1 when a proxy of a type other than 0 was given
    uint32_t uiGwAddr;       // network byte order
    uint32_t uiCertCheck;    // option 12
    char szServiceName[NETC_SERVICE_NAME_SIZE];
    char szCaIssuer[NETC_CA_ISSUER_SIZE];
    uint16_t usGwPort;      // host byte order
    uint16_t usLocalPort;   // option 13
    int32_t iErrCode;       // NetcErrCode of the last failure
    int32_t iSocks5CtrlFd;  // TCP control connection of a SOCKS5 UDP association
    struct sockaddr_in stSocks5Relay;
    uint32_t uiConnectLimitMs;         // option 14
    CauthAddrList stAddrList;          // option 15
    const std::atomic<bool> *pGiveUp;  // option 16
    uint32_t uiRefusalEnds;            // option 17
    // The verdict against the gateway's certificate that failed the last
    // TLS connect (an X509_V_ERR_* value), 0 when none did.
    int32_t iCertVerdict;
    // The host's error that ended the last connect of the record before the
    // peer's first word: what refused the TCP connect (ECONNREFUSED,
    // ENETUNREACH, EHOSTUNREACH, ...), ETIMEDOUT when nothing answered it in
    // its time, ECONNRESET when the peer reset or closed the connection
    // during the TLS handshake; 0 when none did.
    int32_t iConnErrno;
};

// Time limits of the connection layer, in milliseconds. The defaults are the
// production values; tests shorten them so that the suites stay fast.
struct NetcTimeouts {
    uint32_t recv_ms = 10000;             // one plain receive on a blocking descriptor
    uint32_t connect_retry_ms = 10000;    // pause between plain connect calls
    uint32_t ssl_connect_wait_ms = 5000;  // wait of one TCP connect attempt before TLS
    uint32_t writable_ms = 15000;         // send-side writability waits
    uint32_t proxy_connect_ms = 15000;    // connect to a proxy
    uint32_t handshake_ms = 15000;        // whole TLS or GM-TLS handshake
    uint32_t ssl_read_ms = 10000;         // one TLS receive
    // Under a connect limit: the pace of fresh TCP connects (a new socket
    // and SYN each time, the earlier ones left in flight).
    uint32_t relaunch_ms = 1000;
};
NetcTimeouts NETC_Get_Timeouts();
void NETC_Set_Timeouts(const NetcTimeouts &timeouts);

// Attempts of the two connect paths.
inline constexpr uint32_t NETC_CONNECT_MAX_CALLS = 7;
inline constexpr uint32_t NETC_SSL_CONNECT_MAX_ATTEMPTS = 5;

// A new record with a socket of `type`, or null for an unknown type, a failed
// socket or a failed allocation.
NetcSocket *NETC_Socket_New(uint32_t type);
// 0; 1 for a missing socket or value, an address text without ":" (or too
// long, or holding control characters), or a text option too long for its field.
uint32_t NETC_Socket_SetOpt(NetcSocket *sock, uint32_t id, const void *value);
uint32_t NETC_Socket_Connect(NetcSocket *sock);
uint32_t NETC_Socket_Connect_Normal(NetcSocket *sock);
uint32_t NETC_Socket_Connect_SSL(NetcSocket *sock);
// Connects to the proxy named in the record's ProxyInfo (address in its first
// bytes, host order) within the proxy time limit.
uint32_t NETC_Socket_Connect_Timeout(NetcSocket *sock);
// Bytes received (> 0), 0 when the peer closed, -1 on failure or time-out.
// One receive; it never loops to fill the buffer.
int32_t NETC_Socket_Recv(NetcSocket *sock, void *buf, uint32_t size);
// `length` once everything is sent, or -1.
int32_t NETC_Socket_Send(NetcSocket *sock, const void *data, uint32_t length);
// 0 when the descriptor became writable within the send-side limit, else 1.
uint32_t NETC_Socket_Judge_Writable(int32_t fd);
// 0, or 1 when a close failed; the record is freed in every case.
uint32_t NETC_Socket_Close(NetcSocket *sock);
// 1 for the host's "try again" socket errors (would block, in progress,
// already in progress, interrupted), else 0.
uint32_t NETC_Socket_Error_Need_Reconnect(int32_t err);
// "a.b.c.d:port" of the record's gateway address and port (after a connect:
// the address that answered) into `out` of `size` bytes; 0, or 1 when it
// does not fit or an argument is missing.
uint32_t NETC_Socket_AddressText(const NetcSocket *sock, char *out, size_t size);
// 0 with the IPv4 address in host byte order, or 1. A "/" and what follows
// is not part of the name.
uint32_t NETC_GetIpAddressByName(const char *host, uint64_t *address);

// Neighbours that the connection layer calls but that live elsewhere: the
// channel manager's unbind and the proxy clients. Unset entries make the
// operations that need them fail (or skip the unbind).
using netc_unbind_fn = int32_t (*)(uint32_t chid);
void NETC_Set_ChannelUnbind(netc_unbind_fn unbind);

struct NetcProxyOps {
    // Runs the proxy step; 0 on success with the descriptor possibly replaced.
    uint32_t (*connect)(NetcSocket *sock);
    // SOCKS5 UDP association: receive, send and close.
    int32_t (*udp_recv)(NetcSocket *sock, void *buf, uint32_t size);
    int32_t (*udp_send)(NetcSocket *sock, const void *data, uint32_t length);
    uint32_t (*close)(NetcSocket *sock);
};
void NETC_Set_ProxyOps(const NetcProxyOps *ops);
