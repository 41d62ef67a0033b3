// SOCKS5 UDP ASSOCIATE (RFC 1928 section 7): the control connection, and
// datagrams to and from the relay with their request header.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/proxy/proxy_io.h"
#include "sdk/gateway/proxy/proxy_socks5.h"
#include "platform/compat/vos_sock.h"

namespace {

// Wipes the scratch record, which holds a copy of the proxy credentials.
struct ScratchRecord {
    // A byte copy of the caller's socket, descriptors included. The destructor wipes it but closes
    // nothing, so the function that uses it must close or hand over the control descriptor.
    NetcSocket rec;
    ~ScratchRecord() { OPENSSL_cleanse(&rec, sizeof(rec)); }
};

enum class Datagram { Payload, Drop };

// Checks one datagram from the relay and finds its payload.
Datagram classify(const uint8_t *data, size_t length, const struct sockaddr_in &from,
                  const struct sockaddr_in &relay, std::span<const uint8_t> &payload) {
    pelk::ByteReader r(data, length);
    uint16_t reserved = 0;
    uint8_t fragment = 0;
    uint8_t atyp = 0;
    // Too short for the request header, so there is no payload to find.
    if (length < SOCKS5_UDP_HEADER_SIZE) {
        DDM_LOG(kProxy, kWarn, "[%lu][Socks5 proxy receive][drop datagram of %zu < %zu bytes]",
                length, SOCKS5_UDP_HEADER_SIZE);
        return Datagram::Drop;
    }
    // After two reserved bytes, the fragment number and the address type, the 6 skipped bytes are
    // the IPv4 address and port. The rest is payload: 4 bytes of a 14-byte datagram. `payload`
    // points into `data` and is valid only as long as that buffer.
    if (!r.read_u16be(reserved) || !r.read_u8(fragment) || !r.read_u8(atyp) || !r.skip(6) ||
        !r.read_span(r.remaining(), payload)) {
        return Datagram::Drop;
    }
    // Fragments are not reassembled here, so they are dropped (RFC 1928 section 7).
    if (atyp != SOCKS5_ATYP_IPV4 || fragment != 0) {
        return Datagram::Drop;
    }
    // Datagrams can reach the local port from any sender; only those whose source is the relay are
    // passed on.
    if (NETC_Socks5_Compare_Socket(&from, &relay) != 1) {
        return Datagram::Drop;
    }
    return Datagram::Payload;
}

}  // namespace

uint32_t NETC_Socks5_Compare_Socket(const struct sockaddr_in *a, const struct sockaddr_in *b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    // Both sides hold port and address in network byte order, so they compare without conversion.
    // The address family is not looked at.
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr ? 1 : 0;
}

// Names the gateway as the final destination, while the datagram itself is sent to the relay.
// `out` needs room for 10 bytes, and neither pointer is checked.
void NETC_Socks5_FillSendPacketHead(const NetcSocket *sock, uint8_t *out) {
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;  // fragment: whole datagram
    out[3] = SOCKS5_ATYP_IPV4;
    std::memcpy(out + 4, &sock->uiGwAddr, 4);
    out[8] = static_cast<uint8_t>(sock->usGwPort >> 8);
    out[9] = static_cast<uint8_t>(sock->usGwPort & 0xFF);
}

// Opens a TCP control connection, negotiates the association over it and stores the relay address
// in `sock`. The caller's own datagram descriptor is not touched. It must succeed before
// NETC_Socks5_UDPSend and NETC_Socks5_UDPRecv, which both use that relay.
uint32_t NETC_Socks5_UDPConnectProxy(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    // Each association negotiates on its own copy, so that several may run
    // at once.
    ScratchRecord ctl;
    std::memcpy(&ctl.rec, sock, sizeof(NetcSocket));
    ctl.rec.uiType = NETC_SOCK_TCP;
    ctl.rec.iErrCode = NETC_ERR_NONE;
    // Replaces the copied datagram descriptor, so that the steps of the negotiation connect, and
    // on failure close, only the control connection.
    ctl.rec.iFd = VOS_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (ctl.rec.iFd < 0) {
        DDM_LOG(kProxy, kError, "[%lu][Socks5 proxy connect failed][reason:create socket failed]");
        sock->iErrCode = NETC_ERR_PROXY_SOCKET;
        return 1;
    }
    Socks5Negotiation st{};
    (void)NETC_Socks5_Init(&st, &ctl.rec);
    // NETC_Socks5_Init leaves the local port and the mode unset, and the command request needs
    // both.
    st.usLocalPort = ctl.rec.usLocalPort;
    st.uiMode = SOCKS5_MODE_UDP;
    if (NETC_Socks5_ConnectProxy(&st, &ctl.rec) != 0) {
        // The descriptor may already be closed, as NETC_Socks5_ProcessHello does when the proxy
        // accepts no offered method.
        if (ctl.rec.iFd != NETC_FD_CLOSED) {
            (void)VOS_CloseSocket(ctl.rec.iFd);
        }
        // The steps wrote their code and state to the copy, so both are carried back before it is
        // wiped.
        sock->iErrCode =
            ctl.rec.iErrCode != NETC_ERR_NONE ? ctl.rec.iErrCode : NETC_ERR_PROXY_NOT_ACCEPTED;
        sock->uiState = ctl.rec.uiState;
        return 1;
    }
    // Ownership of the control descriptor passes to `sock`. It has to stay open while datagrams
    // flow, because the association ends with its TCP connection; NETC_Socks5_Close closes it.
    sock->iSocks5CtrlFd = ctl.rec.iFd;
    sock->stSocks5Relay = ctl.rec.stSocks5Relay;
    // A relay of 0.0.0.0 means the proxy's own address (RFC 1928 section 6).
    if (sock->stSocks5Relay.sin_addr.s_addr == INADDR_ANY) {
        // Only the address is replaced; the port from the reply stays. The proxy address is held
        // in host byte order, hence the htonl.
        sock->stSocks5Relay.sin_addr.s_addr =
            htonl(static_cast<uint32_t>(sock->stProxy.ullProxyAddr));
    }
    sock->iErrCode = NETC_ERR_NONE;
    return 0;
}

