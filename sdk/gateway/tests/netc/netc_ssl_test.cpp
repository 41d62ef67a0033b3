// TLS client against `openssl s_server`: the gateway's verification (trusted,
// expired, untrusted, wrong name), receive and send, the issuer name, peers
// that do not speak TLS or stall, and the session settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/netc/netc_tls_session.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"

using namespace netc_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Closes through the library when the pointer goes out of scope, so a test that an ASSERT ends
// early still gives back its connection. The result of the close is ignored.
struct SockDeleter {
    void operator()(NetcSocket *s) const { (void)NETC_Socket_Close(s); }
};
using SockPtr = std::unique_ptr<NetcSocket, SockDeleter>;

// A root, a server certificate for gw.test and 127.0.0.1 and the variants
// that must be refused.
struct Pki {
    // Members are initialised in the order they are declared, and each certificate's initialiser
    // reads the key above it, so a key has to stay ahead of its certificate.
    PkeyPtr root_key = make_ec_key();
    X509Ptr root = make_cert({.cn = "Pelk Test Root", .key = root_key.get(), .ca = true});
    PkeyPtr other_key = make_ec_key();
    X509Ptr other_root = make_cert({.cn = "Other Root", .key = other_key.get(), .ca = true});
    PkeyPtr leaf_key = make_ec_key();

    // Who signs the server certificate: the root a test may trust, a root that the tests never put
    // in the CA file, or the certificate's own key.
    enum class Issuer { kRoot, kOther, kSelf };

    // Every variant holds the same leaf_key, so one key file serves them all. A negative
    // not_after_days moves the start back as well, to keep the period in order: -1 gives a
    // certificate valid from 30 days ago until yesterday, while 30 gives one valid from yesterday
    // for another 30 days.
    X509Ptr leaf(const std::string &san, long not_after_days = 30,
                 Issuer issuer = Issuer::kRoot) const {
        X509 *ca = issuer == Issuer::kRoot ? root.get() : other_root.get();
        EVP_PKEY *ca_key = issuer == Issuer::kRoot ? root_key.get() : other_key.get();
        return make_cert({.cn = "gateway",
                          .key = leaf_key.get(),
                          .issuer = issuer == Issuer::kSelf ? nullptr : ca,
                          .issuer_key = issuer == Issuer::kSelf ? nullptr : ca_key,
                          .san = san,
                          .not_before_days = not_after_days < 0 ? -30 : -1,
                          .not_after_days = not_after_days});
    }
};

// Holds both the host name and the address, so the same certificate passes whether the client
// checks a service name or the address it connected to.
constexpr const char *kGoodSan = "DNS:gw.test,IP:127.0.0.1";

// Gives each test its own state folder, its own keys and certificates, and helpers to start a
// server and connect to it. The client finds its CA file through PELK_HOME, so what a test writes
// into state_ decides whom the client trusts.
class TlsTest : public ::testing::Test {
protected:
    // PELK_HOME has to name the new folder before a test connects. The error state and the
    // algorithm source belong to the whole process, so both are set back here and do not carry
    // over from an earlier test.
    void SetUp() override {
        NETC_Ssl_Openssl_Init();
        ASSERT_EQ(setenv("PELK_HOME", state_.path().c_str(), 1), 0);
        NETC_Error_Init();
        NETC_Set_GmAlgorithmSource(nullptr);
    }
    // A test may have installed a source of its own; it must not reach whatever runs next in the
    // process.
    void TearDown() override { NETC_Set_GmAlgorithmSource(nullptr); }

    // Takes effect only while PELK_HOME names state_. GatewayVerification points the variable at a
    // folder per case and writes the CA file there itself.
    void trust_root() { state_.write(NETC_GATEWAY_CA_FILE, pem_of(pki_.root.get())); }

