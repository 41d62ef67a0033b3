/*
 * Drives the proxy clients' reply readers with fuzzed bytes and checks what they leave behind. The
 * two HTTP entries parse a terminated copy of the input. The SOCKS5 reply entry plays the proxy on
 * one end of a socket pair and hands the input to the negotiation step by step. The datagram entry
 * sends its input over real loopback sockets, which are shared by all runs in the process, so it
 * drains the client's queue before and after each run.
 */
#include "sdk/gateway/fuzz/proxy/proxy_fuzz.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"
#include "sdk/gateway/proxy/proxy_http.h"
#include "sdk/gateway/proxy/proxy_socks5.h"

namespace proxy_fuzz {

namespace {

// strnlen stops at size, so a field without a terminator yields size itself and fails the
// comparison without being read past its end.
bool terminated(const char *text, size_t size) {
    return strnlen(text, size) < size;
}

// The reply as the CONNECT step holds it: at most the buffer, terminated.
std::vector<char> reply_text(const uint8_t *data, size_t size) {
    // Longer input is cut, not refused. The extra byte below keeps a terminator even when all
    // NETC_HTTP_BUF_SIZE bytes are used, and callers pass text.size() - 1 so that it is not
    // counted as reply text.
    const size_t n = size < NETC_HTTP_BUF_SIZE ? size : NETC_HTTP_BUF_SIZE;
    std::vector<char> text(n + 1, '\0');
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) {
        std::memcpy(text.data(), data, n);
    }
    return text;
}

// ---- SOCKS5 negotiation over a socket pair ---------------------------------

class Socks5Peer {
public:
    // Builds a negotiation that has just sent its greeting, so that run() can start with the
    // method reply. The requests it writes go to fds[0] and come out at peer_.
    explicit Socks5Peer(uint32_t mode) {
        int fds[2];
        PELK_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        sock_ = std::make_unique<NetcSocket>();
        // Zeroed before any field is set, since the user name and password below are copied
        // without their terminators.
        std::memset(sock_.get(), 0, sizeof(NetcSocket));
        sock_->iFd = fds[0];
        sock_->iSocks5CtrlFd = NETC_FD_CLOSED;
        sock_->uiGwAddr = inet_addr("198.18.0.7");
        sock_->usGwPort = 443;
        std::memcpy(sock_->stProxy.szUser, "alice", 5);
        std::memcpy(sock_->stProxy.szPassword, "s3cret", 6);
        peer_ = fds[1];
        PELK_FUZZ_CHECK(NETC_Socks5_Init(&st_, sock_.get()) == 0);
        st_.uiMode = mode;
        st_.usLocalPort = 0x1234;
        // Set after NETC_Socks5_Init, by hand, because no greeting is really sent here.
        st_.usStep = SOCKS5_STEP_HELLO;  // the greeting is on its way
    }
    ~Socks5Peer() {
        // A descriptor already marked closed must not be closed again, as its number may belong to
        // another file by then.
        if (sock_->iFd != NETC_FD_CLOSED) {
            close(sock_->iFd);
        }
        close(peer_);
    }
    // The object owns two descriptors, and a copy would close them twice.
    Socks5Peer(const Socks5Peer &) = delete;
    Socks5Peer &operator=(const Socks5Peer &) = delete;

