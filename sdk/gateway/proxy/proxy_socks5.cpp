// SOCKS5 negotiation (RFC 1928 section 3 to 6, RFC 1929) on the proxy leg
// of a gateway connection.
#include "sdk/gateway/proxy/proxy_socks5.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/proxy/proxy_io.h"
#include "platform/compat/vos_sock.h"

namespace {

// Version, method count, then the two methods on offer. Both are offered even when no credentials
// are set; if the proxy then picks user name and password, NETC_Socks5_SendAuth fails with
// NETC_ERR_PROXY_AUTH_NEEDED.
constexpr uint8_t kGreeting[SOCKS5_GREETING_SIZE] = {SOCKS5_VERSION, 2, SOCKS5_METHOD_NONE,
                                                     SOCKS5_METHOD_USERPASS};
// Room for any reply of the negotiation.
constexpr uint32_t kReplyBufSize = 256;

// Marking the descriptor closed turns a second call into a no-op. That matters because
// NETC_Socks5_ProcessHello may already have closed it when NETC_Socks5_TCPConnectProxy cleans up.
void close_fd(NetcSocket *sock) {
    if (sock->iFd != NETC_FD_CLOSED) {
        (void)VOS_CloseSocket(sock->iFd);
        sock->iFd = NETC_FD_CLOSED;
    }
}

// One receive limited to `ms`, with the results of NETC_Socks5_TCPRecv.
int32_t recv_once(NetcSocket *sock, void *buffer, uint32_t size, uint32_t ms) {
    (void)VOS_RcvTimeout_Set(sock->iFd, ms == 0 ? 1 : ms);
    ssize_t n = VOS_Recv(sock->iFd, buffer, size, 0);
    // The error is read before the limit is reset, because that call could overwrite it.
    int32_t err = VOS_GetSocketError();
    (void)VOS_RcvTimeout_Set(sock->iFd, 0);
    if (n > 0) {
        return static_cast<int32_t>(n);
    }
    if (n == 0) {
        DDM_LOG(kProxy, kError, "[%lu][Socks5 proxy tcp receive failed][reason:peer has closed]");
        sock->uiState = NETC_STATE_CLOSED;
        return -1;
    }
    DDM_LOG(kProxy, kError, "[%lu][Socks5 proxy tcp receive failed][code:%d]", err);
    // A passed limit and an interrupted receive both give 0 and leave uiState as it was; other
    // errors mark the socket as failed.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        return 0;
    }
    sock->uiState = NETC_STATE_RECV_FAILED;
    return -1;
}

// Reads a reply of known length, and no more, so that the bytes after a
// CONNECT reply stay for the tunnel. Returns what arrived before the length
// was reached, the proxy closed or the receive limit passed.
uint32_t read_reply(NetcSocket *sock, uint8_t *buf, uint32_t want) {
    // One deadline covers the whole reply, however many pieces it comes in. With a limit of 1000
    // ms and a first byte after 400 ms, the next receive gets at most 600 ms.
    proxy_io::Deadline deadline(NETC_Get_Timeouts().recv_ms);
    uint32_t got = 0;
    while (got < want) {
        int left = deadline.remaining_ms();
        if (left == 0) {
            break;
        }
        int32_t n = recv_once(sock, buf + got, want - got, static_cast<uint32_t>(left));
        // A short count is not reported as an error here: the handler of the step rejects a cut
        // reply, and NETC_Socks5_ProcessInput rejects a count of 0.
        if (n <= 0) {
            break;
        }
        got += static_cast<uint32_t>(n);
    }
    return got;
}

uint32_t expected_reply_size(uint16_t step) {
    switch (step) {
        case SOCKS5_STEP_HELLO:
            return SOCKS5_METHOD_REPLY_SIZE;
        case SOCKS5_STEP_AUTH:
            return SOCKS5_AUTH_REPLY_SIZE;
        // Stands for SOCKS5_STEP_CONNECT, as NETC_Socks5_ProcessInput lets no other step through.
        // The size fits a reply that carries an IPv4 address.
        default:
            return SOCKS5_COMMAND_REPLY_SIZE;
    }
}

