// HTTP CONNECT through scripted proxies (every reply the client must tell
// apart) and through tinyproxy, with and without Basic authentication, up to
// TLS with `openssl s_server` behind the proxy.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/proxy/proxy_dispatch.h"
#include "sdk/gateway/proxy/proxy_http.h"
#include "sdk/gateway/tests/proxy/proxy_test_kit.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"

using namespace netc_test;
using namespace proxy_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// The leading "HTTP/1.1 200" also matters to ScriptedProxy, which starts echoing only after a
// reply that begins this way.
constexpr const char *kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
// This reply does not announce a close, yet the table below still expects the credentials to
// arrive in a second request that takes the next scripted reply.
constexpr const char *kChallenge11 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "Content-Length: 0\r\n\r\n";
// Differs from the 1.1 challenge in its version and in having no Content-Length. The version alone
// must lead the client to the "Version is 1.0" log line.
constexpr const char *kChallenge10 =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
// Here the version is 1.1 and the close is announced by a header, so the client has to read
// Proxy-Connection to learn of it.
constexpr const char *kChallengeClosing =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "Proxy-Connection: close\r\n\r\n";
// Offers no Basic scheme, so the client must give up after one request even though a user and
// password are configured.
constexpr const char *kNtlmOnly =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: NTLM\r\n\r\n";
// Base64 of "alice:s3cret".
constexpr const char *kAuthHeader = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";

// A proxy that answers the n-th connection with the n-th scripted reply
// (split at "|" into separate sends) and then echoes, as a tunnel would.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::vector<std::string> replies)
        : replies_(std::move(replies)), peer_([this](int fd) { serve(fd); }) {}

    uint16_t port() const { return peer_.port(); }
    // Returns a copy taken under the lock, because serve() may append while the test is reading.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }

private:
    // Handles one connection: it reads a single header block, records it, and picks the reply by
    // order of arrival. Since only one request is read per call, the number of recorded requests
    // is also the number of connections that were served.
    void serve(int fd) {
        std::string request = read_until(fd, "\r\n\r\n");
        size_t index;
        {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(request);
            // Taken under the same lock as the push, so two connections cannot end up with the
            // same slot. The first request gets index 0.
            index = requests_.size() - 1;
        }
        // A connection beyond the script gets no answer, but its request is already recorded, so
        // an unexpected retry shows up in the connection count.
        if (index >= replies_.size()) {
            return;
        }
        const std::string &reply = replies_[index];
        // Waiting for a marker that the client does not send keeps the connection open, so the
        // client runs into its receive limit instead of seeing a close.
        if (reply == "<silent>") {
            read_until(fd, "<never>");
            return;
        }
        size_t start = 0;
        // Sends each piece that ends at a bar. "HTTP/1.1 2|00 Connection established\r|\n\r|\n"
        // leaves as "HTTP/1.1 2", then "00 Connection established\r", then "\n\r" from this loop,
        // and the final "\n" after it.
        for (size_t bar = reply.find('|'); bar != std::string::npos; bar = reply.find('|', start)) {
            send_text(fd, reply.substr(start, bar - start));
            // Without a pause TCP could merge the pieces into one read, and the client's
            // reassembly of a split reply would not be exercised.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            start = bar + 1;
        }
        // Sends what follows the last bar, or the whole reply if it has none. For the empty reply
        // there is nothing to send, and serve() simply returns.
        send_text(fd, reply.substr(start));
        // The bars have to go before the comparison, since one may fall inside the prefix, as in
        // "HTTP/1.1 2|00".
        std::string whole = reply;
        std::erase(whole, '|');
        // Only the prefix is compared, so "HTTP/1.1 2000 OK" and the overlong 200 header block go
        // on to serve_echo() as well.
        if (whole.rfind("HTTP/1.1 200", 0) == 0) {
            serve_echo(fd);
        }
    }

    std::vector<std::string> replies_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    // Declared last so that it is constructed after, and destroyed before, the replies, lock and
    // request list that its callback uses.
    TcpPeer peer_;
};

class HttpProxyTest : public ::testing::Test {
protected:
    void SetUp() override { NETC_Proxy_Register(); }
    // The registration is not tied to a socket, so it is withdrawn after each test to keep it from
    // reaching tests that expect no proxy.
    void TearDown() override { NETC_Set_ProxyOps(nullptr); }
};