int32_t NETC_Socks5_UDPSend(NetcSocket *sock, const void *data, uint32_t count) {
    if (sock == nullptr || data == nullptr || sock->iFd == NETC_FD_CLOSED ||
        count > SOCKS5_UDP_PAYLOAD_MAX) {
        return -1;
    }
    proxy_io::Block packet(count + SOCKS5_UDP_HEADER_SIZE + 1);
    if (!packet.ok()) {
        DDM_LOG(kProxy, kError, "[%lu][Socks5 proxy send failed][reason:OUT OF MEMORY]");
        return -1;
    }
    NETC_Socks5_FillSendPacketHead(sock, packet.bytes());
    std::memcpy(packet.bytes() + SOCKS5_UDP_HEADER_SIZE, data, count);
    // The result counts the header too: a payload of 100 bytes gives 110 when sent, and a failed
    // send gives -1.
    ssize_t n = VOS_Sendto(sock->iFd, packet.bytes(), count + SOCKS5_UDP_HEADER_SIZE, 0,
                           reinterpret_cast<const struct sockaddr *>(&sock->stSocks5Relay),
                           sizeof(sock->stSocks5Relay));
    return static_cast<int32_t>(n);
}

int32_t NETC_Socks5_UDPRecv(NetcSocket *sock, void *buffer, uint32_t size) {
    if (sock == nullptr || buffer == nullptr || sock->iFd == NETC_FD_CLOSED) {
        return -1;
    }
    // The datagram is received whole into a buffer of its own, since its header comes before the
    // payload and must not reach the caller.
    proxy_io::Block work(SOCKS5_UDP_BUF_SIZE);
    if (!work.ok()) {
        DDM_LOG(kProxy, kError, "[%lu][Socks5 proxy receive failed][reason:OUT OF MEMORY]");
        return -1;
    }
    proxy_io::Deadline deadline(NETC_Get_Timeouts().recv_ms);
    for (;;) {
        struct sockaddr_in from;
        std::memset(&from, 0, sizeof(from));
        socklen_t from_len = sizeof(from);
        // The time left is worked out anew on each turn, so a dropped datagram does not restart
        // the full wait. Once the deadline has passed, a receive still gets 1 ms.
        int left = deadline.remaining_ms();
        (void)VOS_RcvTimeout_Set(sock->iFd, left == 0 ? 1 : static_cast<uint32_t>(left));
        ssize_t n = VOS_Recvfrom(sock->iFd, work.bytes(), work.size(), 0,
                                 reinterpret_cast<struct sockaddr *>(&from), &from_len);
        // Saved before the limit is reset, as that call could change the error.
        int32_t err = VOS_GetSocketError();
        (void)VOS_RcvTimeout_Set(sock->iFd, 0);
        if (n == 0) {
            DDM_LOG(kProxy, kError,
                    "[%lu][Socks5 proxy receive failed][reason:The udp socket is closed "
                    "gracefully]");
            return -1;
        }
        if (n < 0) {
            // An interrupted receive is repeated only while time is left; a passed limit and other
            // errors end in -1.
            if (err == EINTR && deadline.remaining_ms() > 0) {
                continue;
            }
            DDM_LOG(kProxy, kError,
                    "[%lu][Socks5 proxy receive failed][reason:A erro occur when receive "
                    "udp data]");
            return -1;
        }
        std::span<const uint8_t> payload;
        if (classify(work.bytes(), static_cast<size_t>(n), from, sock->stSocks5Relay, payload) !=
            Datagram::Payload) {
            continue;
        }
        // A payload of 1200 bytes with a `size` of 1000 returns 1000, and the other 200 are lost
        // with the work buffer.
        size_t copy = payload.size() < size ? payload.size() : size;
        std::memcpy(buffer, payload.data(), copy);
        return static_cast<int32_t>(copy);
    }
}

// When both descriptors are open, the result is that of the control descriptor, closed last. Both
// are then marked closed, so a repeated call closes nothing and returns 0.
uint32_t NETC_Socks5_Close(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    int32_t result = 0;
    if (sock->iFd != NETC_FD_CLOSED) {
        result = VOS_CloseSocket(sock->iFd);
    }
    if (sock->iSocks5CtrlFd != NETC_FD_CLOSED) {
        result = VOS_CloseSocket(sock->iSocks5CtrlFd);
    }
    sock->iFd = NETC_FD_CLOSED;
    sock->iSocks5CtrlFd = NETC_FD_CLOSED;
    return result == 0 ? 0 : 1;
}
