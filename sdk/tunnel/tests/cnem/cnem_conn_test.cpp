// How the tunnel's connection ends, on a real TCP connection on loopback
// whose peer has stopped reading, so that what the tunnel wrote waits in the
// kernel to be sent (as it does while a path is cut): a connection being
// replaced (CNEM_Tunnel_DropSsl) leaves nothing more for the peer to read
// than what had reached it, and ends in a reset, so that a stale frame
// never reaches the gateway after the new connection took over; a tunnel
// that ends (CNEM_Tunnel_Close) still delivers all of it, then the end of
// the stream, so that the gateway reads the quit.
#include <fcntl.h>
#include <linux/sockios.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/tunnel/cnem/cnem_conn.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

// The peer's receive buffer: small, so that most of what the client writes
// stays in the client's send queue.
constexpr int kPeerBuffer = 4096;
constexpr size_t kChunk = 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A listener on 127.0.0.1 whose connections read into a small buffer.
int small_listener(sockaddr_in &address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPeerBuffer, sizeof kPeerBuffer);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer reads to the end, and how the stream ended.
struct PeerRead {
    size_t bytes = 0;
    bool reset = false;  // else the orderly end of the stream
};

PeerRead read_to_end(int fd) {
    PeerRead r;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) {
            ADD_FAILURE() << "the stream never ended";
            return r;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            r.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        r.reset = n < 0 && errno == ECONNRESET;
        if (n < 0 && !r.reset) {
            ADD_FAILURE() << "recv: " << std::strerror(errno);
        }
        return r;
    }
}

struct EndCase {
    const char *name;
    void (*end)();
    bool delivered;  // the peer reads all that was written, then the end
};

// The engine is up (its memory and tasks), no tunnel runs: the test opens
// the tunnel's state itself and hands it the connection.
class CnemConnEnd : public CnemTest {};

TEST_F(CnemConnEnd, AReplacedConnectionDeliversNothingMoreAndATunnelsEndDeliversAll) {
    const std::vector<EndCase> cases = {
        {"replaced by a reconnect", &CNEM_Tunnel_DropSsl, false},
        {"the tunnel ends", &CNEM_Tunnel_Close, true},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_in address{};
        const Fd listener(small_listener(address));
        ASSERT_GE(listener.get(), 0) << std::strerror(errno);
        NetcSocket *sock = NETC_Socket_New(NETC_SOCK_TCP);
        ASSERT_NE(sock, nullptr);
        auto conn = std::make_unique<CnemConn>(sock);
        ASSERT_EQ(::connect(sock->iFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << std::strerror(errno);
        const Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(peer.get(), 0) << std::strerror(errno);
        ASSERT_EQ(CNEM_Tunnel_Open(1, 1, CNEM_TRANSMODE_SSL), 0u);
        // The bytes stand for sealed records: the peer reads none of them
        // until the connection is dropped, so the kernel keeps the rest.
        ASSERT_EQ(::fcntl(sock->iFd, F_SETFL, O_NONBLOCK), 0);
        const std::vector<uint8_t> chunk(kChunk, 0x5A);
        size_t written = 0;
        for (;;) {
            const ssize_t n = ::send(sock->iFd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                break;
            }
            written += static_cast<size_t>(n);
        }
        int queued = 0;
        ASSERT_EQ(::ioctl(sock->iFd, SIOCOUTQ, &queued), 0);
        ASSERT_GT(queued, 0) << "nothing waits in the send queue";
        int arrived = 0;
        ASSERT_EQ(::ioctl(peer.get(), FIONREAD, &arrived), 0);
        CNEM_Tunnel_AttachSsl(std::move(conn), 0);
        c.end();
        if (c.end == &CNEM_Tunnel_DropSsl) {
            CNEM_Tunnel_Close();
        }
        const PeerRead got = read_to_end(peer.get());
        if (c.delivered) {
            EXPECT_EQ(got.bytes, written);
            EXPECT_FALSE(got.reset) << "the stream ends in order";
        } else {
            // What had reached the peer's buffer, and what was in flight
            // (at most a buffer more); the send queue is gone.
            EXPECT_LE(got.bytes, static_cast<size_t>(arrived) + kPeerBuffer)
                << "written " << written << ", of which " << queued << " queued";
            EXPECT_LT(got.bytes, written);
            EXPECT_TRUE(got.reset) << "the connection ends in a reset";
        }
    }
}

}  // namespace
}  // namespace cnem_test