TEST_F(HttpProxyTest, TellsRepliesApart) {
    // One scripted conversation and its outcome. The credentials default to the pair encoded in
    // kAuthHeader, so a row names them only to change them. Designated initializers must follow
    // the order of these fields.
    struct Case {
        const char *name;
        std::vector<std::string> replies;
        std::string user = "alice";
        std::string password = "s3cret";
        uint32_t result;
        int32_t err;
        size_t connections;
        const char *log = "";
    };
    // The connection count shows where the client gave up. A refusal of the credentials needs two
    // connections; a missing password, an unusable scheme or a bad status line must end after one.
    // The overlong credentials come to 255 + 1 + 256 = 512 characters with the colon and must fail
    // before a second request is sent. NETC_ERR_PROXY_AUTH_REJECTED is expected for a 407 or 401
    // to the credentials, while a 502 at that point counts as NETC_ERR_PROXY_NOT_ACCEPTED.
    const std::vector<Case> cases = {
        {.name = "200 at once", .replies = {kOk}, .result = 0, .err = 0, .connections = 1},
        {.name = "200 in pieces",
         .replies = {"HTTP/1.1 2|00 Connection established\r|\n\r|\n"},
         .result = 0,
         .err = 0,
         .connections = 1},
        {.name = "Basic challenge over 1.1, then 200",
         .replies = {kChallenge11, kOk},
         .result = 0,
         .err = 0,
         .connections = 2,
         .log = "[Http proxy basic authenticate succeed ]"},
        {.name = "Basic challenge over 1.0, then 200",
         .replies = {kChallenge10, kOk},
         .result = 0,
         .err = 0,
         .connections = 2,
         .log = "[reason:http version is 1.0 or proxy is closed][Version is 1.0]"},
        {.name = "closing challenge, then 200",
         .replies = {kChallengeClosing, kOk},
         .result = 0,
         .err = 0,
         .connections = 2},
        {.name = "credentials refused",
         .replies = {kChallenge11, kChallenge11},
         .result = 1,
         .err = NETC_ERR_PROXY_AUTH_REJECTED,
         .connections = 2,
         .log = "[reason:username or password not correct]"},
        {.name = "401 to the credentials",
         .replies = {kChallenge11, "HTTP/1.1 401 Unauthorized\r\n\r\n"},
         .result = 1,
         .err = NETC_ERR_PROXY_AUTH_REJECTED,
         .connections = 2},
        {.name = "502 to the credentials",
         .replies = {kChallenge11, "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
         .result = 1,
         .err = NETC_ERR_PROXY_NOT_ACCEPTED,
         .connections = 2},
        {.name = "challenge over 1.1 without password",
         .replies = {kChallenge11},
         .password = "",
         .result = 1,
         .err = NETC_ERR_PROXY_AUTH_NEEDED,
         .connections = 1,
         .log = "[reason:need username and password]"},
        {.name = "challenge over 1.0 without password",
         .replies = {kChallenge10},
         .password = "",
         .result = 1,
         .err = NETC_ERR_PROXY_AUTH_NEEDED,
         .connections = 1},
        {.name = "credentials too long for Basic",
         .replies = {kChallenge11},
         .user = std::string(255, 'u'),
         .password = std::string(256, 'p'),
         .result = 1,
         .err = NETC_ERR_PROXY_REQUEST,
         .connections = 1,
         .log = "[reason:username and password too long]"},
        {.name = "NTLM only",
         .replies = {kNtlmOnly},
         .result = 1,
         .err = NETC_ERR_PROXY_NOT_ACCEPTED,
         .connections = 1},
        {.name = "502",
         .replies = {"HTTP/1.1 502 Bad Gateway\r\n\r\n"},
         .result = 1,
         .err = NETC_ERR_PROXY_NOT_ACCEPTED,
         .connections = 1,
         .log = "[reason:tunnel refused][status:502]"},
        {.name = "four-digit status",
         .replies = {"HTTP/1.1 2000 OK\r\n\r\n"},
         .result = 1,
         .err = NETC_ERR_PROXY_STATUS,
         .connections = 1,
         .log = "[status code illage]"},
        {.name = "no status line",
         .replies = {"garbage\r\n\r\n"},
         .result = 1,
         .err = NETC_ERR_PROXY_STATUS,
         .connections = 1},
        {.name = "closes without reply",
         .replies = {""},
         .result = 1,
         .err = NETC_ERR_RECV,
         .connections = 1},
        {.name = "silent",
         .replies = {"<silent>"},
         .result = 1,
         .err = NETC_ERR_RECV,
         .connections = 1,
         .log = "[Http proxy receive failed][reason:time out]"},
        {.name = "header block longer than the buffer",
         .replies = {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x')},
         .result = 1,
         .err = NETC_ERR_RECV,
         .connections = 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Short limits only where the proxy stays silent: a proxy that
        // answers must never lose to a limit on a busy machine.
        std::optional<ShortTimeouts> limits;
        if (std::find(c.replies.begin(), c.replies.end(), "<silent>") != c.replies.end()) {
            limits.emplace(1000);
        }
        // Created before the connect so that the log lines of the whole negotiation are captured
        // for this case.
        LogRecorder logs;
        ScriptedProxy proxy(c.replies);
        // The scripted proxy never dials the target, so the port and host name here serve to check
        // the CONNECT line.
        auto s = make_socket(NETC_SOCK_TCP, 4443,
                             {.proxy_type = NETC_PROXY_HTTP,
                              .proxy_port = proxy.port(),
                              .user = c.user,
                              .password = c.password},
                             "gw.test");
        ASSERT_TRUE(s);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), c.result);
        EXPECT_EQ(s->iErrCode, c.err);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        // Echoing a text proves that the socket is usable as a tunnel after the handshake, with no
        // reply bytes left over in front of the payload.
        if (c.result == 0) {
            EXPECT_EQ(echo_through(s.get(), "through the tunnel"), "through the tunnel");
        }
        auto requests = proxy.requests();
        s.reset();  // the proxy sees the last close before it is asked
        EXPECT_EQ(requests.size(), c.connections);
        if (!requests.empty()) {
            // Searching backwards from position 0 makes this a "starts with" test.
            EXPECT_EQ(requests[0].rfind("CONNECT gw.test:4443 HTTP/1.1\r\n", 0), 0u);
            // Credentials must not be volunteered: the first request goes out without them even
            // when they are configured.
            EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);
        }
        // The rows that reach a second request all use the default credentials, so one fixed
        // header value fits them all.
        if (requests.size() > 1) {
            EXPECT_NE(requests[1].find(kAuthHeader), std::string::npos) << requests[1];
        }
    }
}

