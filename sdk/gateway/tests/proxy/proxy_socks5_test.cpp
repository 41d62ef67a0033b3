// SOCKS5 through scripted proxies, microsocks (CONNECT, with and without
// user name and password) and dante (CONNECT and UDP ASSOCIATE), and the
// datagram path against a relay played by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/proxy/proxy_dispatch.h"
#include "sdk/gateway/proxy/proxy_socks5.h"
#include "sdk/gateway/tests/proxy/proxy_test_kit.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"

using namespace netc_test;
using namespace proxy_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Builds the string byte by byte, so zero bytes count: bytes({5, 0}) has size 2, where a C string
// literal would end at the zero. Taking ints lets values such as 0xFF be written without a cast.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Returns fewer than n bytes when the peer closes, recv fails or 5 s pass without data, so callers
// have to check the size or compare the content. The 5 s apply to each wait, not to the whole
// read.
std::string read_exact(int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        char buf[512];
        // The cap at the bytes still wanted leaves the start of the next message in the socket for
        // the next read.
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (r <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

class Socks5Test : public ::testing::Test {
protected:
    void SetUp() override { NETC_Proxy_Register(); }
    void TearDown() override { NETC_Set_ProxyOps(nullptr); }
};

// A SOCKS5 proxy played by the test: reads the greeting and the request and
// answers with scripted bytes ("|" separates sends).
void send_script(int fd, const std::string &script) {
    size_t start = 0;
    for (size_t bar = script.find('|'); bar != std::string::npos; bar = script.find('|', start)) {
        send_text(fd, script.substr(start, bar - start));
        // The pause keeps the two sends from being joined, so the client's first receive can see a
        // partial reply.
        usleep(30000);
        start = bar + 1;
    }
    // With no bar this is the whole script; an empty script sends nothing.
    send_text(fd, script.substr(start));
}

TEST_F(Socks5Test, ScriptedProxies) {
    struct Case {
        const char *name;
        // Empty means that the proxy reads the greeting and then stays silent.
        std::string method_reply;
        std::string command_reply;  // after the 10-byte request
        uint32_t result;
        int32_t err;
        const char *log;
    };
    const std::string ok = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});
    const std::vector<Case> cases = {
        {"reply split over two segments", bytes({5, 0}), ok.substr(0, 4) + "|" + ok.substr(4), 0,
         NETC_ERR_NONE, "[Socks5 proxy is ready for use]"},
        {"no acceptable method", bytes({5, 0xFF}), "", 1, NETC_ERR_PROXY_NOT_ACCEPTED,
         "[reason:socks5 proxy method is not support]"},
        {"SOCKS4 answer", bytes({4, 0x5A}), "", 1, NETC_ERR_PROXY_NOT_ACCEPTED,
         "[reason:version not match]"},
        {"nine bytes, then close", bytes({5, 0}), ok.substr(0, 9), 1, NETC_ERR_PROXY_NOT_ACCEPTED,
         "[reason:Receive data no enough is 9 < 10]"},
        {"host unreachable", bytes({5, 0}), bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), 1,
         NETC_ERR_PROXY_NOT_ACCEPTED, "[reason:reply code is 4]"},
        {"silent after the greeting", "", "", 1, NETC_ERR_PROXY_NOT_ACCEPTED,
         "[Socks5 proxy tcp receive failed][code:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Short limits only where the proxy stays silent: a proxy that
        // answers must never lose to a limit on a busy machine.
        std::optional<ShortTimeouts> limits;
        if (c.method_reply.empty()) {
            limits.emplace(500);
        }
        LogRecorder logs;
        TcpPeer proxy([&c](int fd) {
            // Version 5 and two methods, 0 (none) and 2 (user name and password). The client
            // offers both even though no case here configures credentials.
            if (read_exact(fd, 4) != bytes({5, 2, 0, 2})) {
                return;
            }
            if (c.method_reply.empty()) {
                // The marker is not sent by the client, so this only holds the connection open.
                // Returning at once would end the handler, and the client would no longer be
                // waiting on a silent peer.
                read_until(fd, "<never>");
                return;
            }
            send_text(fd, c.method_reply);
            // An IPv4 request is 4 bytes of header, 4 of address and 2 of port.
            if (read_exact(fd, 10).size() != 10) {
                return;
            }
            send_script(fd, c.command_reply);
            // The split script counts 11 with its bar and goes on to echo. The nine-byte script
            // falls below the limit, so the handler ends and the client is left with an incomplete
            // reply.
            if (c.command_reply.size() >= 10) {
                serve_echo(fd);
            }
        });
        // Nothing has to listen on port 1080: it only travels inside the request, and the scripted
        // proxy does the echo itself.
        auto s = make_socket(NETC_SOCK_TCP, 1080,
                             {.proxy_type = NETC_PROXY_SOCKS5, .proxy_port = proxy.port()});
        ASSERT_TRUE(s);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), c.result);
        EXPECT_EQ(s->iErrCode, c.err);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        if (c.result == 0) {
            EXPECT_EQ(echo_through(s.get(), "socks tunnel"), "socks tunnel");
        } else {
            // A failed connect has to leave no descriptor behind in the record.
            EXPECT_EQ(s->iFd, NETC_FD_CLOSED);
        }
    }
}

