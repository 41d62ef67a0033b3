// GM-TLS behind the same functions, against the project's GM-TLS server on
// loopback: verification, receive, send and the issuer name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "sdk/gateway/gmtls/gmtls_session.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/tests/gmtls/test_pki.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "platform/tests/support/eventually.h"

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new netc_test::EngineEnv);

namespace gm = pelk::gmtls;

// Closes the socket object on each way out of a test, also when an ASSERT returns early.
// unique_ptr does not call it for null.
struct SockDeleter {
    void operator()(NetcSocket *s) const { (void)NETC_Socket_Close(s); }
};
using SockPtr = std::unique_ptr<NetcSocket, SockDeleter>;

// The source handed to NETC_Set_GmAlgorithmSource. With its 1 in place the connect reports
// GMTLS_client_method as its method.
uint32_t gm_flag() {
    return 1;
}

// One GM-TLS server connection on a thread: handshake, send `greeting`,
// then collect what the client sends until it closes.
class GmServer {
public:
    // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
    // The thread starts last, when the socket already listens, so a client may connect as soon as
    // the constructor returns. If a step fails, no thread runs and the port remains 0.
    GmServer(std::shared_ptr<const gm::Context> ctx, std::string greeting)
        : ctx_(std::move(ctx)), greeting_(std::move(greeting)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
            listen(listen_fd_, 4) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
            return;
        }
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag lets the thread leave wait(), the join makes sure it has left,
    // and only then is the listener closed, so the thread never polls a descriptor number that is
    // closed or used again.
    ~GmServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, because the server thread may be appending at the same
    // time.
    std::string received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    bool handshake_done() const { return done_.load(); }

private:
    // Polls in slices of 50 ms, so a stop is noticed soon after the destructor asks for it. A
    // hang-up or error on the descriptor also counts as ready; the caller's next session call then
    // reports it. False means stopped.
    bool wait(int fd, short events) {
        while (!stop_.load()) {
            struct pollfd pfd = {fd, events, 0};
            if (poll(&pfd, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }

    void serve() {
        if (!wait(listen_fd_, POLLIN)) {
            return;
        }
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        // Non-blocking, so that a session call that has to wait returns and the waiting is done in
        // wait(), which sees the stop flag. A blocking read would hold up the destructor's join.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto session = gm::Session::create(ctx_, fd);
        for (;;) {
            int rc = session->handshake();
            if (rc == 1) {
                break;
            }
            // Only the two "want" errors are tried again. A client that refuses the certificate
            // ends the thread here with done_ still false, which GatewayVerification relies on.
            int err = session->last_error();
            if ((err != gm::kErrorWantRead && err != gm::kErrorWantWrite) ||
                !wait(fd, err == gm::kErrorWantWrite ? POLLOUT : POLLIN)) {
                close(fd);
                return;
            }
        }
        done_ = true;
        // The work is in the condition: the greeting is offered again from its start each time the
        // session wanted to write and the descriptor became writable. Success or another error
        // ends the loop.
        while (session->write(greeting_.data(), greeting_.size()) < 0 &&
               session->last_error() == gm::kErrorWantWrite && wait(fd, POLLOUT)) {
        }
        char buf[4096];
        while (!stop_.load()) {
            int n = session->read(buf, sizeof(buf));
            if (n > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                received_.append(buf, static_cast<size_t>(n));
                continue;
            }
            // Want-read means no data yet, so wait for more. Anything else, such as the client's
            // close, ends the collecting.
            if (session->last_error() != gm::kErrorWantRead || !wait(fd, POLLIN)) {
                break;
            }
        }
        close(fd);
    }

    std::shared_ptr<const gm::Context> ctx_;
    std::string greeting_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

class GmTlsTest : public ::testing::Test {
protected:
    // gtest makes a new fixture for each test, so PELK_HOME points to a new folder each time and a
    // root stored by one test is not there for the next.
    void SetUp() override {
        NETC_Ssl_Openssl_Init();
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        NETC_Error_Init();
        NETC_Set_GmAlgorithmSource(gm_flag);
        gm::Config config;
        config.role = gm::Role::kServer;
        config.credentials = gm::test::credentials_of(pki_);
        std::string error;
        server_ctx_ = gm::Context::create(config, error);
        ASSERT_TRUE(server_ctx_) << error;
    }
    // The algorithm source outlives the fixture, so it is taken back here for the tests that
    // follow.
    void TearDown() override { NETC_Set_GmAlgorithmSource(nullptr); }

    // Has to run before connect_gm: a connect without the stored root fails verification, as the
    // first case of GatewayVerification shows.
    void trust_root() { state_.write(NETC_GATEWAY_CA_FILE, gm::test::to_pem(pki_.ca.get())); }

    // The result goes out through a pointer because the socket is wanted after a failed connect
    // too: the tests then read its state, error code and descriptor.
    static SockPtr connect_gm(const std::string &address, const std::string &service,
                              uint32_t *result) {
        SockPtr s(NETC_Socket_New(NETC_SOCK_SSL));
        uint32_t one = 1;
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_SERVICE_NAME, service.c_str()), 0u);
        *result = NETC_Socket_Connect(s.get());
        return s;
    }

    netc_test::TempDir state_;
    gm::test::Pki pki_ = gm::test::make_pki("gw.test", "GM Test Root");
    std::shared_ptr<const gm::Context> server_ctx_;
};

TEST_F(GmTlsTest, VerifiedSessionReceivesSendsAndNamesTheIssuer) {
    trust_root();
    const std::string greeting = "0123456789012345678901234567890123456789";
    GmServer server(server_ctx_, greeting);
    netc_test::LogRecorder log;
    uint32_t result = 1;
    SockPtr s = connect_gm(server.address(), "gw.test", &result);
    ASSERT_EQ(result, 0u) << log.all();
    EXPECT_EQ(s->uiState, NETC_STATE_CONNECTED);
    EXPECT_TRUE(log.contains("[SSL Create][method is GMTLS_client_method]"));

    char buf[100] = {};
    // The greeting is four times ten digits, 40 bytes, and fits the buffer of 100, so one receive
    // is expected to bring it whole.
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), 40);
    EXPECT_EQ(std::string(buf, 40), greeting);

