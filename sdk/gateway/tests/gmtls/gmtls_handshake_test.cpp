// Whole handshakes between this client and this server in memory: the bytes
// the client puts on the wire, certificate checks on and off, edits of the
// server's messages, and data both ways.
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <functional>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_messages.h"
#include "sdk/gateway/tests/gmtls/test_pair.h"
#include "sdk/gateway/tests/gmtls/test_util.h"

namespace pelk::gmtls {
namespace {

using test::Pair;
using test::Pki;

const Pki &shared_pki() {
    static const Pki p = test::make_pki();
    return p;
}

std::string issuer_cn(X509 *cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_issuer_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

TEST(GmtlsHandshake, ClientHelloBytes) {
    Connection c(test::client_context(shared_pki()));
    ASSERT_EQ(c.handshake(), Progress::kNeedInput);
    auto out = c.output();
    ASSERT_EQ(out.size(), 5u + 4u + 2u + 32u + 1u + 2u + 4u + 2u);
    const std::vector<uint8_t> head = {22, 1, 1, 0, 47, 1, 0, 0, 43, 1, 1};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 11), head);
    const std::vector<uint8_t> tail = {0, 0, 4, 0xe0, 0x13, 0x00, 0xff, 1, 0};
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 9, out.end()), tail);
}

TEST(GmtlsHandshake, FullHandshakeAndDataBothWays) {
    const Pki &pki = shared_pki();
    Pair p(test::client_context(pki), test::server_context(test::credentials_of(pki)));
    p.pump();
    ASSERT_TRUE(p.client.established()) << p.client.failure();
    ASSERT_TRUE(p.server.established()) << p.server.failure();
    EXPECT_EQ(p.client.verify_result(), X509_V_OK);
    ASSERT_EQ(p.client.peer_chain().size(), 3u);
    EXPECT_EQ(issuer_cn(p.client.peer_chain().back().get()), "Test GM Root");

    const std::string ping = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(p.client.write({reinterpret_cast<const uint8_t *>(ping.data()), ping.size()}));
    p.transfer();
    std::vector<uint8_t> buf(100);
    size_t n = 0;
    ASSERT_EQ(p.server.read(buf, n), Progress::kDone);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(n)), ping);

    // More than one record back: 40000 bytes come as three records.
    std::vector<uint8_t> big(40000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    ASSERT_TRUE(p.server.write(big));
    p.transfer();
    std::vector<uint8_t> got;
    ASSERT_EQ(p.client.read(buf, n), Progress::kDone);
    ASSERT_EQ(n, buf.size());
    // The rest of the first record waits decrypted.
    EXPECT_EQ(p.client.pending(), kMaxPlaintext - buf.size());
    got.insert(got.end(), buf.begin(), buf.end());
    std::vector<uint8_t> large(20000);
    while (got.size() < big.size()) {
        ASSERT_EQ(p.client.read(large, n), Progress::kDone);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), large.begin(), large.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(p.client.read(large, n), Progress::kNeedInput);
    EXPECT_EQ(p.client.pending(), 0u);
}