// The user name and password here have to match the ones in the cases of MicrosocksConnect and in
// MicrosocksTls.
std::unique_ptr<ProxyProcess> microsocks(bool auth) {
    std::vector<std::string> args = {"-i", "127.0.0.1", "-p", "{port}"};
    if (auth) {
        args.insert(args.end(), {"-u", "alice", "-P", "s3cret"});
    }
    return std::make_unique<ProxyProcess>("/usr/bin/microsocks", args);
}

TEST_F(Socks5Test, MicrosocksConnect) {
    struct Case {
        const char *name;
        bool auth;
        std::string user, password;
        bool refused_target;
        uint32_t result;
        int32_t err;
    };
    // Two authentication failures are told apart: a wrong password is rejected by the proxy, while
    // a record without credentials ends with the error that they are needed. Credentials given to
    // an open proxy must do no harm.
    const std::vector<Case> cases = {
        {"open proxy", false, "", "", false, 0, NETC_ERR_NONE},
        {"open proxy, credentials configured", false, "alice", "s3cret", false, 0, NETC_ERR_NONE},
        {"good credentials", true, "alice", "s3cret", false, 0, NETC_ERR_NONE},
        {"wrong password", true, "alice", "wrong", false, 1, NETC_ERR_PROXY_AUTH_REJECTED},
        {"no credentials", true, "", "", false, 1, NETC_ERR_PROXY_AUTH_NEEDED},
        {"target refuses", false, "", "", true, 1, NETC_ERR_PROXY_NOT_ACCEPTED},
    };
    TcpPeer target(serve_echo);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new process for each case, because authentication is fixed by the command line; the
        // echo target is shared by all of them.
        auto proxy = microsocks(c.auth);
        if (!proxy->failure().empty()) {
            // The skip returns from the whole test, so a machine without the program reports it as
            // skipped, not failed.
            GTEST_SKIP() << "microsocks cannot run here: " << proxy->failure();
        }
        auto s = make_socket(NETC_SOCK_TCP, c.refused_target ? refused_port() : target.port(),
                             {.proxy_type = NETC_PROXY_SOCKS5,
                              .proxy_port = proxy->port(),
                              .user = c.user,
                              .password = c.password});
        ASSERT_TRUE(s);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), c.result);
        EXPECT_EQ(s->iErrCode, c.err);
        if (c.result == 0) {
            EXPECT_EQ(echo_through(s.get(), std::string("echo: ") + c.name),
                      std::string("echo: ") + c.name);
        }
    }
}

