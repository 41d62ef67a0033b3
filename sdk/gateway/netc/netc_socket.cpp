// Gateway connection object: creation, options, the plain and TLS connect
// paths, receive, send and close.
#include "sdk/gateway/netc/netc_socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/vos_atomic.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/compat/vos_sock.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/safec/safec.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/netc/netc_tcp_connect.h"
#include "sdk/gateway/netc/netc_wait.h"

namespace {

// Production time limits; tests shorten them through NETC_Set_Timeouts.
struct AtomicTimeouts {
    // The defaults come from a value-initialised NetcTimeouts, so they are written in one place
    // only. Each limit is its own atomic, which lets a connection on another thread read it while
    // it is being changed.
    std::atomic<uint32_t> recv_ms{NetcTimeouts{}.recv_ms};
    std::atomic<uint32_t> connect_retry_ms{NetcTimeouts{}.connect_retry_ms};
    std::atomic<uint32_t> ssl_connect_wait_ms{NetcTimeouts{}.ssl_connect_wait_ms};
    std::atomic<uint32_t> writable_ms{NetcTimeouts{}.writable_ms};
    std::atomic<uint32_t> proxy_connect_ms{NetcTimeouts{}.proxy_connect_ms};
    std::atomic<uint32_t> handshake_ms{NetcTimeouts{}.handshake_ms};
    std::atomic<uint32_t> ssl_read_ms{NetcTimeouts{}.ssl_read_ms};
    std::atomic<uint32_t> relaunch_ms{NetcTimeouts{}.relaunch_ms};
};
AtomicTimeouts g_timeouts;

// Both pointers are stored with release and loaded with acquire, so a thread that sees one also
// sees what was written before it was registered. Only the pointer is kept: a proxy table must
// stay alive as long as it is registered.
std::atomic<netc_unbind_fn> g_unbind{nullptr};
std::atomic<const NetcProxyOps *> g_proxy_ops{nullptr};

// Proxy send and receive buffers while connecting to a proxy.
constexpr int kProxySockBuf = 32767;

// Records the outcome only. The descriptor stays open even when the state becomes
// NETC_STATE_CLOSED, so the owner must still call NETC_Socket_Close.
void fail_with(NetcSocket *sock, uint32_t state, int32_t code) {
    sock->uiState = state;
    sock->iErrCode = code;
}

void succeed(NetcSocket *sock) {
    sock->uiState = NETC_STATE_CONNECTED;
    sock->iErrCode = NETC_ERR_NONE;
}

// uiGwAddr is already in network byte order and is copied as it is, while usGwPort is in host
// order and needs htons.
struct sockaddr_in gateway_addr(const NetcSocket *sock) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(sock->usGwPort);
    sin.sin_addr.s_addr = sock->uiGwAddr;
    return sin;
}

// EINTR is left out on purpose of this set: NETC_Socket_Connect_Normal calls again at once for it,
// and NETC_Socket_Connect_Timeout tests for it separately.
bool is_connect_in_progress(int32_t err) {
    return err == EINPROGRESS || err == EALREADY || err == EAGAIN || err == EWOULDBLOCK;
}

const NetcProxyOps *proxy_ops() {
    return g_proxy_ops.load(std::memory_order_acquire);
}

// Only UDP over SOCKS5 needs the proxy client for each datagram; other proxied sockets use the
// ordinary send and receive paths once connected.
bool uses_socks5_udp(const NetcSocket *sock) {
    return sock->ucProxyFlag == 1 && (sock->stProxy.usType & NETC_PROXY_SOCKS5_BIT) != 0 &&
           sock->uiType == NETC_SOCK_UDP;
}

// Copies a text option into its field; false when the text does not fit, so
// that a name is never cut short silently.
bool copy_text(char *field, size_t size, const void *value) {
    const char *text = static_cast<const char *>(value);
    // The scan stops at `size`, so a longer text is not read further. With a field of 8 bytes, 7
    // characters fit and 8 are refused, since the terminator needs the last byte.
    size_t len = strnlen(text, size);
    if (len >= size) {
        return false;
    }
    // Clearing the whole field supplies the terminator, which the copy below leaves out, and
    // removes the tail of a longer earlier value.
    std::memset(field, 0, size);
    std::memcpy(field, text, len);
    return true;
}