// Reply and payload leave in one send, so they can reach the client in a single read. The client
// must consume exactly up to the blank line; anything it read beyond that would be missing from
// the caller's first receive.
TEST_F(HttpProxyTest, LeavesTunnelBytesAfterTheReply) {
    TcpPeer peer([](int fd) {
        read_until(fd, "\r\n\r\n");
        send_text(fd, std::string(kOk) + "first tunnel bytes");
        // Holds the connection open while the client reads, so the result does not depend on how a
        // close is handled.
        read_until(fd, "<never>");
    });
    auto s = make_socket(NETC_SOCK_TCP, 4443,
                         {.proxy_type = NETC_PROXY_HTTP, .proxy_port = peer.port()});
    ASSERT_EQ(NETC_Socket_Connect(s.get()), 0u);
    char buf[64] = {};
    int32_t n = NETC_Socket_Recv(s.get(), buf, sizeof(buf) - 1);
    // A failed receive returns a negative count, which would turn into a huge length here; it is
    // mapped to an empty string so that the comparison fails plainly.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first tunnel bytes");
}

// With an empty host name the CONNECT line has to fall back to the numeric gateway address, which
// is the loopback address here.
TEST_F(HttpProxyTest, NamesTheGatewayAddressWithoutHostName) {
    ScriptedProxy proxy({kOk});
    auto s = make_socket(NETC_SOCK_TCP, 4443,
                         {.proxy_type = NETC_PROXY_HTTP, .proxy_port = proxy.port()}, "");
    ASSERT_EQ(NETC_Socket_Connect(s.get()), 0u);
    s.reset();
    // Stops the test if there is no request, because the next line indexes the first one.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT 127.0.0.1:4443 HTTP/1.1\r\n", 0), 0u);
}

// A proxy that cannot be reached must be reported as NETC_ERR_CONNECT, apart from the codes used
// when a proxy answers and refuses.
TEST_F(HttpProxyTest, UnreachableProxy) {
    ShortTimeouts limits(1000);
    auto s = make_socket(NETC_SOCK_TCP, 4443,
                         {.proxy_type = NETC_PROXY_HTTP, .proxy_port = refused_port()});
    EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
    EXPECT_EQ(s->iErrCode, NETC_ERR_CONNECT);
}