void log_receive(uint16_t step) {
    switch (step) {
        case SOCKS5_STEP_HELLO:
            DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy receive hello packet][begin]");
            break;
        case SOCKS5_STEP_AUTH:
            DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy receive authencate packet][begin]");
            break;
        default:
            DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy receive connect packet][begin]");
            break;
    }
}

// A failed negotiation that no step gave a code to.
void settle_error(NetcSocket *sock) {
    // A more exact code set by a step, such as NETC_ERR_PROXY_AUTH_NEEDED, is kept. This relies on
    // the caller clearing iErrCode before the negotiation starts.
    if (sock->iErrCode == NETC_ERR_NONE) {
        sock->iErrCode = NETC_ERR_PROXY_NOT_ACCEPTED;
    }
}

}  // namespace

int32_t NETC_Socks5_TCPSend(NetcSocket *sock, const void *data, uint32_t length) {
    if (sock == nullptr || data == nullptr) {
        return -1;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t sent = 0;
    // One send may take only part of the data, so the loop goes on from the first unsent byte: if
    // 3 of 4 bytes are taken, the next call sends 1 byte from offset 3. A length of 0 sends
    // nothing and returns 0.
    while (sent < length) {
        ssize_t n = VOS_Send(sock->iFd, bytes + sent, length - sent, 0);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0) {
            return -1;
        }
        int32_t err = VOS_GetSocketError();
        if (err == EINTR) {
            continue;
        }
        // A full send buffer is no failure as long as the socket is reported writable again
        // (result 0); the same bytes are then tried once more. Otherwise the socket is marked as
        // failed.
        if ((err == EAGAIN || err == EWOULDBLOCK) && NETC_Socket_Judge_Writable(sock->iFd) == 0) {
            continue;
        }
        sock->uiState = NETC_STATE_SEND_FAILED;
        DDM_LOG(kProxy, kError, "[%lu][socks5 proxy tcp send failed][code:%d]", err);
        return -1;
    }
    return static_cast<int32_t>(length);
}

int32_t NETC_Socks5_TCPRecv(NetcSocket *sock, void *buffer, uint32_t size) {
    if (sock == nullptr || buffer == nullptr) {
        return -1;
    }
    // Does a single receive and does not gather a full reply as read_reply does, so fewer than
    // `size` bytes may come back.
    return recv_once(sock, buffer, size, NETC_Get_Timeouts().recv_ms);
}

uint32_t NETC_Socks5_Init(Socks5Negotiation *st, const NetcSocket *sock) {
    if (st == nullptr || sock == nullptr) {
        return 1;
    }
    // Only these four fields are set. The caller chooses uiMode, and for UDP also usLocalPort,
    // before the negotiation runs. The address is copied in network byte order and the port in
    // host byte order.
    st->uiTargetAddr = sock->uiGwAddr;
    st->usTargetPort = sock->usGwPort;
    st->usStep = SOCKS5_STEP_START;
    st->usAddrType = SOCKS5_ATYP_IPV4;
    return 0;
}

uint32_t NETC_Socks5_Connect(NetcSocket *sock) {
    return NETC_Socket_Connect_Timeout(sock);
}

uint32_t NETC_Socks5_SendHello(Socks5Negotiation *st, NetcSocket *sock) {
    DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy send hello packet][begin]");
    if (NETC_Socks5_TCPSend(sock, kGreeting, sizeof(kGreeting)) < 0) {
        return 1;
    }
    // The step moves on only after the whole greeting is out, because NETC_Socks5_ProcessInput
    // derives the expected reply size and the handler from it.
    st->usStep = SOCKS5_STEP_HELLO;
    return 0;
}