// Option 0: "a.b.c.d:port", split as a bounded strtok on ":".
uint32_t set_address(NetcSocket *sock, const char *text) {
    // The length test runs first, so CAUTH_CheckGatewayText is only called with text that ends
    // within NETC_ADDR_TEXT_SIZE.
    if (strnlen(text, NETC_ADDR_TEXT_SIZE) >= NETC_ADDR_TEXT_SIZE ||
        CAUTH_CheckGatewayText(text) != 0) {
        return 1;
    }
    char work[NETC_ADDR_TEXT_SIZE] = {};
    if (VOS_strcpy_s(work, sizeof(work), text) != 0) {
        return 1;
    }
    char *context = nullptr;
    char *host = VOS_strtok_s(work, ":", &context);
    char *port = host ? VOS_strtok_s(nullptr, ":", &context) : nullptr;
    if (host == nullptr || port == nullptr) {
        return 1;
    }
    errno = 0;
    long value = std::strtol(port, nullptr, 10);
    // strtol returns a long, which may be wider than int. A number outside the int range is taken
    // as port 0, the same result as text without digits.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        value = 0;
    }
    sock->uiGwAddr = VOS_inet_addr(host);
    sock->usGwPort = static_cast<uint16_t>(value);
    return 0;
}

uint32_t switch_nonblocking(NetcSocket *sock) {
    // Only the exact value 1 asks for a non-blocking descriptor; any other value leaves the
    // descriptor's mode alone.
    if (sock->uiNonBlock == 1 && VOS_SetNonBlocking(sock->iFd) != 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_NONBLOCK);
        DDM_LOG(kNetc, kError, "[%lu][netc connect failed][reason: set no block failed]");
        return 1;
    }
    return 0;
}

}  // namespace

// The limits are loaded one by one, so a call that overlaps NETC_Set_Timeouts can return a mix of
// old and new values.
NetcTimeouts NETC_Get_Timeouts() {
    NetcTimeouts t;
    t.recv_ms = g_timeouts.recv_ms.load();
    t.connect_retry_ms = g_timeouts.connect_retry_ms.load();
    t.ssl_connect_wait_ms = g_timeouts.ssl_connect_wait_ms.load();
    t.writable_ms = g_timeouts.writable_ms.load();
    t.proxy_connect_ms = g_timeouts.proxy_connect_ms.load();
    t.handshake_ms = g_timeouts.handshake_ms.load();
    t.ssl_read_ms = g_timeouts.ssl_read_ms.load();
    t.relaunch_ms = g_timeouts.relaunch_ms.load();
    return t;
}

// Applies to all connections of the process, because the limits are global. A wait already under
// way keeps the value it was started with.
void NETC_Set_Timeouts(const NetcTimeouts &t) {
    g_timeouts.recv_ms = t.recv_ms;
    g_timeouts.connect_retry_ms = t.connect_retry_ms;
    g_timeouts.ssl_connect_wait_ms = t.ssl_connect_wait_ms;
    g_timeouts.writable_ms = t.writable_ms;
    g_timeouts.proxy_connect_ms = t.proxy_connect_ms;
    g_timeouts.handshake_ms = t.handshake_ms;
    g_timeouts.ssl_read_ms = t.ssl_read_ms;
    g_timeouts.relaunch_ms = t.relaunch_ms;
}

// Null removes the callback, and NETC_Socket_Close then skips the unbinding.
void NETC_Set_ChannelUnbind(netc_unbind_fn unbind) {
    g_unbind.store(unbind, std::memory_order_release);
}

// Null removes the proxy client; a proxied connect then fails with NETC_ERR_CONNECT, and SOCKS5
// datagram calls return -1.
void NETC_Set_ProxyOps(const NetcProxyOps *ops) {
    g_proxy_ops.store(ops, std::memory_order_release);
}