// Runs TLS through the tunnel: the proxy only relays, and the certificate the client sees is that
// of the server behind it.
TEST_F(Socks5Test, MicrosocksTls) {
    NETC_Ssl_Openssl_Init();
    TempDir state, files;
    ASSERT_EQ(setenv("PELK_HOME", state.path().c_str(), 1), 0);
    NETC_Error_Init();
    NETC_Set_GmAlgorithmSource(nullptr);
    PkeyPtr root_key = make_ec_key();
    X509Ptr root = make_cert({.cn = "Proxy Test Root", .key = root_key.get(), .ca = true});
    PkeyPtr leaf_key = make_ec_key();
    X509Ptr leaf = make_cert({.cn = "gateway",
                              .key = leaf_key.get(),
                              .issuer = root.get(),
                              .issuer_key = root_key.get(),
                              .san = "IP:127.0.0.1"});
    // The root goes into the folder PELK_HOME points to, before the connect that has to trust it.
    state.write(NETC_GATEWAY_CA_FILE, pem_of(root.get()));
    files.write("server.pem", pem_of(leaf.get()));
    files.write("server.key", pem_of(leaf_key.get()));
    SServer server({"-cert", files.file("server.pem"), "-key", files.file("server.key")});
    ASSERT_TRUE(server.ready());
    auto proxy = microsocks(true);
    if (!proxy->failure().empty()) {
        GTEST_SKIP() << "microsocks cannot run here: " << proxy->failure();
    }
    auto s = make_socket(NETC_SOCK_SSL, server.port(),
                         {.proxy_type = NETC_PROXY_SOCKS5,
                          .proxy_port = proxy->port(),
                          .user = "alice",
                          .password = "s3cret"});
    ASSERT_EQ(NETC_Socket_Connect(s.get()), 0u);
    ASSERT_NE(s->pstTls, nullptr);
    const std::string line = "hello over socks\n";
    EXPECT_EQ(NETC_Socket_Send(s.get(), line.data(), static_cast<uint32_t>(line.size())),
              static_cast<int32_t>(line.size()));
    // Checked on the server's side, which shows that the line arrived there and was decrypted.
    EXPECT_TRUE(server.output_has(line));
}

// Accepts loopback clients without authentication. The rule lists udpreply beside udpassociate
// because dante matches the datagrams that come back separately from the request.
std::unique_ptr<ProxyProcess> dante() {
    const std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = {port}\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate "
        "udpreply }\n";
    return std::make_unique<ProxyProcess>(
        "/usr/sbin/danted", std::vector<std::string>{"-f", "{conf}", "-N", "1"}, conf);
}

TEST_F(Socks5Test, DanteUdpAssociate) {
    auto proxy = dante();
    if (!proxy->failure().empty()) {
        GTEST_SKIP() << "dante cannot run here: " << proxy->failure();
    }
    UdpEcho echo;
    auto s = make_socket(NETC_SOCK_UDP, echo.port(),
                         {.proxy_type = NETC_PROXY_SOCKS5, .proxy_port = proxy->port()});
    ASSERT_TRUE(s);
    // The record was given NETC_PROXY_SOCKS5; for a UDP record the type has already become the
    // datagram variant before the connect.
    EXPECT_EQ(s->stProxy.usType, NETC_PROXY_SOCKS5_UDP);
    ASSERT_EQ(NETC_Socket_Connect(s.get()), 0u);
    // The TCP control connection has to stay open after the handshake, since a SOCKS5 UDP
    // association ends when it closes.
    EXPECT_NE(s->iSocks5CtrlFd, NETC_FD_CLOSED);
    EXPECT_NE(s->stSocks5Relay.sin_port, 0);
    for (const std::string &payload :
         std::vector<std::string>{"first datagram", std::string(100, 'x'), "third"}) {
        SCOPED_TRACE(payload.size());
        // The count returned by a send includes the 10-byte SOCKS5 header: 14 payload bytes give
        // 24, and 100 give 110. The receive below strips the header and counts payload only.
        EXPECT_EQ(NETC_Socket_Send(s.get(), payload.data(), static_cast<uint32_t>(payload.size())),
                  static_cast<int32_t>(payload.size() + 10));
        char buf[2048] = {};
        int32_t n = NETC_Socket_Recv(s.get(), buf, sizeof(buf));
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), payload);
    }
}