    // Feeds the replies step by step; true when the negotiation is ready.
    bool run(const uint8_t *data, size_t size) {
        // at never exceeds size, so size - at cannot wrap. Each turn takes at least one byte,
        // which bounds the loop by the input's length.
        size_t at = 0;
        while (st_.usStep != SOCKS5_STEP_READY) {
            const uint16_t step = st_.usStep;
            // The step decides the reply's length. Input 5, 0 and ten more bytes gives HELLO two
            // bytes; if that moves the step on to CONNECT, the other ten go there and AUTH is
            // skipped.
            const size_t want = step == SOCKS5_STEP_HELLO  ? SOCKS5_METHOD_REPLY_SIZE
                                : step == SOCKS5_STEP_AUTH ? SOCKS5_AUTH_REPLY_SIZE
                                                           : SOCKS5_COMMAND_REPLY_SIZE;
            const size_t n = size - at < want ? size - at : want;
            // Only an exhausted input stops here; a partial reply is still handed over, with its
            // true length in len.
            if (n == 0) {
                return false;
            }
            // The reply as the reader's zeroed buffer holds it.
            uint8_t buf[256] = {};
            std::memcpy(buf, data + at, n);
            at += n;
            const auto len = static_cast<uint32_t>(n);
            uint32_t r = 1;
            if (step == SOCKS5_STEP_HELLO) {
                r = NETC_Socks5_ProcessHello(&st_, sock_.get(), buf, len);
            } else if (step == SOCKS5_STEP_AUTH) {
                r = NETC_Socks5_ProcessAuth(&st_, sock_.get(), buf, len);
            } else {
                r = NETC_Socks5_ProcessConnect(&st_, sock_.get(), buf, len);
            }
            // Takes the request that the step may have written, so that the socket pair's buffer
            // does not fill up. It runs before the result is looked at, on refusals too.
            drain();
            if (r != 0) {
                return false;
            }
            // A step that succeeds must leave the negotiation waiting for a later reply or ready,
            // never back at HELLO.
            PELK_FUZZ_CHECK(st_.usStep == SOCKS5_STEP_AUTH || st_.usStep == SOCKS5_STEP_CONNECT ||
                            st_.usStep == SOCKS5_STEP_READY);
        }
        return true;
    }

private:
    void drain() {
        char buf[1024];
        // MSG_DONTWAIT makes recv fail once nothing is queued, which ends the loop instead of
        // blocking it.
        while (recv(peer_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }

    std::unique_ptr<NetcSocket> sock_;
    int peer_ = -1;
    Socks5Negotiation st_{};
};

// ---- UDP relay over loopback ------------------------------------------------

int bound_udp(struct sockaddr_in &addr) {
    // The port is left at zero for bind, so the kernel picks a free one and parallel fuzz
    // processes do not collide.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    PELK_FUZZ_CHECK(fd >= 0);
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    PELK_FUZZ_CHECK(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0);
    socklen_t len = sizeof(addr);
    // Reads the chosen port back into addr, which callers need as a destination or as the relay's
    // address.
    PELK_FUZZ_CHECK(getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0);
    return fd;
}

// The client's socket, the relay and a stranger, made once per process.
struct Udp {
    // The addresses must be declared before the descriptors: members are initialised in order, and
    // bound_udp() fills an address while making its socket. The other way round, the empty
    // initialisers would clear the ports again.
    struct sockaddr_in client_addr {};
    struct sockaddr_in relay_addr {};
    struct sockaddr_in other_addr {};
    int client = bound_udp(client_addr);
    int relay = bound_udp(relay_addr);
    int other = bound_udp(other_addr);
};

const Udp &udp() {
    static const Udp u;
    return u;
}

constexpr uint8_t kEndDatagram[] = {0,   0,   0,  SOCKS5_ATYP_IPV4, 198, 18, 0, 7, 0x01, 0xBB,
                                    'e', 'n', 'd'};

// The sending socket fixes the source address the client sees, which is how a run poses as the
// relay or as a stranger.
void send_to_client(int from, const uint8_t *data, size_t size) {
    const Udp &u = udp();
    PELK_FUZZ_CHECK(sendto(from, data, size, 0,
                           reinterpret_cast<const struct sockaddr *>(&u.client_addr),
                           sizeof(u.client_addr)) == static_cast<ssize_t>(size));
}

void drain_client() {
    uint8_t buf[2048];
    while (recv(udp().client, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

int http_status(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    std::vector<char> text = reply_text(data, size);
    NetcHttpProxyReply reply{};
    const uint32_t r =
        NETC_HTTP_Parse_StartLine(text.data(), static_cast<uint32_t>(text.size() - 1), &reply);
    // These checks hold for refused lines too, so r is looked at only at the end.
    PELK_FUZZ_CHECK(terminated(reply.szVersion, sizeof(reply.szVersion)));
    PELK_FUZZ_CHECK(reply.uiStatus <= 999);
    const char *crlf = NETC_HTTP_Find_CRLF(text.data());
    // The search relies on the terminator, and a hit must lie inside the copy.
    PELK_FUZZ_CHECK(crlf == nullptr || (crlf >= text.data() && crlf < text.data() + text.size()));
    return r == 0 ? 1 : 0;
}

int http_header(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    std::vector<char> text = reply_text(data, size);
    NetcHttpProxyReply reply{};
    const uint32_t r =
        NETC_HTTP_Parse_Header(text.data(), static_cast<uint32_t>(text.size() - 1), &reply);
    PELK_FUZZ_CHECK(r == 0);
    PELK_FUZZ_CHECK(terminated(reply.szChallenge, sizeof(reply.szChallenge)));
    // No bits but the two known authentication methods may be set, whatever the header names.
    PELK_FUZZ_CHECK((reply.uiMethods & ~(NETC_HTTP_AUTH_BASIC | NETC_HTTP_AUTH_NTLM)) == 0);
    PELK_FUZZ_CHECK(reply.uiClosing <= 1);
    return 1;
}

int socks5_reply(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    int ready = 1;
    // Both modes read the same bytes from the start, each with a fresh peer, and the second runs
    // even when the first was refused.
    for (uint32_t mode : {SOCKS5_MODE_TCP, SOCKS5_MODE_UDP}) {
        Socks5Peer peer(mode);
        if (!peer.run(data, size)) {
            ready = 0;
        }
    }
    return ready;
}

int socks5_datagram(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    if (size == 0) {
        return 0;
    }
    static const bool short_waits = [] {
        // Only a lost datagram on loopback would make the reader wait.
        NetcTimeouts t = NETC_Get_Timeouts();
        t.recv_ms = 2000;
        NETC_Set_Timeouts(t);
        return true;
    }();
    (void)short_waits;
    const Udp &u = udp();
    // A first byte of 0x81 means a stranger and 0x81 >> 1 = 64 bytes of room; the largest room is
    // 127.
    const bool from_relay = (data[0] & 1) == 0;
    const uint32_t room = data[0] >> 1;
    const uint8_t *datagram = data + 1;
    const size_t length = size - 1;
    // Loopback carries no larger datagram.
    if (length > SOCKS5_UDP_HEADER_SIZE + SOCKS5_UDP_PAYLOAD_MAX) {
        return 0;
    }

    NetcSocket sock;
    std::memset(&sock, 0, sizeof(sock));
    // Borrowed from udp(): nothing here closes it, since later inputs use the same socket.
    sock.iFd = u.client;
    sock.iSocks5CtrlFd = NETC_FD_CLOSED;
    sock.stSocks5Relay = u.relay_addr;

    // A datagram left from an earlier input would be read in place of this one's.
    drain_client();
    send_to_client(from_relay ? u.relay : u.other, datagram, length);
    send_to_client(u.relay, kEndDatagram, sizeof(kEndDatagram));
    // Guard bytes after the room the reader was given.
    std::vector<uint8_t> buf(room + 16, 0xA5);
    const int32_t n = NETC_Socks5_UDPRecv(&sock, buf.data(), room);
    // Checked before n, so a write past the room is caught even when the reader reports an error.
    for (size_t i = room; i < buf.size(); ++i) {
        PELK_FUZZ_CHECK(buf[i] == 0xA5);
    }
    int delivered = 0;
    if (n >= 0) {
        PELK_FUZZ_CHECK(static_cast<uint32_t>(n) <= room);
        // The closing payload may be cut as well: with a room of 2 it arrives as "en", which still
        // matches over n bytes.
        const bool is_end = static_cast<size_t>(n) <= 3 &&
                            std::memcmp(buf.data(), "end", static_cast<size_t>(n)) == 0;
        // What came is either the fuzzed payload (cut to the room) or the
        // closing datagram.
        const size_t got = static_cast<size_t>(n);
        if (from_relay && length >= SOCKS5_UDP_HEADER_SIZE &&
            got <= length - SOCKS5_UDP_HEADER_SIZE &&
            std::memcmp(buf.data(), datagram + SOCKS5_UDP_HEADER_SIZE, got) == 0) {
            delivered = 1;
        } else {
            // A payload from the stranger ends up here and fails, unless it reads like the start
            // of "end".
            PELK_FUZZ_CHECK(is_end);
        }
    }
    // When the fuzzed datagram was delivered, the closing one is still queued.
    drain_client();
    return delivered;
}

}  // namespace proxy_fuzz