// Returns an object that owns a fresh, unconnected descriptor, to be released with
// NETC_Socket_Close. An unknown type is refused before anything is allocated, and a failed socket
// call frees the object again, so null leaves nothing behind.
NetcSocket *NETC_Socket_New(uint32_t type) {
    int32_t sock_type = 0;
    int32_t protocol = 0;
    switch (type) {
        case NETC_SOCK_TCP:
        // TLS runs over an ordinary TCP stream, so both types open the same kind of socket and
        // differ only in the connect, receive, send and close paths.
        case NETC_SOCK_SSL:
            sock_type = SOCK_STREAM;
            protocol = IPPROTO_TCP;
            break;
        case NETC_SOCK_UDP:
            sock_type = SOCK_DGRAM;
            protocol = IPPROTO_UDP;
            break;
        case NETC_SOCK_RAW_TCP:
            sock_type = SOCK_STREAM;
            protocol = 255;
            break;
        default:
            return nullptr;
    }
    auto *sock = static_cast<NetcSocket *>(VOS_Mem_Calloc(0, 0, sizeof(NetcSocket)));
    if (sock == nullptr) {
        DDM_LOG(kNetc, kError, "[%lu][socket creat failed][reason:coninf is null]");
        return nullptr;
    }
    int32_t fd = VOS_Socket(AF_INET, sock_type, protocol);
    if (fd < 0) {
        VOS_Free(sock);
        return nullptr;
    }
    sock->uiType = type;
    sock->iFd = fd;
    sock->uiState = NETC_STATE_CREATED;
    sock->uiNonBlock = 0;
    // Marked explicitly because 0 is a valid descriptor number and cannot stand for "none".
    sock->iSocks5CtrlFd = NETC_FD_CLOSED;
    VOS_AtomicSet(sock->stChannel.kind, CSWM_KIND_SOCKET);
    // The channel id mirrors the descriptor. NETC_Socket_Connect sets it again after a proxy
    // connect, and NETC_Socket_Close passes it to the unbind callback.
    VOS_AtomicSet(sock->stChannel.chid, static_cast<uint32_t>(fd));
    return sock;
}