TEST_F(Socks5Test, DanteConnect) {
    auto proxy = dante();
    if (!proxy->failure().empty()) {
        GTEST_SKIP() << "dante cannot run here: " << proxy->failure();
    }
    TcpPeer target(serve_echo);
    auto s = make_socket(NETC_SOCK_TCP, target.port(),
                         {.proxy_type = NETC_PROXY_SOCKS5, .proxy_port = proxy->port()});
    ASSERT_EQ(NETC_Socket_Connect(s.get()), 0u);
    EXPECT_EQ(echo_through(s.get(), "through dante"), "through dante");
}

// The proxy picks method 2 while the record has no credentials, so the connect fails at the
// greeting, before any association is requested. The control descriptor must be closed again.
TEST_F(Socks5Test, UdpAssociateRefused) {
    ShortTimeouts limits(500);
    TcpPeer proxy([](int fd) {
        if (read_exact(fd, 4).size() == 4) {
            send_text(fd, bytes({5, 2}));
        }
    });
    auto s = make_socket(NETC_SOCK_UDP, 4500,
                         {.proxy_type = NETC_PROXY_SOCKS5, .proxy_port = proxy.port()});
    EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
    EXPECT_EQ(s->iErrCode, NETC_ERR_PROXY_AUTH_NEEDED);
    EXPECT_EQ(s->iSocks5CtrlFd, NETC_FD_CLOSED);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// port is returned in host order and the caller owns the descriptor.
int udp_socket(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// The datagram path of an association whose relay is a socket of the test.
class Socks5UdpTest : public ::testing::Test {
protected:
    // Puts the record into the state of a finished association without any handshake, so that the
    // datagram functions can be called directly.
    void SetUp() override {
        relay_fd_ = udp_socket(&relay_port_);
        other_fd_ = udp_socket(&other_port_);
        sock_.reset(NETC_Socket_New(NETC_SOCK_UDP));
        ASSERT_TRUE(sock_);
        uint16_t own_port = 0;
        int own = udp_socket(&own_port);
        // The record's own socket is closed before it is replaced, or it would leak. The new one
        // has a known port to send to, and it belongs to the record from here on.
        close(sock_->iFd);
        sock_->iFd = own;
        own_ = to(own_port);
        // The address is in network order, the port in host order. No datagram goes to this
        // address; it only appears in the header and has to agree with kHead.
        sock_->uiGwAddr = inet_addr("198.18.0.7");
        sock_->usGwPort = 4500;
        sock_->stSocks5Relay = to(relay_port_);
    }
    // Only the two peer sockets are closed here; the record closes its own when sock_ is released.
    void TearDown() override {
        close(relay_fd_);
        close(other_fd_);
    }
    static struct sockaddr_in to(uint16_t port) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sin;
    }
    // The descriptor decides the source port the record sees, which is what tells the relay from a
    // stranger.
    void send_from(int fd, const std::string &data) {
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0,
                         reinterpret_cast<const struct sockaddr *>(&own_), sizeof(own_)),
                  static_cast<ssize_t>(data.size()));
    }

    int relay_fd_ = -1, other_fd_ = -1;
    uint16_t relay_port_ = 0, other_port_ = 0;
    struct sockaddr_in own_ = {};
    SockPtr sock_;
};

const std::string kHead = bytes({0, 0, 0, 1, 198, 18, 0, 7, 0x11, 0x94});