// Handles the method reply and sends the next request itself: the command when no authentication
// is wanted, else the credentials. The step that this leaves in `st` tells the loop which reply to
// read next.
uint32_t NETC_Socks5_ProcessHello(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                  uint32_t length) {
    pelk::ByteReader r(data, length);
    uint8_t version = 0;
    uint8_t method = 0;
    // A reply that was cut off before its second byte ends here.
    if (!r.read_u8(version) || !r.read_u8(method)) {
        return 1;
    }
    DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy proccess Hello Packet][begin]");
    if (version != SOCKS5_VERSION) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy proccess Hello failed][reason:version not match]");
        return 1;
    }
    if (method == SOCKS5_METHOD_NONE) {
        DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy proccess Hello Packet][no nedd to authencate]");
        return NETC_Socks5_SendConnect(st, sock);
    }
    if (method == SOCKS5_METHOD_USERPASS) {
        DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy proccess Hello Packet][nedd to authencate]");
        return NETC_Socks5_SendAuth(st, sock);
    }
    DDM_LOG(kProxy, kError,
            "[%lu][Socks5 proxy proccess Hello failed][reason:socks5 proxy method is not "
            "support]");
    // No offered method was accepted, so the connection cannot go on. Callers must expect a closed
    // descriptor after a failure and compare it with NETC_FD_CLOSED before closing it.
    close_fd(sock);
    return 1;
}

uint32_t NETC_Socks5_SendAuth(Socks5Negotiation *st, NetcSocket *sock) {
    if (st == nullptr || sock == nullptr || sock->iFd == NETC_FD_CLOSED) {
        return 1;
    }
    // The lengths are bounded by the field sizes, so a field filled to its end without a
    // terminator is not read past.
    size_t user = strnlen(sock->stProxy.szUser, sizeof(sock->stProxy.szUser));
    size_t pass = strnlen(sock->stProxy.szPassword, sizeof(sock->stProxy.szPassword));
    // This gets a code of its own, so that the caller can tell absent credentials from refused
    // ones.
    if (user == 0 || pass == 0) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy send authencate packet][reason:need to username and "
                "password]");
        sock->iErrCode = NETC_ERR_PROXY_AUTH_NEEDED;
        return 1;
    }
    // Each length travels in one byte (RFC 1929 section 2).
    if (user > SOCKS5_CRED_MAX || pass > SOCKS5_CRED_MAX) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy send authencate packet][reason:username or password "
                "longer than %zu]",
                SOCKS5_CRED_MAX);
        sock->iErrCode = NETC_ERR_PROXY_AUTH_REJECTED;
        return 1;
    }
    // The three extra bytes are the version and the two length bytes. As the block holds the
    // password in clear, it is wiped on every way out of this function.
    proxy_io::Block req(user + pass + 3);
    if (!req.ok()) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy send authencate packet][reason:not enough memory]");
        sock->iErrCode = NETC_ERR_PROXY_AUTH_REJECTED;
        return 1;
    }
    // For a user name of 4 and a password of 6 bytes the request takes 13: version at 0, length 4
    // at 1, name at 2 to 5, length 6 at 6, password at 7 to 12. No terminators are sent.
    uint8_t *p = req.bytes();
    p[0] = SOCKS5_AUTH_VERSION;
    p[1] = static_cast<uint8_t>(user);
    std::memcpy(p + 2, sock->stProxy.szUser, user);
    p[2 + user] = static_cast<uint8_t>(pass);
    std::memcpy(p + 3 + user, sock->stProxy.szPassword, pass);
    if (NETC_Socks5_TCPSend(sock, p, static_cast<uint32_t>(req.size())) < 0) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy send authencate packet][reason:head :ver %08x,user len "
                "is %08x",
                p[0], p[1]);
        sock->iErrCode = NETC_ERR_PROXY_AUTH_REJECTED;
        return 1;
    }
    st->usStep = SOCKS5_STEP_AUTH;
    return 0;
}