// `value` points to the option's value, and `id` decides how many bytes are read from it, so the
// caller must supply the matching type. The memcpy calls make no demand on its alignment. Returns
// 1 for a null argument or a refused value, and 0 otherwise.
uint32_t NETC_Socket_SetOpt(NetcSocket *sock, uint32_t id, const void *value) {
    if (sock == nullptr || value == nullptr) {
        return 1;
    }
    switch (id) {
        case NETC_OPT_ADDRESS:
            return set_address(sock, static_cast<const char *>(value));
        case NETC_OPT_PROXY:
            std::memcpy(&sock->stProxy, value, sizeof(ProxyInfo));
            // A datagram socket needs the UDP form of SOCKS5, so the plain type is rewritten here
            // and the caller need not know the difference.
            if (sock->uiType == NETC_SOCK_UDP && sock->stProxy.usType == NETC_PROXY_SOCKS5) {
                sock->stProxy.usType = NETC_PROXY_SOCKS5_UDP;
            }
            if (sock->stProxy.usType != NETC_PROXY_NONE) {
                sock->ucProxyFlag = 1;
            }
            return 0;
        case NETC_OPT_CLIENT_CERT:
            return copy_text(sock->szClientCert, sizeof(sock->szClientCert), value) ? 0 : 1;
        case NETC_OPT_USER_PTR:
            // `value` is the address of the pointer, not the pointer itself. Only the pointer is
            // stored, and what it points to stays the caller's.
            std::memcpy(&sock->pUser, value, sizeof(void *));
            return 0;
        case NETC_OPT_4:
            std::memcpy(&sock->uiOpt4, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_6:
            std::memcpy(&sock->uiOpt6, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_NONBLOCK:
            std::memcpy(&sock->uiNonBlock, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_NODELAY:
            std::memcpy(&sock->uiNoDelay, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_SERVICE_NAME: {
            // The name goes into the server name indication and the host of
            // an HTTP CONNECT: control characters could split a request.
            const char *text = static_cast<const char *>(value);
            // The check runs only on a text that is terminated within the field's size and not
            // empty. An empty name is allowed and clears the field; an overlong one skips the
            // check and is refused by copy_text.
            if (strnlen(text, NETC_SERVICE_NAME_SIZE) < NETC_SERVICE_NAME_SIZE && text[0] != '\0' &&
                CAUTH_CheckGatewayText(text) != 0) {
                return 1;
            }
            return copy_text(sock->szServiceName, sizeof(sock->szServiceName), value) ? 0 : 1;
        }
        case NETC_OPT_CA_ISSUER:
            return copy_text(sock->szCaIssuer, sizeof(sock->szCaIssuer), value) ? 0 : 1;
        case NETC_OPT_CERT_CHECK:
            std::memcpy(&sock->uiCertCheck, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_LOCAL_PORT:
            std::memcpy(&sock->usLocalPort, value, sizeof(uint16_t));
            return 0;
        case NETC_OPT_CONNECT_LIMIT:
            std::memcpy(&sock->uiConnectLimitMs, value, sizeof(uint32_t));
            return 0;
        case NETC_OPT_ADDRESS_LIST: {
            // The list is copied to a local first, so a count above CAUTH_ADDR_LIST_MAX is refused
            // while the object still holds its former list.
            CauthAddrList list;
            std::memcpy(&list, value, sizeof(list));
            if (list.uiCount > CAUTH_ADDR_LIST_MAX) {
                return 1;
            }
            sock->stAddrList = list;
            return 0;
        }
        case NETC_OPT_GIVE_UP:
            std::memcpy(&sock->pGiveUp, value, sizeof(sock->pGiveUp));
            return 0;
        case NETC_OPT_REFUSAL_ENDS:
            std::memcpy(&sock->uiRefusalEnds, value, sizeof(uint32_t));
            return 0;
        default:  // 5, 10 and ids above 17: accepted, no effect
            return 0;
    }
}

// Picks the connect path. A proxy setting takes precedence over the socket type, so a TLS socket
// behind a proxy is handed to the proxy client and does not pass through NETC_Socket_Connect_SSL
// from here.
uint32_t NETC_Socket_Connect(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    if (sock->ucProxyFlag == 1) {
        const NetcProxyOps *ops = proxy_ops();
        if (ops == nullptr || ops->connect == nullptr) {
            DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][reason:no proxy client]");
            fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_CONNECT);
            return 1;
        }
        // State and error code are not set here on failure; whatever the proxy client recorded
        // stands.
        if (ops->connect(sock) != 0) {
            return 1;
        }
        // The proxy client may have put another descriptor into iFd, so the channel id is brought
        // back in line with it.
        VOS_AtomicSet(sock->stChannel.chid, static_cast<uint32_t>(sock->iFd));
        return 0;
    }
    if (sock->uiType == NETC_SOCK_SSL) {
        return NETC_Socket_Connect_SSL(sock);
    }
    return NETC_Socket_Connect_Normal(sock);
}

// Calls connect up to NETC_CONNECT_MAX_CALLS times. In the usual non-blocking case the first call
// gives EINPROGRESS, the wait ends when the descriptor is writable, the pending error is 0 and the
// connection stands. A blocking descriptor normally finishes or fails in the first call.
uint32_t NETC_Socket_Connect_Normal(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    if (switch_nonblocking(sock) != 0) {
        return 1;
    }
    struct sockaddr_in sin = gateway_addr(sock);
    int32_t err = 0;
    for (uint32_t call = 1; call <= NETC_CONNECT_MAX_CALLS; ++call) {
        if (VOS_Connect(sock->iFd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0) {
            err = 0;
            break;
        }
        err = VOS_GetSocketError();
        // A repeated call finds the socket already connected when an earlier attempt finished in
        // the meantime, so this error is a success.
        if (err == EISCONN) {
            err = 0;
            break;
        }
        // Leaving on the last call keeps `err` non-zero, so running out of calls is reported as a
        // failure below.
        if (NETC_Socket_Error_Need_Reconnect(err) == 0 || call == NETC_CONNECT_MAX_CALLS) {
            break;
        }
        DDM_LOG(kNetc, kInfo, "[%lu][netc connect][socket need reconnect, err get last error [%d]]",
                err);
        uint32_t pause = g_timeouts.connect_retry_ms.load();
        if (!is_connect_in_progress(err)) {
            continue;  // interrupted: call again at once
        }
        // A connect under way finishes when the descriptor becomes writable;
        // its outcome is the socket's pending error.
        int32_t events = netc_wait_fd(sock->iFd, POLLOUT, pause);
        if (events < 0) {
            err = VOS_GetSocketError();
            break;
        }
        // Nothing happened within the pause. The next connect call on the same descriptor reports
        // how the attempt stands: EALREADY while it is under way, EISCONN once it is done.
        if (events == 0) {
            continue;
        }
        // Writable only means the attempt has ended, perhaps by a refusal. Zero here is success;
        // any other value, including a failed query, reaches the failure branch.
        err = netc_pending_error(sock->iFd);
        break;
    }
    if (err != 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_CONNECT);
        DDM_LOG(kNetc, kError, "[%lu][netc connect failed][code:%d]", err);
        return 1;
    }
    succeed(sock);
    DDM_LOG(kNetc, kInfo, "[%lu][netc connect][connect %08x :%d succeed]", ntohl(sock->uiGwAddr),
            sock->usGwPort);
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Under a connect limit, the least time a handshake has once TCP connected:
// a path that comes back late in the limit is used rather than dropped
// for the want of the few round trips a handshake takes.
constexpr std::chrono::milliseconds kHandshakeGrace{2000};

}  // namespace

// Runs in fixed order: descriptor mode, TCP connect against a deadline, then the TLS handshake on
// the connected stream. The state becomes connected only after the handshake; a failure in either
// half leaves its own error code, NETC_ERR_CONNECT or NETC_ERR_SSL_CREATE.
uint32_t NETC_Socket_Connect_SSL(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    if (switch_nonblocking(sock) != 0) {
        return 1;
    }
    // With option 14 the whole connect ends within the limit; without it the
    // TCP part has its attempts' waits and the handshake its own time.
    const bool limited = sock->uiConnectLimitMs != 0;
    // The deadline is taken on the steady clock, so a change of the system time cannot stretch or
    // shorten it. Without a limit it is the number of attempts times the wait of one; the 64-bit
    // factor keeps that product from wrapping at 32 bits.
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(limited ? uint64_t{sock->uiConnectLimitMs}
                                                         : uint64_t{NETC_SSL_CONNECT_MAX_ATTEMPTS} *
                                                               g_timeouts.ssl_connect_wait_ms);
    if (sock->uiNoDelay != 0) {
        int one = 1;
        // Without Nagle's delay small records leave at once. It only affects latency, so a failure
        // is logged and the connect goes on.
        if (VOS_Setsockopt(sock->iFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            DDM_LOG(kNetc, kWarn, "[%lu][SSL Connect][set TCP NODELAY flag error, error is %d]",
                    VOS_GetSocketError());
        } else {
            DDM_LOG(kNetc, kInfo, "[%lu][SSL Connect][set TCP NODELAY flag ok]");
        }
    }
    if (netc_tcp_connect(sock, end, limited) != 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_CONNECT);
        return 1;
    }
    // The connect waits without blocking; a blocking descriptor was asked
    // for, unless a limit must also bound the handshake.
    if (!limited && sock->uiNonBlock != 1) {
        (void)VOS_SetBlocking(sock->iFd);
    }
    DDM_LOG(kNetc, kInfo, "[%lu][SSL Connect][begin ssl create]");
    uint32_t handshake_ms = g_timeouts.handshake_ms.load();
    if (limited) {
        // What is left of the limit, rounded up to whole milliseconds, but at least the grace.
        // With a limit of 10000 ms and 9500 ms spent on TCP, 500 ms are left and the handshake
        // gets 2000. The maximum also covers a deadline already past, where the difference is
        // negative.
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()),
                                   kHandshakeGrace);
        // The limit can only shorten the handshake: the configured handshake_ms remains the upper
        // bound, even when more time is left.
        handshake_ms = static_cast<uint32_t>(std::min<int64_t>(handshake_ms, left.count()));
    }
    if (NETC_SSL_CreateWithin(sock, handshake_ms) < 0) {
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_SSL_CREATE);
        return 1;
    }
    succeed(sock);
    return 0;
}