    std::string request(50000, 'r');
    EXPECT_EQ(NETC_Socket_Send(s.get(), request.data(), static_cast<uint32_t>(request.size())),
              static_cast<int32_t>(request.size()));
    // Send returns before the server thread has collected everything, so wait for 50000 bytes. The
    // comparison after it also catches changed, reordered or surplus bytes.
    EXPECT_TRUE(pelk_test::Eventually([&] { return server.received().size() >= request.size(); },
                                      std::chrono::seconds(30), std::chrono::milliseconds(10)));
    EXPECT_EQ(server.received(), request);

    char issuer[256] = {};
    NETC_Get_SSL_ServiceCertIssuerName(s->pstTls, issuer, sizeof(issuer));
    EXPECT_STREQ(issuer, "GM Test Root");
}

// A refused gateway certificate is a certificate failure for authentication,
// as with standard TLS: the reject code is set and the log names the result.
TEST_F(GmTlsTest, GatewayVerification) {
    gm::X509Ptr self_signed = gm::test::make_cert({.cn = "gw.test sign",
                                                   .key = pki_.sign_key.get(),
                                                   .key_usage = "digitalSignature",
                                                   .san = "DNS:gw.test,IP:127.0.0.1"});
    std::string error;
    gm::Config self_signed_config;
    self_signed_config.role = gm::Role::kServer;
    // Only the signing certificate is replaced; the encryption certificate and key are still those
    // of pki_.
    self_signed_config.credentials = gm::test::credentials_from(
        self_signed.get(), pki_.sign_key.get(), pki_.enc.get(), pki_.enc_key.get(), nullptr);
    auto self_signed_ctx = gm::Context::create(self_signed_config, error);
    ASSERT_TRUE(self_signed_ctx) << error;
    struct Case {
        const char *name;
        bool trust;
        std::string service;
        std::shared_ptr<const gm::Context> server;
        long verify_result;
        const char *verify_text;
    };
    // Number and text must belong together in the log. For the wrong host name OpenSSL's code is
    // 62, so the line reads "[ErrorCode:62][reason:Verify first error,hostname mismatch]".
    const std::vector<Case> cases = {
        {"root not configured", false, "gw.test", server_ctx_, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         "self-signed certificate in certificate chain"},
        {"wrong host name", true, "other.test", server_ctx_, X509_V_ERR_HOSTNAME_MISMATCH,
         "hostname mismatch"},
        {"self-signed gateway certificate", true, "gw.test", self_signed_ctx,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
        {"self-signed gateway certificate, address", false, "", self_signed_ctx,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, since a root stored by a trusting case must not be found by the
        // last one, which trusts nothing.
        netc_test::TempDir state;
        ASSERT_EQ(setenv("PELK_HOME", state.path().c_str(), 1), 0);
        if (c.trust) {
            state.write(NETC_GATEWAY_CA_FILE, gm::test::to_pem(pki_.ca.get()));
        }
        // Made before the client socket and so destroyed after it: the client's end is closed
        // before the server's thread is joined.
        GmServer server(c.server, "x");
        // Clears the reject code that the case before has set, so the 1 checked below comes from
        // this connect.
        NETC_Error_Init();
        netc_test::LogRecorder log;
        uint32_t result = 0;
        SockPtr s = connect_gm(server.address(), c.service, &result);
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
        EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
        EXPECT_EQ(s->iFd, NETC_FD_CLOSED);
        EXPECT_EQ(s->pstTls, nullptr);
        EXPECT_EQ(NETC_Get_CertError(), 1);
        EXPECT_TRUE(
            log.contains("[SSL Create failed][ErrorCode:" + std::to_string(c.verify_result) +
                         "][reason:Verify first error," + c.verify_text + "]"))
            << log.all();
        EXPECT_TRUE(log.contains("[SSL Create failed][reason:connect ssl error connectfd"));
        // The client breaks off when it refuses the certificate, so the server's side must not see
        // a completed handshake.
        EXPECT_FALSE(server.handshake_done());
    }
}

// The peer takes the TCP connection and says nothing, so the connect gets past its TCP part and
// fails in the handshake. That is why the code is NETC_ERR_SSL_CREATE and not NETC_ERR_CONNECT.
TEST_F(GmTlsTest, StalledHandshakeEndsAtTheDeadline) {
    netc_test::ShortTimeouts fast(300);
    trust_root();
    netc_test::TcpPeer peer(netc_test::serve_silent);
    netc_test::LogRecorder log;
    uint32_t result = 0;
    SockPtr s = connect_gm(peer.address(), "gw.test", &result);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
    EXPECT_TRUE(log.contains("[SSL Create failed][reason:handshake time out]")) << log.all();
}

}  // namespace