uint32_t NETC_Socks5_ProcessAuth(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                 uint32_t length) {
    pelk::ByteReader r(data, length);
    uint8_t version = 0;
    uint8_t status = 0;
    if (!r.read_u8(version) || !r.read_u8(status)) {
        return 1;
    }
    if (version != SOCKS5_AUTH_VERSION) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy Process Authencate Packet failed][reason:SOCKS Version "
                "is not SOCKS_VER]");
        return 1;
    }
    // Only a refusal by the proxy sets the rejected code. A cut reply or a wrong version leaves
    // iErrCode alone, and the entry point then falls back to NETC_ERR_PROXY_NOT_ACCEPTED.
    if (status != 0) {
        sock->iErrCode = NETC_ERR_PROXY_AUTH_REJECTED;
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy Process Authencate Packet failed][reason:Authencate "
                "failed]");
        return 1;
    }
    return NETC_Socks5_SendConnect(st, sock);
}

uint32_t NETC_Socks5_SendConnect(Socks5Negotiation *st, NetcSocket *sock) {
    // Bytes not named here start as zero: the command and port are filled in below, and bytes 4 to
    // 7 hold the address.
    uint8_t req[SOCKS5_COMMAND_SIZE] = {SOCKS5_VERSION, 0, 0, SOCKS5_ATYP_IPV4};
    uint16_t port = 0;
    if (st->uiMode == SOCKS5_MODE_TCP) {
        req[1] = SOCKS5_CMD_CONNECT;
        // The address is already in network byte order and is copied as it stands; swapping it
        // would name another host.
        std::memcpy(req + 4, &st->uiTargetAddr, 4);
        port = st->usTargetPort;
        DDM_LOG(kProxy, kInfo,
                "[%lu][Socks5 proxy send connect packet][TCP MODE:target port is %d]", port);
    } else if (st->uiMode == SOCKS5_MODE_UDP) {
        req[1] = SOCKS5_CMD_UDP_ASSOCIATE;
        port = st->usLocalPort;
        DDM_LOG(kProxy, kInfo,
                "[%lu][Socks5 proxy send connect packet][UDP MODE:udp associate port is %d", port);
    } else {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy send connect packet][reason:not support sockets model]");
        return 1;
    }
    // The port goes out high byte first: 8443 is 0x20FB, so byte 8 is 0x20 and byte 9 is 0xFB.
    req[8] = static_cast<uint8_t>(port >> 8);
    req[9] = static_cast<uint8_t>(port & 0xFF);
    if (NETC_Socks5_TCPSend(sock, req, sizeof(req)) < 0) {
        return 1;
    }
    st->usStep = SOCKS5_STEP_CONNECT;
    return 0;
}

// Checks the command reply and stores the address and port it names in stSocks5Relay. In UDP mode
// that is where datagrams must be sent; success moves the negotiation to its last step.
uint32_t NETC_Socks5_ProcessConnect(Socks5Negotiation *st, NetcSocket *sock, const uint8_t *data,
                                    uint32_t length) {
    if (length < SOCKS5_COMMAND_REPLY_SIZE) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy process connect response packet failed][reason:Receive "
                "data no enough is %d < %u]",
                static_cast<int>(length), static_cast<unsigned>(SOCKS5_COMMAND_REPLY_SIZE));
        return 1;
    }
    pelk::ByteReader r(data, length);
    uint8_t version = 0;
    uint8_t reply = 0;
    uint8_t reserved = 0;
    uint8_t atyp = 0;
    uint32_t addr = 0;  // kept in network byte order
    uint16_t port = 0;
    if (!r.read_u8(version) || !r.read_u8(reply) || !r.read_u8(reserved) || !r.read_u8(atyp) ||
        !r.read_bytes(&addr, sizeof(addr)) || !r.read_u16be(port)) {
        return 1;
    }
    // The relay is filled in before the reply is judged, so it is meaningful only when this
    // function returns 0. The port was read into host byte order and needs htons, while the
    // address was copied raw and does not.
    std::memset(&sock->stSocks5Relay, 0, sizeof(sock->stSocks5Relay));
    sock->stSocks5Relay.sin_family = AF_INET;
    sock->stSocks5Relay.sin_port = htons(port);
    sock->stSocks5Relay.sin_addr.s_addr = addr;
    if (version != SOCKS5_VERSION || reserved != 0) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy process connect response packet failed][reason:SOCKS "
                "version is not SOCKS_VER5");
        return 1;
    }
    if (reply != 0) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy process connect response packet failed][reason:reply "
                "code is %u]",
                static_cast<unsigned>(reply));
        return 1;
    }
    // The address and port above were read at their IPv4 positions, so for another address type
    // they would be wrong.
    if (atyp != SOCKS5_ATYP_IPV4) {
        DDM_LOG(kProxy, kError,
                "[%lu][Socks5 proxy process connect response packet failed][reason:ip "
                "version is not ipv4]");
        return 1;
    }
    st->usStep = SOCKS5_STEP_READY;
    DDM_LOG(kProxy, kInfo, "[%lu][Socks5 proxy is ready for use]");
    return 0;
}