// Opens the TCP connection to the proxy, not to the gateway, within proxy_connect_ms. The
// descriptor is made non-blocking so that the wait can be bounded, and blocking again on success.
// uiState and iErrCode are not touched, so the caller has to record a failure.
uint32_t NETC_Socket_Connect_Timeout(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(sock->stProxy.usPort);
    // The proxy address is held in host byte order, the form NETC_GetIpAddressByName produces,
    // unlike uiGwAddr; hence the htonl.
    sin.sin_addr.s_addr = htonl(static_cast<uint32_t>(sock->stProxy.ullProxyAddr));

    (void)VOS_SetNonBlocking(sock->iFd);
    // The buffers are set before the connect because TCP agrees on its window scaling during the
    // connection setup, and a later change could not raise it.
    int size = kProxySockBuf;
    (void)VOS_Setsockopt(sock->iFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)VOS_Setsockopt(sock->iFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));

    if (VOS_Connect(sock->iFd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0) {
        DDM_LOG(kProxy, kInfo, "[%lu][Proxy Connect][finish]");
        (void)VOS_SetBlocking(sock->iFd);
        return 0;
    }
    int32_t err = VOS_GetSocketError();
    // An interrupted connect carries on in the background, so EINTR is waited for like EINPROGRESS
    // instead of being treated as a failure.
    if (!is_connect_in_progress(err) && err != EINTR) {
        DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][code:%d]", err);
        return 1;
    }
    int32_t events = netc_wait_fd(sock->iFd, POLLOUT, g_timeouts.proxy_connect_ms.load());
    if (events == 0) {
        DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][reason:time out]");
        return 1;
    }
    if (events < 0) {
        DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][reason:select failed]");
        return 1;
    }
    // A refused connection also makes the descriptor writable, so only the pending error tells
    // success from failure. A negative value means the query itself failed.
    int32_t pending = netc_pending_error(sock->iFd);
    if (pending < 0) {
        DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][reason:get error sock failed]");
        return 1;
    }
    if (pending != 0) {
        DDM_LOG(kProxy, kError, "[%lu][Proxy Connect failed][reason:socket error]");
        return 1;
    }
    DDM_LOG(kProxy, kInfo, "[%lu][Proxy Connect][finish in time]");
    (void)VOS_SetBlocking(sock->iFd);
    return 0;
}