TEST(GmtlsHandshake, TraceNamesEachStateChange) {
    const Pki &pki = shared_pki();
    struct Case {
        const char *name;
        std::string host;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"trusted",
         "gw.test",
         {"start -> wait-server-hello", "wait-server-hello -> wait-certificate",
          "wait-certificate -> wait-key-exchange", "wait-key-exchange -> wait-cert-request-or-done",
          "wait-cert-request-or-done -> wait-change-cipher", "wait-change-cipher -> wait-finished",
          "wait-finished -> connected"}},
        {"wrong name",
         "other.test",
         {"start -> wait-server-hello", "wait-server-hello -> wait-certificate",
          "wait-certificate -> failed (certificate verification failed)"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        Config cfg;
        cfg.ca_pem = test::to_pem(pki.ca.get());
        cfg.host_name = c.host;
        cfg.trace = [&lines](const std::string &line) { lines.push_back(line); };
        std::string error;
        auto ctx = Context::create(cfg, error);
        ASSERT_TRUE(ctx) << error;
        Pair p(ctx, test::server_context(test::credentials_of(pki)));
        p.pump();
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

// The set-up a gateway and a client use: PEM files in a folder.
TEST(GmtlsHandshake, CredentialsAndAnchorsFromFiles) {
    const Pki &pki = shared_pki();
    test::TempDir dir;
    dir.write("ca.pem", test::to_pem(pki.ca.get()));
    dir.write("sign.pem", test::to_pem(pki.sign.get()));
    dir.write("sign.key", test::to_pem(pki.sign_key.get()));
    dir.write("enc.pem", test::to_pem(pki.enc.get()));
    dir.write("enc.key", test::to_pem(pki.enc_key.get()));

    auto cred = std::make_shared<Credentials>();
    std::string error;
    ASSERT_TRUE(load_credentials(dir.path("sign.pem"), dir.path("sign.key"), dir.path("enc.pem"),
                                 dir.path("enc.key"), dir.path("ca.pem"), *cred, error))
        << error;
    Config server_cfg;
    server_cfg.role = Role::kServer;
    server_cfg.credentials = cred;
    auto server_ctx = Context::create(server_cfg, error);
    ASSERT_TRUE(server_ctx) << error;
    Config client_cfg;
    client_cfg.ca_file = dir.path("ca.pem");
    client_cfg.host_name = "gw.test";
    auto client_ctx = Context::create(client_cfg, error);
    ASSERT_TRUE(client_ctx) << error;

    Pair p(client_ctx, server_ctx);
    p.pump();
    EXPECT_TRUE(p.client.established()) << p.client.failure();
    EXPECT_TRUE(p.server.established()) << p.server.failure();
    ASSERT_NE(p.client.last_chain_certificate(), nullptr);
    EXPECT_EQ(issuer_cn(p.client.last_chain_certificate()), "Test GM Root");

    struct Bad {
        const char *name;
        std::string sign_key, enc_key, chain;
    };
    const std::vector<Bad> bad = {
        {"keys swapped", "enc.key", "sign.key", ""},
        {"missing key file", "none.key", "enc.key", ""},
        {"chain file without certificates", "sign.key", "enc.key", "sign.key"},
    };
    for (const auto &b : bad) {
        Credentials c;
        std::string err;
        EXPECT_FALSE(load_credentials(dir.path("sign.pem"), dir.path(b.sign_key),
                                      dir.path("enc.pem"), dir.path(b.enc_key),
                                      b.chain.empty() ? "" : dir.path(b.chain), c, err))
            << b.name;
        EXPECT_FALSE(err.empty()) << b.name;
    }

    Config no_file;
    no_file.ca_file = dir.path("none.pem");
    EXPECT_EQ(Context::create(no_file, error), nullptr);
    Config not_pem;
    not_pem.ca_pem = "not a certificate";
    EXPECT_EQ(Context::create(not_pem, error), nullptr);
    Config bare_server;
    bare_server.role = Role::kServer;
    EXPECT_EQ(Context::create(bare_server, error), nullptr);
}

// Certificate checks: what the client concludes about each server.
TEST(GmtlsHandshake, CertificateChecks) {
    const Pki &good = shared_pki();
    static const Pki other = test::make_pki("gw.test", "Other GM Root");
    PkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509Ptr expired_sign = test::make_cert({.cn = "gw.test sign",
                                            .key = good.sign_key.get(),
                                            .issuer = good.ca.get(),
                                            .issuer_key = good.ca_key.get(),
                                            .key_usage = "digitalSignature",
                                            .san = "DNS:gw.test",
                                            .not_before_days = -30,
                                            .not_after_days = -1});
    X509Ptr sign_without_ds = test::make_cert({.cn = "gw.test sign",
                                               .key = good.sign_key.get(),
                                               .issuer = good.ca.get(),
                                               .issuer_key = good.ca_key.get(),
                                               .key_usage = "keyEncipherment",
                                               .san = "DNS:gw.test"});
    X509Ptr self_signed_sign = test::make_cert({.cn = "gw.test sign",
                                                .key = good.sign_key.get(),
                                                .key_usage = "digitalSignature",
                                                .san = "DNS:gw.test"});
    X509Ptr enc_p256 = test::make_cert({.cn = "gw.test enc",
                                        .key = p256.get(),
                                        .issuer = good.ca.get(),
                                        .issuer_key = good.ca_key.get(),
                                        .key_usage = "keyEncipherment"});
    auto good_cred = test::credentials_of(good);

    struct Case {
        const char *name;
        std::shared_ptr<Credentials> cred;
        bool verify;
        std::string host;
        long verify_result;
        uint8_t client_alert;  // 0: the handshake succeeds
    };
    const std::vector<Case> cases = {
        {"trusted chain", good_cred, true, "gw.test", X509_V_OK, 0},
        {"trusted chain, address", good_cred, true, "127.0.0.1", X509_V_OK, 0},
        {"trusted chain, no name check", good_cred, true, "", X509_V_OK, 0},
        {"other CA", test::credentials_of(other), true, "gw.test",
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kUnknownCa},
        {"other CA, check off", test::credentials_of(other), false, "gw.test", X509_V_OK, 0},
        {"other CA, no CA sent",
         test::credentials_from(other.sign.get(), other.sign_key.get(), other.enc.get(),
                                other.enc_key.get(), nullptr),
         true, "gw.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kUnknownCa},
        {"self-signed signing certificate",
         test::credentials_from(self_signed_sign.get(), good.sign_key.get(), good.enc.get(),
                                good.enc_key.get(), nullptr),
         true, "gw.test", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kUnknownCa},
        {"self-signed signing certificate, check off",
         test::credentials_from(self_signed_sign.get(), good.sign_key.get(), good.enc.get(),
                                good.enc_key.get(), nullptr),
         false, "gw.test", X509_V_OK, 0},
        {"expired signing certificate",
         test::credentials_from(expired_sign.get(), good.sign_key.get(), good.enc.get(),
                                good.enc_key.get(), good.ca.get()),
         true, "gw.test", X509_V_ERR_CERT_HAS_EXPIRED, kCertificateExpired},
        {"expired, check off",
         test::credentials_from(expired_sign.get(), good.sign_key.get(), good.enc.get(),
                                good.enc_key.get(), good.ca.get()),
         false, "gw.test", X509_V_OK, 0},
        {"wrong name", good_cred, true, "other.test", X509_V_ERR_HOSTNAME_MISMATCH,
         kCertificateUnknown},
        {"wrong address", good_cred, true, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH,
         kCertificateUnknown},
        {"encryption certificate from another CA",
         test::credentials_from(good.sign.get(), good.sign_key.get(), other.enc.get(),
                                other.enc_key.get(), good.ca.get()),
         true, "gw.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kUnknownCa},
        {"signing certificate without digitalSignature",
         test::credentials_from(sign_without_ds.get(), good.sign_key.get(), good.enc.get(),
                                good.enc_key.get(), good.ca.get()),
         true, "gw.test", X509_V_ERR_INVALID_PURPOSE, kUnsupportedCertificate},
        {"certificates swapped",
         test::credentials_from(good.enc.get(), good.enc_key.get(), good.sign.get(),
                                good.sign_key.get(), good.ca.get()),
         true, "", X509_V_ERR_INVALID_PURPOSE, kUnsupportedCertificate},
        {"encryption key not SM2, check off",
         test::credentials_from(good.sign.get(), good.sign_key.get(), enc_p256.get(), p256.get(),
                                good.ca.get()),
         false, "gw.test", X509_V_OK, kUnsupportedCertificate},
        {"key exchange signed by another key",
         test::credentials_from(good.sign.get(), good.enc_key.get(), good.enc.get(),
                                good.enc_key.get(), good.ca.get()),
         true, "gw.test", X509_V_OK, kDecryptError},
    };
    for (const auto &c : cases) {
        Pair p(test::client_context(good, c.verify, c.host), test::server_context(c.cred));
        p.pump();
        EXPECT_EQ(p.client.verify_result(), c.verify_result) << c.name;
        if (c.client_alert == 0) {
            EXPECT_TRUE(p.client.established()) << c.name << ": " << p.client.failure();
            EXPECT_TRUE(p.server.established()) << c.name << ": " << p.server.failure();
        } else {
            EXPECT_EQ(p.client.state(), State::kFailed) << c.name;
            EXPECT_EQ(p.client.alert_sent(), c.client_alert) << c.name;
            // The alert reached the server, which failed too.
            EXPECT_EQ(p.server.state(), State::kFailed) << c.name;
            EXPECT_EQ(p.server.alert_received(), c.client_alert) << c.name;
        }
    }
}

// A server whose encryption key does not match its certificate cannot read
// the pre-master secret: it goes on with a random one, so its keys differ
// and the client's protected Finished fails the MAC check.
TEST(GmtlsHandshake, WrongDecryptionKeyFailsAtFinished) {
    const Pki &good = shared_pki();
    PkeyPtr stray = test::make_sm2_key();
    auto cred = test::credentials_from(good.sign.get(), good.sign_key.get(), good.enc.get(),
                                       stray.get(), good.ca.get());
    Pair p(test::client_context(good), test::server_context(cred));
    p.pump();
    EXPECT_EQ(p.server.state(), State::kFailed);
    EXPECT_EQ(p.server.alert_sent(), kBadRecordMac);
    EXPECT_EQ(p.client.state(), State::kFailed);
    EXPECT_EQ(p.client.alert_received(), kBadRecordMac);
}

// Edits of the server's first flight, replayed to the client that asked.
TEST(GmtlsHandshake, ServerFlightEdits) {
    using Messages = std::vector<std::vector<uint8_t>>;
    struct Case {
        const char *name;
        std::function<void(Messages &)> edit;
        State state;  // where the client ends after the flight
        uint8_t alert;
    };
    auto set16 = [](std::vector<uint8_t> &m, size_t at, uint16_t v) {
        m[at] = static_cast<uint8_t>(v >> 8);
        m[at + 1] = static_cast<uint8_t>(v);
    };
    auto reframe = [](std::vector<uint8_t> &m) {
        const size_t len = m.size() - kHandshakeHeaderLen;
        m[1] = static_cast<uint8_t>(len >> 16);
        m[2] = static_cast<uint8_t>(len >> 8);
        m[3] = static_cast<uint8_t>(len);
    };
    // ServerHello: header 4, version 2, random 32, session id 1, suite 2, compression 1.
    const std::vector<Case> cases = {
        {"as sent", [](Messages &) {}, State::kWaitChangeCipherSpec, 0},
        {"hello with extensions",
         [&](Messages &m) {
             const std::vector<uint8_t> ext = {0, 5, 0xff, 0x01, 0, 1, 0};
             m[0].insert(m[0].end(), ext.begin(), ext.end());
             reframe(m[0]);
         },
         State::kWaitChangeCipherSpec, 0},
        {"hello version 3.3", [&](Messages &m) { set16(m[0], 4, 0x0303); }, State::kFailed,
         kProtocolVersion},
        {"other suite", [&](Messages &m) { set16(m[0], 39, 0xe011); }, State::kFailed,
         kIllegalParameter},
        {"compression", [&](Messages &m) { m[0][41] = 1; }, State::kFailed, kIllegalParameter},
        {"hello with a trailing byte",
         [&](Messages &m) {
             m[0].push_back(0);
             reframe(m[0]);
         },
         State::kFailed, kDecodeError},
        {"one certificate only",
         [&](Messages &m) {
             std::vector<std::span<const uint8_t>> ders;
             std::span<const uint8_t> body(m[1].data() + 4, m[1].size() - 4);
             ASSERT_EQ(parse_certificate(body, ders), 0);
             std::vector<std::vector<uint8_t>> one = {{ders[0].begin(), ders[0].end()}};
             m[1] = build_certificate(one);
         },
         State::kFailed, kHandshakeFailure},
        {"hello done with a body",
         [&](Messages &m) {
             m[3].push_back(0);
             reframe(m[3]);
         },
         State::kFailed, kDecodeError},
        {"key exchange left out", [](Messages &m) { m.erase(m.begin() + 2); }, State::kFailed,
         kUnexpectedMessage},
        {"hello twice", [](Messages &m) { m.insert(m.begin() + 1, m[0]); }, State::kFailed,
         kUnexpectedMessage},
    };
    const Pki &pki = shared_pki();
    for (const auto &c : cases) {
        Connection client(test::client_context(pki));
        Connection server(test::server_context(test::credentials_of(pki)));
        ASSERT_EQ(client.handshake(), Progress::kNeedInput);
        server.feed(client.output());
        client.consume_output(client.output().size());
        ASSERT_EQ(server.handshake(), Progress::kNeedInput) << c.name;
        Messages msgs;
        for (const auto &rec : test::split_records(server.output())) {
            for (auto &m : test::split_messages(rec.fragment)) {
                msgs.push_back(std::move(m));
            }
        }
        ASSERT_EQ(msgs.size(), 4u) << c.name;
        c.edit(msgs);
        std::vector<test::Record> recs;
        for (auto &m : msgs) {
            recs.push_back({kHandshake, m});
        }
        client.feed(test::join_records(recs));
        (void)client.handshake();
        EXPECT_EQ(client.state(), c.state) << c.name << ": " << client.failure();
        EXPECT_EQ(client.alert_sent(), c.alert) << c.name;
    }
}

// An unexpected CertificateRequest is answered with an empty Certificate
// before the key exchange.
TEST(GmtlsHandshake, CertificateRequestGetsAnEmptyCertificate) {
    const Pki &pki = shared_pki();
    Connection client(test::client_context(pki));
    Connection server(test::server_context(test::credentials_of(pki)));
    (void)client.handshake();
    server.feed(client.output());
    client.consume_output(client.output().size());
    (void)server.handshake();
    auto recs = test::split_records(server.output());
    ASSERT_EQ(recs.size(), 4u);
    // Certificate types {ecdsa_sign(64)}, no names.
    const std::vector<uint8_t> request = {kCertificateRequest, 0, 0, 4, 1, 64, 0, 0};
    recs.insert(recs.begin() + 3, test::Record{kHandshake, request});
    client.feed(test::join_records(recs));
    (void)client.handshake();
    ASSERT_EQ(client.state(), State::kWaitChangeCipherSpec) << client.failure();
    auto sent = test::split_records(client.output());
    ASSERT_GE(sent.size(), 2u);
    const std::vector<uint8_t> empty_cert = {kCertificate, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(sent[0].type, kHandshake);
    EXPECT_EQ(sent[0].fragment, empty_cert);
    ASSERT_FALSE(sent[1].fragment.empty());
    EXPECT_EQ(sent[1].fragment[0], kClientKeyExchange);
}

// Damage to a record after the handshake ends the connection with
// bad_record_mac, which the peer can read.
TEST(GmtlsHandshake, DamagedApplicationRecords) {
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> edit;
        uint8_t alert;
    };
    const std::vector<Case> cases = {
        {"MAC byte", [](std::vector<uint8_t> &r) { r[r.size() - 20] ^= 1; }, kBadRecordMac},
        {"IV byte", [](std::vector<uint8_t> &r) { r[6] ^= 0x80; }, kBadRecordMac},
        {"last block", [](std::vector<uint8_t> &r) { r.back() ^= 0x55; }, kBadRecordMac},
        {"cut by a block",
         [](std::vector<uint8_t> &r) {
             r.resize(r.size() - 16);
             r[4] = static_cast<uint8_t>(r[4] - 16);
         },
         kBadRecordMac},
        {"record version", [](std::vector<uint8_t> &r) { r[2] = 0; }, kProtocolVersion},
        {"content type", [](std::vector<uint8_t> &r) { r[0] = 24; }, kUnexpectedMessage},
        {"length over 2^14+2048",
         [](std::vector<uint8_t> &r) {
             r[3] = 0x48;
             r[4] = 0x01;
         },
         kRecordOverflow},
    };
    const Pki &pki = shared_pki();
    for (const auto &c : cases) {
        Pair p(test::client_context(pki), test::server_context(test::credentials_of(pki)));
        p.pump();
        ASSERT_TRUE(p.client.established()) << c.name;
        const uint8_t hello[] = "hello";
        ASSERT_TRUE(p.server.write(hello));
        std::vector<uint8_t> rec(p.server.output().begin(), p.server.output().end());
        p.server.consume_output(rec.size());
        c.edit(rec);
        p.client.feed(rec);
        uint8_t buf[16];
        size_t n = 0;
        EXPECT_EQ(p.client.read(buf, n), Progress::kFailed) << c.name;
        EXPECT_EQ(p.client.alert_sent(), c.alert) << c.name;
        p.transfer();
        size_t m = 0;
        EXPECT_EQ(p.server.read(buf, m), Progress::kFailed) << c.name;
        EXPECT_EQ(p.server.alert_received(), c.alert) << c.name;
    }
}

TEST(GmtlsHandshake, CloseNotifyEndsReads) {
    const Pki &pki = shared_pki();
    Pair p(test::client_context(pki), test::server_context(test::credentials_of(pki)));
    p.pump();
    ASSERT_TRUE(p.client.established());
    // The client ends a connection without close_notify.
    EXPECT_FALSE(p.client.send_close_notify());
    EXPECT_TRUE(p.client.output().empty());
    EXPECT_TRUE(p.client.established());
    const uint8_t data[] = "bye";
    ASSERT_TRUE(p.server.write(data));
    ASSERT_TRUE(p.server.send_close_notify());
    p.transfer();
    uint8_t buf[16];
    size_t n = 0;
    ASSERT_EQ(p.client.read(buf, n), Progress::kDone);
    EXPECT_EQ(n, sizeof data);
    EXPECT_EQ(p.client.read(buf, n), Progress::kClosed);
    EXPECT_EQ(p.client.alert_sent(), 0);
    EXPECT_FALSE(p.client.write(data));
}

}  // namespace
}  // namespace pelk::gmtls