// Runs the whole negotiation on the descriptor in `sock`: connects to the proxy, sends the
// greeting, then reads one reply per turn and passes it to the handler of the current step. The
// handlers send the next request and advance usStep, which drives the loop.
uint32_t NETC_Socks5_ProcessInput(Socks5Negotiation *st, NetcSocket *sock) {
    if (NETC_Socks5_Connect(sock) != 0) {
        return 1;
    }
    if (NETC_Socks5_SendHello(st, sock) != 0) {
        return 1;
    }
    uint8_t buf[kReplyBufSize];
    // Without authentication the steps are HELLO, CONNECT, READY, so two replies are read; with it
    // AUTH comes in between and three are read.
    while (st->usStep != SOCKS5_STEP_READY) {
        uint16_t step = st->usStep;
        // A step with no reply to wait for would match no handler, so it ends the negotiation.
        if (step != SOCKS5_STEP_HELLO && step != SOCKS5_STEP_AUTH && step != SOCKS5_STEP_CONNECT) {
            return 1;
        }
        log_receive(step);
        std::memset(buf, 0, sizeof(buf));
        uint32_t n = read_reply(sock, buf, expected_reply_size(step));
        if (n < 1) {
            return 1;
        }
        uint32_t r = 1;
        if (step == SOCKS5_STEP_HELLO) {
            r = NETC_Socks5_ProcessHello(st, sock, buf, n);
        } else if (step == SOCKS5_STEP_AUTH) {
            r = NETC_Socks5_ProcessAuth(st, sock, buf, n);
        } else {
            r = NETC_Socks5_ProcessConnect(st, sock, buf, n);
        }
        if (r != 0) {
            return 1;
        }
    }
    return 0;
}

uint32_t NETC_Socks5_ConnectProxy(Socks5Negotiation *st, NetcSocket *sock) {
    // Several steps below use both pointers unchecked, so they are checked here for the whole
    // negotiation.
    if (st == nullptr || sock == nullptr) {
        return 1;
    }
    return NETC_Socks5_ProcessInput(st, sock);
}

// Negotiates a tunnel to the gateway over the descriptor already in `sock`. On success that
// descriptor stays open and carries the tunnel; on failure it is closed and iErrCode holds a
// reason.
uint32_t NETC_Socks5_TCPConnectProxy(NetcSocket *sock) {
    if (sock == nullptr) {
        return 1;
    }
    Socks5Negotiation st{};
    (void)NETC_Socks5_Init(&st, sock);
    st.uiMode = SOCKS5_MODE_TCP;
    // Clears any code from an earlier attempt, which settle_error would otherwise take for the
    // result of this one.
    sock->iErrCode = NETC_ERR_NONE;
    if (NETC_Socks5_ConnectProxy(&st, sock) != 0) {
        close_fd(sock);
        settle_error(sock);
        return 1;
    }
    return 0;
}