    // s_server presenting `cert` (with the root as chain when `chain`).
    std::unique_ptr<SServer> server(X509 *cert, std::vector<std::string> extra = {},
                                    bool chain = false) {
        // The file names are fixed, so each call overwrites the files of the one before.
        files_.write("server.pem", pem_of(cert));
        // The server is always given leaf_key, so `cert` must have been made for that key, as
        // those from Pki::leaf are.
        files_.write("server.key", pem_of(pki_.leaf_key.get()));
        std::vector<std::string> args = {"-cert", files_.file("server.pem"), "-key",
                                         files_.file("server.key")};
        if (chain) {
            files_.write("chain.pem", pem_of(pki_.root.get()));
            args.insert(args.end(), {"-cert_chain", files_.file("chain.pem")});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        auto s = std::make_unique<SServer>(args);
        // A fatal assertion cannot be used in a function that returns a value, so a server that
        // did not come up is recorded as a failure and the test goes on.
        EXPECT_TRUE(s->ready());
        return s;
    }

    // A type-3 connection to `address`; `result` receives the connect's result.
    static SockPtr connect_tls(const std::string &address, const std::string &service,
                               uint32_t *result) {
        // The options go in before the connect, which uses them. The socket is returned on failure
        // too, so that the caller can look at the state and error code left in it.
        SockPtr s(NETC_Socket_New(NETC_SOCK_SSL));
        uint32_t one = 1;
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NONBLOCK, &one), 0u);
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_NODELAY, &one), 0u);
        // An empty service name is passed on as well. The certificate is then checked against the
        // address instead, which is what the cases with an empty service rely on.
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_SERVICE_NAME, service.c_str()), 0u);
        *result = NETC_Socket_Connect(s.get());
        return s;
    }

    // A refused connection must leave nothing open: the descriptor has its closed value and the
    // session pointer is null, while the error code stays readable in the structure.
    static void expect_refused(const NetcSocket *s, uint32_t result) {
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(s->uiState, NETC_STATE_CLOSED);
        EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
        EXPECT_EQ(s->iFd, NETC_FD_CLOSED);
        EXPECT_EQ(s->pstTls, nullptr);
    }

    // The client's state and the server's files are kept in separate folders, so nothing written
    // for the server can turn up where the client looks for its CA file.
    TempDir state_;
    TempDir files_;
    Pki pki_;
};