// Returns the number of bytes received, 0 or -1. On the plain path 0 means an empty datagram for
// UDP and a closed peer for a stream; the state tells them apart, since only the second sets
// NETC_STATE_CLOSED.
int32_t NETC_Socket_Recv(NetcSocket *sock, void *buf, uint32_t size) {
    if (sock == nullptr || buf == nullptr) {
        return -1;
    }
    if (uses_socks5_udp(sock)) {
        const NetcProxyOps *ops = proxy_ops();
        return (ops != nullptr && ops->udp_recv != nullptr) ? ops->udp_recv(sock, buf, size) : -1;
    }
    if (sock->uiType == NETC_SOCK_SSL) {
        int32_t n = NETC_SSL_Recv(sock, buf, size);
        // Only the error code is set here; uiState keeps the value it had.
        if (n < 0) {
            sock->iErrCode = NETC_ERR_SSL_RECV;
        }
        return n;
    }
    (void)VOS_RcvTimeout_Set(sock->iFd, g_timeouts.recv_ms.load());
    // The receive timeout set just above bounds this one call and is cleared straight after, so it
    // does not stay on the descriptor for other users.
    ssize_t n = VOS_Recv(sock->iFd, buf, size, 0);
    // Saved before the timeout is reset, because that call could overwrite the error of the
    // receive.
    int32_t err = VOS_GetSocketError();
    (void)VOS_RcvTimeout_Set(sock->iFd, 0);
    if (n > 0) {
        return static_cast<int32_t>(n);
    }
    if (n == 0 && sock->uiType == NETC_SOCK_UDP) {
        // A datagram socket has no peer that could close it: 0 bytes is an
        // empty datagram, and the socket stays as it was.
        return 0;
    }
    if (n == 0) {
        DDM_LOG(kNetc, kError, "[%lu][Socket receive failed][reason:the peer has closed]");
        fail_with(sock, NETC_STATE_CLOSED, NETC_ERR_RECV);
        return 0;
    }
    // Only the log level differs: a timeout also ends in NETC_STATE_RECV_FAILED and -1, so a
    // caller that polls cannot tell it from a hard error by the return value.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        DDM_LOG(kNetc, kWarn, "[%lu][Socket receive][time out or no data now %d]", err);
    } else {
        DDM_LOG(kNetc, kError, "[%lu][Socket receive failed][code:%d]", err);
    }
    fail_with(sock, NETC_STATE_RECV_FAILED, NETC_ERR_RECV);
    return -1;
}