TEST_F(Socks5UdpTest, SendsWithTheRequestHeader) {
    std::string payload(100, 'p');
    EXPECT_EQ(NETC_Socks5_UDPSend(sock_.get(), payload.data(), 100), 110);
    char buf[256];
    // One receive has to return header and payload together, as they must travel in a single
    // datagram.
    ssize_t n = recv(relay_fd_, buf, sizeof(buf), 0);
    ASSERT_EQ(n, 110);
    EXPECT_EQ(std::string(buf, 10), kHead);
    EXPECT_EQ(std::string(buf + 10, 100), payload);
    EXPECT_EQ(NETC_Socks5_UDPSend(sock_.get(), nullptr, 1), -1);
    EXPECT_EQ(NETC_Socks5_UDPSend(nullptr, "x", 1), -1);
    // More than a UDP datagram can carry. The string holds only 100 bytes, so the length has to be
    // refused before the data are read.
    EXPECT_EQ(NETC_Socks5_UDPSend(sock_.get(), payload.data(), 70000), -1);
}

// All datagrams are queued before the first receive and are taken in the order they were sent, so
// the results show which ones were passed over.
TEST_F(Socks5UdpTest, SkipsWhatIsNotFromTheRelay) {
    ShortTimeouts limits(2000);
    send_from(relay_fd_, bytes({0, 0, 0, 1, 1, 2, 3}));                 // shorter than the header
    send_from(other_fd_, kHead + "from elsewhere");                     // not the relay
    send_from(relay_fd_, bytes({0, 0, 0, 3, 0, 0, 0, 0, 0, 0}) + "x");  // domain name
    send_from(relay_fd_, bytes({0, 0, 1, 1, 0, 0, 0, 0, 0, 0}) + "y");  // a fragment
    send_from(relay_fd_, kHead);                                        // empty payload
    send_from(relay_fd_, kHead + "the payload");
    char buf[64];
    // The first four are skipped within this one call. The empty payload is a valid datagram and
    // gives 0, which is distinct from the -1 of a failure.
    EXPECT_EQ(NETC_Socks5_UDPRecv(sock_.get(), buf, sizeof(buf)), 0);
    int32_t n = NETC_Socks5_UDPRecv(sock_.get(), buf, sizeof(buf));
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, 11), "the payload");
}

TEST_F(Socks5UdpTest, NeverWritesPastTheBuffer) {
    send_from(relay_fd_, kHead + std::string(3000, 'z'));
    char buf[32];
    std::memset(buf, '#', sizeof(buf));
    // The array has 32 bytes but the call is told 16, so the second half is a guard area. The
    // result is the number of bytes stored, not the 3000 that were sent.
    EXPECT_EQ(NETC_Socks5_UDPRecv(sock_.get(), buf, 16), 16);
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'z'));
    EXPECT_EQ(std::string(buf + 16, 16), std::string(16, '#'));
}

TEST_F(Socks5UdpTest, GivesUpWhenNothingArrives) {
    ShortTimeouts limits(300);
    char buf[64];
    // A datagram from a stranger must not be returned, nor keep the call from ending at the time
    // limit.
    send_from(other_fd_, kHead + "ignored");
    EXPECT_EQ(NETC_Socks5_UDPRecv(sock_.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(NETC_Socks5_UDPRecv(nullptr, buf, sizeof(buf)), -1);
}

TEST(Socks5Close, ClosesBothDescriptors) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetcSocket sock{};
    sock.iFd = fds[0];
    sock.iSocks5CtrlFd = fds[1];
    EXPECT_EQ(NETC_Socks5_Close(&sock), 0u);
    EXPECT_EQ(sock.iFd, NETC_FD_CLOSED);
    EXPECT_EQ(sock.iSocks5CtrlFd, NETC_FD_CLOSED);
    // F_GETFD fails on a closed descriptor, which proves that both were really closed and not just
    // marked. Nothing may open a descriptor in between, as it could get the same number.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    // Closing a record that is already closed succeeds; only the null record is an error.
    EXPECT_EQ(NETC_Socks5_Close(&sock), 0u);
    EXPECT_EQ(NETC_Socks5_Close(nullptr), 1u);
}

}  // namespace