// Every refused certificate is a certificate failure for authentication:
// the reject code is set and the log names the verification result.
TEST_F(TlsTest, GatewayVerification) {
    using Issuer = Pki::Issuer;
    // verify_result selects the branch taken below: X509_V_OK expects a connection, any other
    // value a refusal whose number and text both appear in the log.
    struct Case {
        const char *name;
        bool trust;       // the root is in the state folder's CA file
        std::string san;  // of the server certificate
        long not_after;   // days
        Issuer issuer;
        std::string service;
        bool chain;
        long verify_result;  // X509_V_OK: the handshake succeeds
        const char *verify_text;
    };
    // The chain flag changes which error comes first. With the root sent by the server but not
    // configured, the client can build the chain up to a self-signed certificate it does not
    // trust. With an unknown issuer and no chain sent, it cannot find the issuer at all. The
    // self-signed certificate fails in the same way whether or not the root is configured.
    const std::vector<Case> cases = {
        {"trusted, host name", true, kGoodSan, 30, Issuer::kRoot, "gw.test", false, X509_V_OK, ""},
        {"trusted, address", true, kGoodSan, 30, Issuer::kRoot, "", true, X509_V_OK, ""},
        {"expired", true, kGoodSan, -1, Issuer::kRoot, "gw.test", false,
         X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired"},
        {"untrusted issuer", true, kGoodSan, 30, Issuer::kOther, "gw.test", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate"},
        {"root not configured", false, kGoodSan, 30, Issuer::kRoot, "gw.test", true,
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "self-signed certificate in certificate chain"},
        {"self-signed gateway certificate", true, kGoodSan, 30, Issuer::kSelf, "gw.test", false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
        {"self-signed gateway certificate, address", false, kGoodSan, 30, Issuer::kSelf, "", false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate"},
        {"wrong host name", true, "DNS:other.test", 30, Issuer::kRoot, "gw.test", false,
         X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
        {"wrong address", true, "DNS:gw.test,IP:127.0.0.2", 30, Issuer::kRoot, "", false,
         X509_V_ERR_IP_ADDRESS_MISMATCH, "IP address mismatch"},
        {"wildcard does not cover a deeper name", true, "DNS:*.test", 30, Issuer::kRoot,
         "a.gw.test", false, X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps the CA file of an earlier case away from "root not configured",
        // which would otherwise find the root and connect.
        TempDir state;
        ASSERT_EQ(setenv("PELK_HOME", state.path().c_str(), 1), 0);
        if (c.trust) {
            state.write(NETC_GATEWAY_CA_FILE, pem_of(pki_.root.get()));
        }
        X509Ptr leaf = pki_.leaf(c.san, c.not_after, c.issuer);
        auto srv = server(leaf.get(), {}, c.chain);
        // The reject code outlives a connection. Without a reset, a 1 left by the case before
        // would satisfy the check even if this connect had set nothing.
        NETC_Error_Init();
        LogRecorder log;
        uint32_t result = 0;
        SockPtr s = connect_tls(srv->address(), c.service, &result);
        if (c.verify_result == X509_V_OK) {
            EXPECT_EQ(result, 0u) << log.all();
            EXPECT_EQ(s->uiState, NETC_STATE_CONNECTED);
            EXPECT_EQ(s->iErrCode, NETC_ERR_NONE);
            EXPECT_NE(s->pstTls, nullptr);
            EXPECT_EQ(NETC_Get_CertError(), 0);
            EXPECT_TRUE(log.contains("[SSL Create][Success]"));
        } else {
            // A refusal leaves two log lines: the first verification error with its number and
            // text, then the failure of the connect itself.
            expect_refused(s.get(), result);
            EXPECT_EQ(NETC_Get_CertError(), 1);
            EXPECT_TRUE(
                log.contains("[SSL Create failed][ErrorCode:" + std::to_string(c.verify_result) +
                             "][reason:Verify first error," + c.verify_text + "]"))
                << log.all();
            EXPECT_TRUE(log.contains("[SSL Create failed][reason:connect ssl error connectfd"));
        }
    }
}

// A handshake that fails over the protocol version or the cipher suite ends in the same closed
// state as a refused certificate, but the reject code must stay 0, because no certificate was at
// fault.
TEST_F(TlsTest, ServerSettingsTheClientRefuses) {
    trust_root();
    X509Ptr leaf = pki_.leaf(kGoodSan);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        uint32_t result;
    };
    // The first two rows show that the same certificate is accepted with settings the client
    // supports, so the refusals below come from the version or the suite. For TLS 1.1 the server's
    // security level is lowered, so that the server itself is willing to use that version.
    const std::vector<Case> cases = {
        {"TLS 1.3", {"-tls1_3"}, 0},
        {"TLS 1.2 with ECDHE AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, 0},
        {"TLS 1.2 with a suite the client does not offer",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         1},
        {"TLS 1.1 only", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto srv = server(leaf.get(), c.args);
        LogRecorder log;
        uint32_t result = 0;
        SockPtr s = connect_tls(srv->address(), "gw.test", &result);
        EXPECT_EQ(result, c.result) << log.all();
        if (c.result != 0) {
            expect_refused(s.get(), result);
            EXPECT_EQ(NETC_Get_CertError(), 0);
        }
    }
}

TEST_F(TlsTest, ReceiveReturnsWhatIsDecryptedAndSendWritesEverything) {
    trust_root();
    X509Ptr leaf = pki_.leaf(kGoodSan);
    auto srv = server(leaf.get());
    uint32_t result = 0;
    SockPtr s = connect_tls(srv->address(), "gw.test", &result);
    ASSERT_EQ(result, 0u);

    // s_server sends what it reads from its input (a leading digit keeps it
    // from taking the text for one of its commands).
    const std::string forty = "0123456789012345678901234567890123456789";
    // Sent while the client is not yet reading; the receive below has to wait for it and decrypt
    // it.
    srv->send(forty);
    char buf[100] = {};
    // Asks for 100 bytes and gets 40: a receive returns what has been decrypted and does not wait
    // for the buffer to fill.
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), 40);
    EXPECT_EQ(std::string(buf, 40), forty);

    const std::string request = "1 request line from the client\n";
    EXPECT_EQ(NETC_Socket_Send(s.get(), request.data(), static_cast<uint32_t>(request.size())),
              static_cast<int32_t>(request.size()));
    EXPECT_TRUE(srv->output_has(request));

    // Larger than one record: every byte arrives.
    std::string big(100000, 'x');
    // A record carries at most 16384 bytes of plain text, so 100000 bytes need at least seven
    // records, and one call has to send them all.
    big[0] = '2';
    big.back() = '\n';
    EXPECT_EQ(NETC_Socket_Send(s.get(), big.data(), static_cast<uint32_t>(big.size())),
              static_cast<int32_t>(big.size()));
    // The last 100 bytes are 99 times 'x' and the newline. Nothing sent earlier contains them, so
    // finding them shows that the end of the text arrived.
    EXPECT_TRUE(srv->output_has(big.substr(big.size() - 100)));

    char issuer[256];
    // With the buffer filled by a value other than zero, the string comparison passes only if the
    // call writes the terminator. This server sends no chain, so the last certificate is the
    // gateway's own and its issuer is the root.
    std::memset(issuer, 0x5A, sizeof(issuer));
    NETC_Get_SSL_ServiceCertIssuerName(s->pstTls, issuer, sizeof(issuer));
    EXPECT_STREQ(issuer, "Pelk Test Root");
}

// Sends all of `out` on the session's socket, as the tunnel's writer does
// outside its lock around the session, and empties it.
void send_all(const NetcSocket &s, std::vector<uint8_t> &out) {
    // Counts what the socket has accepted, since one send may take only part of the data. The
    // assertion below returns from this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    size_t at = 0;
    while (at < out.size()) {
        const ssize_t n = ::send(s.iFd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
        }
        // The socket does not block, so a full send buffer gives EAGAIN and the loop waits for
        // room. errno is tested before poll runs, while it still holds the reason for the failed
        // send.
        pollfd p{s.iFd, POLLOUT, 0};
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR) && ::poll(&p, 1, 20000) >= 0)
            << std::strerror(errno);
    }
    out.clear();
}

// A writer that seals records under the session's lock and sends them after
// it, as the tunnel's writer does: the records reach the peer in order, also
// across a key update the peer asks for while sealed records wait to be
// sent (the library answers it ahead of the next records it seals; a read
// that seals anything itself keeps it for the writer, behind the records
// it already holds). Records of the old key sent after the answer, or
// records of the new key without it, would leave the server unable to read
// them.
TEST_F(TlsTest, AWriterThatSendsItsOwnRecordsKeepsThemInOrderAcrossAKeyUpdate) {
    trust_root();
    X509Ptr leaf = pki_.leaf(kGoodSan);
    // Key updates exist only in TLS 1.3, so the server is held to that version.
    auto srv = server(leaf.get(), {"-tls1_3"});
    uint32_t result = 0;
    SockPtr s = connect_tls(srv->address(), "gw.test", &result);
    ASSERT_EQ(result, 0u);
    // The reference is good only while `s` keeps its session; nothing in this test closes the
    // socket before the last use.
    NetcTlsSession &tls = *s->pstTls;
    std::vector<uint8_t> out;
    // Seals `text` and sends it, then whatever the session sealed meanwhile.
    auto write = [&](const std::string &text, bool then_read_key_update) {
        const std::span<const uint8_t> pieces[] = {
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size())};
        // The count returned is that of the plain text. At this point the records exist only in
        // `out`, and nothing has gone to the socket.
        ASSERT_EQ(tls.seal_records(pieces, out), static_cast<int>(text.size()));
        // Reads the peer's key update while records sealed under the old key are still waiting in
        // `out`, which is the moment when the order could go wrong.
        if (then_read_key_update) {
            // s_server takes "K" as the command to update its own key and to ask the client for an
            // update in return.
            srv->send("K\n");
            pollfd p{s->iFd, POLLIN, 0};
            // Waits for the message to arrive, so that the read below handles it now and not
            // during a later write.
            ASSERT_EQ(::poll(&p, 1, 20000), 1);
            char buf[64];
            EXPECT_LE(tls.read(buf, sizeof buf), 0) << "a key update carries no data";
            EXPECT_EQ(tls.error(-1), SSL_ERROR_WANT_READ);
        }
        // What `out` already holds goes first. Only then is the output the session made in the
        // meantime fetched and sent, until there is none left. Fetching it first would put the
        // answer to the key update ahead of records sealed with the old key.
        do {
            ASSERT_NO_FATAL_FAILURE(send_all(*s, out));
        } while (tls.take_output(out));
    };
    // Shows that the plain path works before a key update comes into it.
    ASSERT_NO_FATAL_FAILURE(write("1 alpha\n", false));
    EXPECT_TRUE(srv->output_has("1 alpha\n"));
    ASSERT_NO_FATAL_FAILURE(write("2 beta\n", true));
    // These two are sealed after the update was read. The server can print them only if it was
    // able to follow the change of key, so their text in its output is the proof of the order.
    ASSERT_NO_FATAL_FAILURE(write("3 gamma\n", false));
    ASSERT_NO_FATAL_FAILURE(write("4 delta\n", false));
    EXPECT_TRUE(srv->output_has("2 beta\n"));
    EXPECT_TRUE(srv->output_has("3 gamma\n"));
    EXPECT_TRUE(srv->output_has("4 delta\n"));
}

TEST_F(TlsTest, ReceiveFailsWhenNothingArrivesOrThePeerLeaves) {
    trust_root();
    X509Ptr leaf = pki_.leaf(kGoodSan);
    auto srv = server(leaf.get());
    uint32_t result = 0;
    SockPtr s = connect_tls(srv->address(), "gw.test", &result);
    ASSERT_EQ(result, 0u);
    // Short limits for the receives only: the handshake keeps its own.
    ShortTimeouts fast(200);
    char buf[64];
    // ShortTimeouts sets the TLS read limit to three times its argument, 600 ms for 200. The
    // server stays connected and silent, so the receive has to end by itself with -1.
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(s->uiState, NETC_STATE_SSL_READ_FAILED);
    EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_RECV);

    srv.reset();  // the peer goes away
    // The session had already failed once. A receive after the peer has gone must again return -1
    // and leave the same state.
    EXPECT_EQ(NETC_Socket_Recv(s.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(s->uiState, NETC_STATE_SSL_READ_FAILED);
}

TEST_F(TlsTest, IssuerNameOfTheLastChainCertificate) {
    // Sent with its root, the chain ends in the self-signed root.
    PkeyPtr key = make_ec_key();
    // The common name is UTF-8 outside ASCII, so the issuer text has to be converted to GBK on its
    // way out; the fixture's root would not show that.
    X509Ptr root =
        make_cert({.cn = "\xE7\xBD\x91\xE5\x85\xB3\xE6\xA0\xB9", .key = key.get(), .ca = true});
    X509Ptr leaf = make_cert({.cn = "gateway",
                              .key = pki_.leaf_key.get(),
                              .issuer = root.get(),
                              .issuer_key = key.get(),
                              .san = kGoodSan});
    // This test trusts its own root in place of the fixture's, since the certificate made above is
    // signed by it.
    state_.write(NETC_GATEWAY_CA_FILE, pem_of(root.get()));
    files_.write("server.pem", pem_of(leaf.get()));
    files_.write("server.key", pem_of(pki_.leaf_key.get()));
    files_.write("chain.pem", pem_of(root.get()));
    // Started directly because the server() helper always sends the fixture's root as the chain.
    SServer srv({"-cert", files_.file("server.pem"), "-key", files_.file("server.key"),
                 "-cert_chain", files_.file("chain.pem")});
    ASSERT_TRUE(srv.ready());
    uint32_t result = 0;
    SockPtr s = connect_tls(srv.address(), "gw.test", &result);
    ASSERT_EQ(result, 0u);

    // Recording starts after the connect, so the chain line checked below comes from the name call
    // and not from the handshake.
    LogRecorder log;
    char out[256] = {};
    NETC_Get_SSL_ServiceCertIssuerName(s->pstTls, out, sizeof(out));
    EXPECT_EQ(std::string(out), "\xCD\xF8\xB9\xD8\xB8\xF9");  // GBK
    // Two certificates: the gateway's own and the root sent with it.
    EXPECT_TRUE(log.contains("[Get Certificate chain begin][num is 2]")) << log.all();

    // Too long for the out buffer: cleared.
    char small[6];
    // The name takes six bytes in GBK and a seventh for the terminator, one more than this buffer
    // has. The first five bytes are therefore cleared and the last one keeps the fill.
    std::memset(small, 0x5A, sizeof(small));
    NETC_Get_SSL_ServiceCertIssuerName(s->pstTls, small, sizeof(small));
    EXPECT_EQ(std::string(small, 5), std::string(5, '\0'));
    EXPECT_EQ(small[5], 0x5A);

    // No session: nothing written.
    std::memset(out, 0x5A, sizeof(out));
    // The buffer was filled again just before, because it still held the name from the first call.
    NETC_Get_SSL_ServiceCertIssuerName(nullptr, out, sizeof(out));
    EXPECT_EQ(out[0], 0x5A);
}

TEST_F(TlsTest, PeersThatDoNotCompleteAHandshake) {
    // Set before the connects, so that the stalled case ends at the handshake limit, here 900 ms,
    // and not at the normal one.
    ShortTimeouts fast(300);
    trust_root();
    struct Case {
        const char *name;
        TcpPeer::Serve serve;
        const char *line;
    };
    // Answers in plain text without waiting for a request, then keeps the connection open. The
    // client thus fails over what it read and not over a closed connection.
    auto serve_http = [](int fd) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        serve_silent(fd);
    };
    const std::vector<Case> cases = {
        {"plain-text peer", serve_http, "connect ssl error connectfd"},
        {"peer closes", serve_close, "connect ssl error connectfd"},
        {"peer stalls the handshake", serve_silent,
         "[SSL Create failed][reason:handshake time out]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer(c.serve);
        LogRecorder log;
        uint32_t result = 0;
        SockPtr s = connect_tls(peer.address(), "gw.test", &result);
        expect_refused(s.get(), result);
        // None of these peers presented a certificate, so the reject code must not blame one.
        EXPECT_EQ(NETC_Get_CertError(), 0);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
}

// Each case gets a TCP connection but fails while the session is being prepared. The log line
// tells a client certificate that cannot be set from a context that cannot be created.
TEST_F(TlsTest, FailuresBeforeTheHandshake) {
    trust_root();
    struct Case {
        const char *name;
        uint32_t gm_flag;
        const char *client_cert;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"client certificate that does not exist", 0, "user-cert",
         "[Set certificate In SSL Failed][reason:unknown]"},
        {"GM-TLS client certificate that does not exist", 1, "user-cert",
         "[Set certificate In SSL Failed][reason:unknown]"},
        {"unknown cipher flag", 2, "", "[SSL Create failed][reason:creat ctx err]"},
    };
    // Static, so that the lambda handed over below can read it without a capture; each case
    // changes the value before installing the source.
    static uint32_t flag = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flag = c.gm_flag;
        NETC_Set_GmAlgorithmSource([] { return flag; });
        // The peer accepts and says nothing, so the TCP connect succeeds and the failure can only
        // come from the client's own preparation.
        TcpPeer peer(serve_silent);
        LogRecorder log;
        SockPtr s(NETC_Socket_New(NETC_SOCK_SSL));
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, peer.address().c_str()), 0u);
        ASSERT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_CLIENT_CERT, c.client_cert), 0u);
        EXPECT_EQ(NETC_Socket_Connect(s.get()), 1u);
        EXPECT_EQ(s->iErrCode, NETC_ERR_SSL_CREATE);
        EXPECT_EQ(s->pstTls, nullptr);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(NETC_SSL_Create(nullptr), -1);
    }
}