// Sends everything or fails: the result is `length` or -1, never a partial count. Lengths above
// INT32_MAX are refused because the result could not express them.
int32_t NETC_Socket_Send(NetcSocket *sock, const void *data, uint32_t length) {
    if (sock == nullptr || data == nullptr || length > INT32_MAX) {
        return -1;
    }
    if (uses_socks5_udp(sock)) {
        const NetcProxyOps *ops = proxy_ops();
        return (ops != nullptr && ops->udp_send != nullptr) ? ops->udp_send(sock, data, length)
                                                            : -1;
    }
    if (sock->uiType == NETC_SOCK_SSL) {
        if (NETC_SSL_Send(sock, data, length) < 0) {
            DDM_LOG(kNetc, kError, "[%lu][Socket send failed][reason:SSL write failed !]");
            fail_with(sock, NETC_STATE_SEND_FAILED, NETC_ERR_SSL_SEND);
            return -1;
        }
        return static_cast<int32_t>(length);
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    while (sent < length) {
        // The kernel may take only part of the data. If it accepts 600 of 1000 bytes, the next
        // call starts at offset 600 with 400 left.
        ssize_t n = VOS_Send(sock->iFd, bytes + sent, length - sent, 0);
        if (n >= 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        int32_t err = VOS_GetSocketError();
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // The send buffer is full, so wait for room and try again. The time limit applies to
            // each such wait, not to the whole message, so a slow peer that keeps reading does not
            // fail a long send.
            if (NETC_Socket_Judge_Writable(sock->iFd) == 0) {
                continue;
            }
        } else {
            DDM_LOG(kNetc, kError, "[%lu][Socket send failed][code:%d]", err);
        }
        // Part of the data may already be on its way, and the count is not reported. Sending the
        // same buffer again on this stream could therefore repeat bytes.
        fail_with(sock, NETC_STATE_SEND_FAILED, NETC_ERR_SEND);
        return -1;
    }
    return static_cast<int32_t>(length);
}

// Waits up to writable_ms for room to send. Mind the sense of the result: 0 means writable, 1
// means a timeout or a failed wait.
uint32_t NETC_Socket_Judge_Writable(int32_t fd) {
    int32_t events = netc_wait_fd(fd, POLLOUT, g_timeouts.writable_ms.load());
    if (events == 0) {
        DDM_LOG(kProxy, kError, "[%lu][Socket Send failed][reason:time out]");
        return 1;
    }
    if (events < 0) {
        DDM_LOG(kProxy, kError, "[%lu][Socket Send failed][reason:select failed]");
        return 1;
    }
    return 0;
}

// Releases the object and what it holds. Except for a null argument, `sock` is freed whatever the
// result, so it must not be used or closed again after a return of 1, which only reports that
// closing the connection had an error.
uint32_t NETC_Socket_Close(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    uint32_t result = 0;
    // The channel is unbound while the descriptor is still open. After the close the system may
    // give the same number to a new socket, and the unbinding could then hit that one.
    if (VOS_AtomicGet(sock->stChannel.bound) == 1) {
        netc_unbind_fn unbind = g_unbind.load(std::memory_order_acquire);
        if (unbind != nullptr) {
            (void)unbind(VOS_AtomicGet(sock->stChannel.chid));
        }
    }
    if (sock->uiType == NETC_SOCK_SSL) {
        // The TLS object is released before the descriptor beneath it is closed.
        NETC_SSL_Free(sock->pstTls);
        sock->pstTls = nullptr;
    }
    // A SOCKS5 connection is closed entirely by the proxy client, so iFd is not closed here on
    // this branch. With no client registered the result is 1, but the object is still wiped and
    // freed.
    if (sock->ucProxyFlag == 1 && (sock->stProxy.usType & NETC_PROXY_SOCKS5_BIT) != 0) {
        const NetcProxyOps *ops = proxy_ops();
        if (ops == nullptr || ops->close == nullptr || ops->close(sock) != 0) {
            DDM_LOG(kNetc, kError, "[%lu][Socks5 close failed]");
            result = 1;
        }
    } else if (sock->iFd != NETC_FD_CLOSED) {
        if (VOS_CloseSocket(sock->iFd) != 0) {
            int32_t err = VOS_GetSocketError();
            if (err != 0) {
                DDM_LOG(kNetc, kWarn, "[%lu][Socket close failed][errorcode is %d]", err);
                result = 1;
            }
        }
        sock->iFd = NETC_FD_CLOSED;
    }
    // The proxy credentials must not linger in freed memory.
    pelk::wipe_secret(&sock->stProxy, sizeof(sock->stProxy));
    VOS_Free(sock);
    return result;
}

// Returns 1 for errors after which calling connect again makes sense: the attempt is still under
// way or was interrupted. Anything else is final for NETC_Socket_Connect_Normal.
uint32_t NETC_Socket_Error_Need_Reconnect(int32_t err) {
    return (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY ||
            err == EINTR)
               ? 1
               : 0;
}

// Writes the gateway as "a.b.c.d:port", the form that option 0 accepts.
uint32_t NETC_Socket_AddressText(const NetcSocket *sock, char *out, size_t size) {
    if (sock == nullptr || out == nullptr || size == 0) {
        return 1;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    struct in_addr in = {};
    in.s_addr = sock->uiGwAddr;
    if (inet_ntop(AF_INET, &in, dotted, sizeof(dotted)) == nullptr) {
        return 1;
    }
    const int n = std::snprintf(out, size, "%s:%u", dotted, unsigned{sock->usGwPort});
    return n > 0 && static_cast<size_t>(n) < size ? 0 : 1;
}

uint32_t NETC_GetIpAddressByName(const char *host, uint64_t *address) {
    if (host == nullptr || address == nullptr || host[0] == '\0') {
        return 1;
    }
    uint32_t addr = VOS_inet_addr(host);
    if (addr != INADDR_NONE) {
        *address = ntohl(addr);
        DDM_LOG(kProxy, kInfo, "[%lu][Get ip from dns][get ip is %08x from %s]", ntohl(addr), host);
        return 0;
    }
    // The name is copied because it is cut at the slash below, and the caller's text is const. A
    // name that does not fit is refused, not shortened.
    char name[NETC_HOST_LOOKUP_SIZE] = {};
    if (VOS_strcpy_s(name, sizeof(name), host) != 0 || CAUTH_CheckGatewayText(name) != 0) {
        DDM_LOG(kProxy, kError, "[%lu][Get ip from dns][code:%d].", EINVAL);
        return 1;
    }
    // Anything from the first slash on is a path and no part of the name: "proxy.example/path" is
    // looked up as "proxy.example".
    char *slash = std::strchr(name, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    // A text that begins with a slash is empty by now and skips the look-up, ending in the same
    // failure as an unknown name.
    struct hostent *entry = name[0] != '\0' ? VOS_Gethostbyname(name, nullptr) : nullptr;
    // The entry must hold at least one 4-byte IPv4 address, since exactly that many bytes are
    // copied below. Only the first address of the list is used.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        DDM_LOG(kProxy, kError, "[%lu][Get ip from dns][code:%d].", h_errno);
        return 1;
    }
    uint32_t found = 0;
    // The list holds plain char pointers with no promise of alignment, so the bytes are copied
    // rather than read through a cast. They are in network order until ntohl turns them.
    std::memcpy(&found, entry->h_addr_list[0], sizeof(found));
    *address = ntohl(found);
    DDM_LOG(kProxy, kInfo, "[%lu][Get ip from dns][get ip is %08x from %s]", ntohl(found), host);
    return 0;
}