// Calls the HTTP functions directly with a record set up for SOCKS5. Send and receive report 0
// bytes for a foreign proxy type, connect reports failure, and a missing record gives -1, so
// callers can tell the two situations apart.
TEST(HttpProxyIo, OnlyServesHttpProxies) {
    NetcSocket sock{};
    // Zero initialization would leave descriptor 0, which is a real one, so the record is given an
    // invalid number.
    sock.iFd = -1;
    sock.stProxy.usType = NETC_PROXY_SOCKS5;
    char buf[8];
    EXPECT_EQ(NETC_HTTP_Send(&sock, "x", 1), 0);
    EXPECT_EQ(NETC_HTTP_Recv(&sock, buf, sizeof(buf)), 0);
    EXPECT_EQ(NETC_HTTP_Connect(&sock), 1u);
    EXPECT_EQ(NETC_HTTP_Send(nullptr, "x", 1), -1);
    EXPECT_EQ(NETC_HTTP_Recv(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(NETC_HTTP_Close(&sock), 0u);
}

// TLS to `openssl s_server` through tinyproxy.
class TinyproxyTest : public ::testing::Test {
protected:
    // The order counts: PELK_HOME is set before the calls that follow it, and the certificate
    // files are written before the server that loads them is started.
    void SetUp() override {
        NETC_Ssl_Openssl_Init();
        NETC_Proxy_Register();
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        NETC_Error_Init();
        NETC_Set_GmAlgorithmSource(nullptr);
        // Only the root goes into the gateway CA file. The server presents the leaf, so the
        // handshake depends on the chain from leaf to root being checked.
        state_.write(NETC_GATEWAY_CA_FILE, pem_of(root_.get()));
        files_.write("server.pem", pem_of(leaf_.get()));
        files_.write("server.key", pem_of(leaf_key_.get()));
        server_ = std::make_unique<SServer>(std::vector<std::string>{
            "-cert", files_.file("server.pem"), "-key", files_.file("server.key")});
        // A fatal failure in SetUp() keeps the test body from running, so no case runs against a
        // server that did not start.
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override { NETC_Set_ProxyOps(nullptr); }

    // Writes the configuration and starts tinyproxy in the foreground with "-d", so that the
    // started process is the proxy itself and not a parent that exits. The BasicAuth line is what
    // makes it challenge clients.
    static std::unique_ptr<ProxyProcess> tinyproxy(bool basic_auth) {
        std::string conf =
            "Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
            "LogLevel Info\n";
        if (basic_auth) {
            conf += "BasicAuth alice s3cret\n";
        }
        return std::make_unique<ProxyProcess>("/usr/bin/tinyproxy",
                                              std::vector<std::string>{"-d", "-c", "{conf}"}, conf);
    }

    TempDir state_;
    TempDir files_;
    // Default member initializers run in declaration order, so each key must stand before the
    // certificate that uses it, and the root before the leaf it signs.
    PkeyPtr root_key_ = make_ec_key();
    X509Ptr root_ = make_cert({.cn = "Proxy Test Root", .key = root_key_.get(), .ca = true});
    PkeyPtr leaf_key_ = make_ec_key();
    // The address in the subject alternative name is the loopback address on which the test server
    // is reached.
    X509Ptr leaf_ = make_cert({.cn = "gateway",
                               .key = leaf_key_.get(),
                               .issuer = root_.get(),
                               .issuer_key = root_key_.get(),
                               .san = "IP:127.0.0.1"});
    // Declared after the temporary directories, so it is destroyed before the directory holding
    // its certificate and key.
    std::unique_ptr<SServer> server_;
};

TEST_F(TinyproxyTest, TlsThroughTheProxy) {
    struct Case {
        const char *name;
        bool basic_auth;
        std::string user, password;
        uint32_t result;
        int32_t err;
    };
    // An open proxy sends no challenge, so configured credentials must do no harm there. With
    // BasicAuth on, a wrong password and a missing one have to give different error codes.
    const std::vector<Case> cases = {
        {"open proxy", false, "", "", 0, NETC_ERR_NONE},
        {"open proxy, credentials configured", false, "alice", "s3cret", 0, NETC_ERR_NONE},
        {"Basic, good credentials", true, "alice", "s3cret", 0, NETC_ERR_NONE},
        {"Basic, wrong password", true, "alice", "wrong", 1, NETC_ERR_PROXY_AUTH_REJECTED},
        {"Basic, no credentials", true, "", "", 1, NETC_ERR_PROXY_AUTH_NEEDED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = tinyproxy(c.basic_auth);
        // Skipping leaves the whole test, not just this case, so a machine without a working
        // tinyproxy does not report a failure.
        if (!proxy->failure().empty()) {
            GTEST_SKIP() << "tinyproxy cannot run here: " << proxy->failure();
        }
        // The socket type is SSL, so a single connect call covers both the CONNECT exchange and
        // the TLS handshake with the server behind it.
        auto s = make_socket(NETC_SOCK_SSL, server_->port(),
                             {.proxy_type = NETC_PROXY_HTTP_CONNECT,
                              .proxy_port = proxy->port(),
                              .user = c.user,
                              .password = c.password});
        ASSERT_TRUE(s);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), c.result);
        EXPECT_EQ(s->iErrCode, c.err);
        if (c.result == 0) {
            ASSERT_NE(s->pstTls, nullptr);
            // One server is shared by all cases, so the line carries the case name. The closing
            // newline keeps "open proxy" distinct from "open proxy, credentials configured".
            std::string line = std::string("hello through ") + c.name + "\n";
            EXPECT_EQ(NETC_Socket_Send(s.get(), line.data(), static_cast<uint32_t>(line.size())),
                      static_cast<int32_t>(line.size()));
            // `openssl s_server` prints the decrypted data it receives, so finding the line there
            // shows that it passed through the tunnel and TLS intact.
            EXPECT_TRUE(server_->output_has(line));
        }
    }
}

}  // namespace