// The server name extension carries host names, not literal addresses, so an IPv4 or IPv6 address
// must set nothing, and neither must an empty name. No connection is made.
TEST(TlsSettings, ServerNameIndicationOnlyForHostNames) {
    NETC_Ssl_Openssl_Init();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    struct Case {
        const char *name;
        const char *sent;  // null: none
    };
    const std::vector<Case> cases = {
        {"gw.test", "gw.test"}, {"", nullptr},           {"127.0.0.1", nullptr},
        {"::1", nullptr},       {"198.18.0.1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per case, so that the name set by the first one cannot show up in those
        // that expect none.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        NETC_Set_SSL_ServiceName(ssl.get(), c.name);
        // On a client that has not started its handshake this returns the name it is going to
        // send, or null when none was set.
        const char *sent = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        if (c.sent == nullptr) {
            EXPECT_EQ(sent, nullptr);
        } else {
            EXPECT_STREQ(sent, c.sent);
        }
    }
}

// Feeds verification results straight to the error code, without certificates, which covers
// results that a live handshake would be hard put to produce.
TEST(TlsSettings, VerificationResultsThatRejectTheGateway) {
    struct Case {
        long result;
        int32_t code;
    };
    // The last two rows must leave the code at 0: a success, and a lack of memory, which says
    // nothing against the gateway's certificate.
    const std::vector<Case> cases = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 1},
        {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 1},
        {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 1},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, 1},
        {X509_V_ERR_CERT_NOT_YET_VALID, 1},
        {X509_V_ERR_CERT_HAS_EXPIRED, 1},
        {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 1},
        {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 1},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 1},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 1},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 1},
        {X509_V_ERR_CERT_CHAIN_TOO_LONG, 1},
        {X509_V_ERR_CERT_REVOKED, 1},
        {X509_V_ERR_INVALID_CA, 1},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, 1},
        {X509_V_ERR_INVALID_PURPOSE, 1},
        {X509_V_ERR_CERT_UNTRUSTED, 1},
        {X509_V_ERR_CERT_REJECTED, 1},
        {X509_V_ERR_HOSTNAME_MISMATCH, 1},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, 1},
        {X509_V_ERR_UNSPECIFIED, 1},
        {X509_V_OK, 0},
        {X509_V_ERR_OUT_OF_MEM, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        // Reset for each row. Otherwise the 1 from the rows before could be mistaken for one set
        // by the rows that expect 0.
        NETC_Error_Init();
        NETC_Set_SSLErrCode(c.result, 1);
        EXPECT_EQ(NETC_Get_CertError(), c.code);
    }
}

}  // namespace
