// Scripted client sessions against the running gateway: configuration,
// DHCP, keepalive and data over TLS, GM-TLS and UDP, every fault, bad input.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/gateway/lib/gateway_server.h"
#include "tools/gateway/tests/client_requests.h"
#include "tools/gateway/tests/tls_client.h"
#include "tools/gateway/tests/tunnel_test_client.h"
#include "platform/tests/support/eventually.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::InFrame;
using test::TunnelClient;
using test::zeros;

constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
const uint32_t kGateway = test::ip("198.18.100.1");
const uint32_t kFirstAddress = test::ip("198.18.100.10");
const Bytes kMac = hex("02 00 5E 10 00 01");

const PemBundle &test_pem() {
    static const PemBundle pem = [] {
        std::string error;
        auto p = make_test_pki("gateway.test", {"127.0.0.1", "127.0.0.3"}, error);
        EXPECT_TRUE(p) << error;
        return p ? *p : PemBundle{};
    }();
    return pem;
}

const GmPemBundle &test_gm_pem() {
    static const GmPemBundle pem = [] {
        std::string error;
        auto p = make_gm_test_pki("gateway.test", {"127.0.0.1", "127.0.0.3"}, error);
        EXPECT_TRUE(p) << error;
        return p ? *p : GmPemBundle{};
    }();
    return pem;
}

TunnelConfig static_tunnel() {
    TunnelConfig t;
    t.dns = {test::ip("198.18.100.53")};
    t.routes = {{test::ip("198.18.200.0"), 0xFFFFFF00}};
    return t;
}

TunnelConfig dhcp_tunnel() {
    TunnelConfig t = static_tunnel();
    t.address_mode = AddressMode::kDhcp;
    t.dhcp.relay = test::ip("198.18.100.2");
    t.dhcp.xid = 0x12345678;
    t.dhcp.lease_s = 4;
    t.dhcp.t1_s = 2;
    t.dhcp.t2_s = 3;
    return t;
}

// The configuration reply of static_tunnel() for an address, laid out by hand.
Bytes static_reply(uint32_t sid, uint32_t address) {
    return cat({hex("FEFCEFBE C192A4D6"), test::be32(sid), hex("0003 00C8"), test::be32(address),
                hex("FFFFFF00 00000002 00000000 00000000 00000001"), zeros(136),
                hex("C6126435 00000000 00000000"), zeros(12), hex("00000001"),
                hex("C612C800 FFFFFF00 00000000")});
}

class TunnelSessionTest : public ::testing::Test {
protected:
    void start(TunnelConfig tunnel = static_tunnel()) {
        folder_ = std::make_unique<pelk_test::TempDir>("pelk-gw-tunnel");
        ASSERT_FALSE(folder_->path().empty());
        dir_ = folder_->path();
        Config c;
        c.listeners.resize(2);
        c.listeners[0].address = "127.0.0.1";
        c.listeners[1].address = "127.0.0.3";
        c.listeners[1].protocol = Protocol::kGmTls;
        for (auto [user, id] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
            AccountConfig a;
            a.user = user;
            a.password = "Secret-1";
            a.user_id = id;
            c.accounts.push_back(a);
        }
        c.io_timeout_ms = io_timeout_ms_;
        c.tunnel = std::move(tunnel);
        c.tunnel.control_path = dir_ + "/control.sock";
        gw_ = std::make_unique<Gateway>(c, test_pem(), test_gm_pem());
        std::string error;
        ASSERT_TRUE(gw_->start(error)) << error;
    }

    void TearDown() override {
        if (HasFailure() && gw_) {
            for (const RequestRecord &r : gw_->log().snapshot()) {
                std::fprintf(stderr, "  log: %s\n", r.line().c_str());
            }
        }
        gw_.reset();
    }

    void login(const std::string &user) {
        test::TlsClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", gw_->port(0), test_pem().ca_cert));
        ASSERT_TRUE(c.send(test::login_get(user, "Secret-1")));
        ASSERT_FALSE(c.read_all().empty());
    }

    std::unique_ptr<TunnelClient> connect(uint32_t sid, bool gm = false) {
        std::unique_ptr<test::Channel> ch;
        if (gm) {
            ch =
                std::make_unique<test::GmChannel>("127.0.0.3", gw_->port(1), test_gm_pem().ca_cert);
        } else {
            ch = std::make_unique<test::TlsChannel>("127.0.0.1", gw_->port(0), test_pem().ca_cert);
        }
        auto c = std::make_unique<TunnelClient>(std::move(ch), sid);
        EXPECT_TRUE(c->ok());
        return c;
    }

    // Access control and the static configuration; the virtual address.
    uint32_t set_up(TunnelClient &c) {
        EXPECT_TRUE(c.send(6, zeros(4)));
        auto acl = c.next();
        EXPECT_TRUE(acl && acl->cmd == 6);
        EXPECT_TRUE(c.send(3));
        auto cfg = c.expect(3);
        EXPECT_TRUE(cfg && cfg->payload.size() >= 188);
        return cfg ? test::get32(cfg->payload, 0) : 0;
    }

    // Key and port; the key.
    Bytes udp_key(TunnelClient &c, uint16_t *port = nullptr) {
        EXPECT_TRUE(c.send(13, hex("00000004")));
        auto key = c.expect(13);
        EXPECT_TRUE(key && key->payload.size() == 20);
        EXPECT_TRUE(c.send(26));
        auto p = c.expect(26);
        EXPECT_TRUE(p && p->payload.size() == 2);
        if (port != nullptr && p) {
            *port = test::get16(p->payload, 0);
        }
        return key ? Bytes(key->payload.begin() + 4, key->payload.end()) : Bytes{};
    }

    // One command on the control socket; its JSON answer.
    nlohmann::json control(const std::string &line) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string path = dir_ + "/control.sock";
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        std::string got;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            std::string out = line + "\n";
            [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), 0);
            while (got.find('\n') == std::string::npos && test::wait_readable(fd, 5000)) {
                char buf[4096];
                ssize_t k = ::recv(fd, buf, sizeof buf, 0);
                if (k <= 0) {
                    break;
                }
                got.append(buf, static_cast<size_t>(k));
            }
        }
        ::close(fd);
        auto j = nlohmann::json::parse(got, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line << " -> " << got;
        return j;
    }

    std::optional<RequestRecord> record(const std::string &kind, const std::string &text = "") {
        return test::wait_record(gw_->log(), [&](const RequestRecord &r) {
            return r.kind == kind && (text.empty() || r.outcome.find(text) != std::string::npos ||
                                      r.reason.find(text) != std::string::npos);
        });
    }

    // A ping through the tunnel and its answer (over TLS frames).
    void ping_over_tls(TunnelClient &c, uint32_t vip, uint16_t seq) {
        Bytes ping = test::icmp_echo(vip, kGateway, 0x77, seq, Bytes(56, 0xA5));
        ASSERT_TRUE(c.send(2, ping));
        auto reply = c.expect(2);
        ASSERT_TRUE(reply) << "no echo reply " << seq;
        Bytes want = test::icmp_echo(kGateway, vip, 0x77, seq, Bytes(56, 0xA5), 0);
        EXPECT_EQ(Bytes(reply->payload.begin() + 12, reply->payload.end()),
                  Bytes(want.begin() + 12, want.end()));
        EXPECT_EQ(reply->payload[20], 0);  // echo reply
        EXPECT_EQ(test::checksum(reply->payload.data(), 20), 0);
    }

    std::unique_ptr<pelk_test::TempDir> folder_;
    std::string dir_;
    std::unique_ptr<Gateway> gw_;
    // How long a client may take nothing of what the gateway sends.
    uint32_t io_timeout_ms_ = 3000;
};

TEST_F(TunnelSessionTest, StaticTunnelOverTlsAndGmTls) {
    start();
    login("alice");
    for (bool gm : {false, true}) {
        SCOPED_TRACE(gm ? "GM-TLS" : "TLS");
        auto c = connect(kAlice, gm);
        ASSERT_TRUE(c->send_raw(hex("FEFCEFBE C192A4D6 000003E9 0006 0004 00000000")));
        auto acl = c->channel().read_record(5000);
        EXPECT_EQ(acl, hex("FEFCEFBE C192A4D6 000003E9 0006 0000"));
        ASSERT_TRUE(c->send_raw(hex("FEFCEFBE C192A4D6 000003E9 0003 0000")));
        // Each reply is one record.
        EXPECT_EQ(c->channel().read_record(5000), static_reply(kAlice, kFirstAddress));
        ASSERT_TRUE(c->send(7));
        EXPECT_EQ(c->channel().read_record(5000), hex("FEFCEFBE C192A4D6 000003E9 0007 0000"));
        ping_over_tls(*c, kFirstAddress, 1);
        ping_over_tls(*c, kFirstAddress, 2);
        auto sessions = gw_->tunnel().sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].packets_from_client, 2u);
        EXPECT_EQ(sessions[0].packets_to_client, 2u);
        ASSERT_TRUE(c->send(4));
        EXPECT_TRUE(c->closed_within(5000));
        ASSERT_TRUE(record("tunnel_end", "released: quit"));
        EXPECT_TRUE(gw_->tunnel().sessions().empty());
        gw_->log().clear();
    }
}

TEST_F(TunnelSessionTest, UdpTunnelWithDetectProbeAndTwoSessionsApart) {
    start();
    login("alice");
    login("bob");
    auto a = connect(kAlice);
    auto b = connect(kBob);
    uint32_t vip_a = set_up(*a);
    uint32_t vip_b = set_up(*b);
    EXPECT_NE(vip_a, vip_b);
    uint16_t port = 0;
    Bytes key_a = udp_key(*a, &port);
    Bytes key_b = udp_key(*b);
    ASSERT_EQ(key_a.size(), 16u);
    EXPECT_NE(key_a, key_b);
    EXPECT_EQ(port, gw_->tunnel().udp_port(0));
    auto key_record = record("tunnel_udp_key");
    ASSERT_TRUE(key_record);
    EXPECT_EQ(key_record->field("key_word"), "3");

    test::UdpClient ua("127.0.0.1", port);
    test::UdpClient ub("127.0.0.1", port);
    const uint32_t gw_addr = test::ip("127.0.0.1");
    ASSERT_TRUE(
        ua.send(test::seal(test::detect_probe(vip_a, gw_addr), key_a, test::iv_for(kAlice, 1))));
    auto answer = ua.recv();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 64u);
    EXPECT_EQ(test::get32(*answer, 12), kAlice);  // the IV starts with the session id
    EXPECT_EQ(test::unseal(*answer, key_a),
              cat({hex("45 80 0024 1234 0000 80 11 0000 7F000001"), test::be32(vip_a),
                   hex("FEFCEFBE C192A4D6 00000000 000F 0000")}));
    ASSERT_TRUE(
        ub.send(test::seal(test::detect_probe(vip_b, gw_addr), key_b, test::iv_for(kBob, 1))));
    ASSERT_TRUE(ub.recv());

    // Data both ways in datagrams, each session under its own key.
    Bytes ping_a = test::icmp_echo(vip_a, kGateway, 1, 1, Bytes(100, 1));
    ASSERT_TRUE(ua.send(test::seal(ping_a, key_a, test::iv_for(kAlice, 2))));
    auto reply = ua.recv();
    ASSERT_TRUE(reply);
    auto plain = test::unseal(*reply, key_a);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), ping_a.size());
    EXPECT_EQ(test::get32(*plain, 16), vip_a);
    EXPECT_EQ((*plain)[20], 0);

    // Large packets: answered in a datagram while one fits the client's
    // 16370-byte receive, else in a frame.
    Bytes big = test::icmp_echo(vip_a, kGateway, 1, 2, Bytes(16000, 0x6B));
    ASSERT_TRUE(ua.send(test::seal(big, key_a, test::iv_for(kAlice, 9))));
    auto big_reply = ua.recv();
    ASSERT_TRUE(big_reply);
    EXPECT_LE(big_reply->size(), 16370u);
    auto big_plain = test::unseal(*big_reply, key_a);
    ASSERT_TRUE(big_plain);
    EXPECT_EQ(big_plain->size(), big.size());
    Bytes largest = test::icmp_echo(vip_a, kGateway, 1, 3, Bytes(16340, 0x6C));
    ASSERT_EQ(largest.size(), 16368u);
    ASSERT_TRUE(ua.send(test::seal(largest, key_a, test::iv_for(kAlice, 10))));
    auto in_frame = a->expect(2);
    ASSERT_TRUE(in_frame);
    EXPECT_EQ(in_frame->payload.size(), largest.size());

    // Alice's session id with Bob's key does not decrypt: dropped and logged.
    ASSERT_TRUE(ua.send(test::seal(ping_a, key_b, test::iv_for(kAlice, 3))));
    EXPECT_TRUE(record("tunnel_udp", "does not decrypt"));
    EXPECT_FALSE(ua.recv(300));

    Bytes ping_b = test::icmp_echo(vip_b, kGateway, 2, 1, Bytes(30, 2));
    ASSERT_TRUE(ub.send(test::seal(ping_b, key_b, test::iv_for(kBob, 2))));
    auto reply_b = ub.recv();
    ASSERT_TRUE(reply_b);
    EXPECT_EQ(test::get32(*test::unseal(*reply_b, key_b), 16), vip_b);

    // After the switch to TLS the answers come as frames.
    ASSERT_TRUE(a->send(16));
    ASSERT_TRUE(record("tunnel_switch_to_tls"));
    ASSERT_TRUE(ua.send(test::seal(ping_a, key_a, test::iv_for(kAlice, 4))));
    auto framed = a->expect(2);
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->payload.size(), ping_a.size());
    EXPECT_FALSE(ua.recv(300));
    for (const TunnelSessionInfo &s : gw_->tunnel().sessions()) {
        EXPECT_TRUE(s.udp);
        EXPECT_EQ(s.tls_only, s.session_id == kAlice);
    }
}

TEST_F(TunnelSessionTest, DhcpInsideTheTunnel) {
    start(dhcp_tunnel());
    login("alice");
    auto c = connect(kAlice);
    ASSERT_TRUE(c->send(6, zeros(4)));
    ASSERT_TRUE(c->expect(6));
    ASSERT_TRUE(c->send(3));
    auto cfg = c->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(Bytes(cfg->payload.begin(), cfg->payload.begin() + 24),
              hex("C6126401 FFFFFF00 00000001 12345678 C6126402 00000001"));

    const uint32_t server = kGateway;
    const uint32_t relay = test::ip("198.18.100.2");
    // Before an address is bound, nothing but DHCP enters.
    ASSERT_TRUE(c->send(2, test::icmp_echo(kFirstAddress, kGateway, 1, 1, {})));
    EXPECT_TRUE(record("tunnel_data", "not the session's address"));

    ASSERT_TRUE(c->send(2, test::dhcp_client_packet(1, 0x12345678, relay, server, kMac)));
    auto offer = c->expect(5);
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->payload.size(), 300u);
    EXPECT_EQ(test::dhcp_option(offer->payload, 53), Bytes{2});
    EXPECT_EQ(test::get32(offer->payload, 16), kFirstAddress);  // yiaddr
    EXPECT_EQ(test::get32(offer->payload, 20), server);         // siaddr
    EXPECT_EQ(test::get32(offer->payload, 4), 0x12345678u);

    auto request = [&] {
        return c->send(
            2, test::dhcp_client_packet(3, 0x12345678, relay, server, kMac, kFirstAddress, server));
    };
    ASSERT_TRUE(request());
    auto ack = c->expect(5);
    ASSERT_TRUE(ack);
    EXPECT_EQ(test::dhcp_option(ack->payload, 53), Bytes{5});
    EXPECT_EQ(test::dhcp_option(ack->payload, 51), hex("00000004"));
    EXPECT_EQ(test::dhcp_option(ack->payload, 58), hex("00000002"));
    EXPECT_EQ(test::dhcp_option(ack->payload, 59), hex("00000003"));
    EXPECT_EQ(test::dhcp_option(ack->payload, 1), hex("FFFFFF00"));
    ping_over_tls(*c, kFirstAddress, 1);

    // Renewal: answered with an ACK that carries the lease again.
    ASSERT_TRUE(request());
    auto renewed = c->expect(5);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(test::dhcp_option(renewed->payload, 53), Bytes{5});
    EXPECT_EQ(test::dhcp_option(renewed->payload, 51), hex("00000004"));
    ASSERT_TRUE(test::wait_record(gw_->log(), [](const RequestRecord &r) {
        return r.kind == "tunnel_dhcp" && r.field("renewal") == "yes";
    }));

    // One renewal refused: NAK, then the address is had again.
    EXPECT_EQ(
        control(R"({"cmd":"fault","fault":{"on":"renewal","action":"refuse","count":1}})")["ok"],
        true);
    ASSERT_TRUE(request());
    auto nak = c->expect(5);
    ASSERT_TRUE(nak);
    EXPECT_EQ(test::dhcp_option(nak->payload, 53), Bytes{6});
    EXPECT_EQ(test::get32(nak->payload, 16), 0u);
    ASSERT_TRUE(c->send(2, test::dhcp_client_packet(1, 0x12345678, relay, server, kMac)));
    ASSERT_TRUE(c->expect(5));
    ASSERT_TRUE(request());
    auto again = c->expect(5);
    ASSERT_TRUE(again);
    EXPECT_EQ(test::dhcp_option(again->payload, 53), Bytes{5});

    // A message of another transaction is dropped and logged.
    ASSERT_TRUE(c->send(2, test::dhcp_client_packet(1, 0x0BADF00D, relay, server, kMac)));
    EXPECT_TRUE(record("tunnel_dhcp", "xid 195948557"));
    // A silent server: the REQUEST gets no answer.
    control(R"({"cmd":"fault","fault":{"on":"dhcp","action":"silent"}})");
    ASSERT_TRUE(request());
    EXPECT_TRUE(c->quiet_for(300));
    EXPECT_TRUE(record("tunnel_dhcp", "silent (fault)"));
}

// Faults that bend one reply, added and removed through the control socket.
TEST_F(TunnelSessionTest, FaultsBendReplies) {
    start();
    login("alice");
    enum class Want { kNothing, kClosed, kFrame, kRecords };
    struct Case {
        const char *name;
        const char *fault;
        uint16_t cmd;
        Bytes payload;
        Want want;
        uint16_t frame_cmd = 0;
        Bytes frame_payload_head;
        std::vector<size_t> records;
    };
    const std::vector<Case> cases = {
        {"keepalive unanswered",
         R"({"on":"keepalive","action":"silent"})",
         7,
         {},
         Want::kNothing,
         0,
         {},
         {}},
        {"acl drops the link",
         R"({"on":"acl","action":"close"})",
         6,
         zeros(4),
         Want::kClosed,
         0,
         {},
         {}},
        {"address refused", R"({"on":"vip","action":"refuse"})", 3, {}, Want::kFrame, 9, {}, {}},
        {"UDP refused",
         R"({"on":"key","action":"refuse"})",
         13,
         hex("00000004"),
         Want::kFrame,
         13,
         hex("00000000"),
         {}},
        {"port unanswered",
         R"({"on":"port","action":"silent"})",
         26,
         {},
         Want::kNothing,
         0,
         {},
         {}},
        {"reply split over records",
         R"({"on":"vip","split":[10,6]})",
         3,
         {},
         Want::kRecords,
         0,
         {},
         {10, 6, 200}},
        {"two frames in one record",
         R"({"on":"keepalive","coalesce":true})",
         7,
         {},
         Want::kRecords,
         0,
         {},
         {32}},
        {"late reply", R"({"on":"keepalive","delay_ms":200})", 7, {}, Want::kFrame, 7, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control(R"({"cmd":"clear_faults"})");
        auto client = connect(kAlice);
        if (c.cmd != 6) {
            ASSERT_TRUE(client->send(6, zeros(4)));
            ASSERT_TRUE(client->expect(6));
        }
        ASSERT_EQ(control(std::string(R"({"cmd":"fault","fault":)") + c.fault + "}")["ok"], true);
        ASSERT_TRUE(client->send(c.cmd, c.payload));
        switch (c.want) {
            case Want::kNothing:
                EXPECT_TRUE(client->quiet_for(300));
                EXPECT_TRUE(record(std::string("tunnel_") + command_name(c.cmd), "silent (fault)"));
                break;
            case Want::kClosed:
                EXPECT_TRUE(client->closed_within(5000));
                break;
            case Want::kFrame: {
                auto f = client->next();
                ASSERT_TRUE(f);
                EXPECT_EQ(f->cmd, c.frame_cmd);
                EXPECT_EQ(Bytes(f->payload.begin(),
                                f->payload.begin() +
                                    static_cast<long>(
                                        std::min(f->payload.size(), c.frame_payload_head.size()))),
                          c.frame_payload_head);
                break;
            }
            case Want::kRecords:
                for (size_t size : c.records) {
                    EXPECT_EQ(client->channel().read_record(5000).size(), size);
                }
                break;
        }
        gw_->log().clear();
    }
}

TEST_F(TunnelSessionTest, FaultsWhenTheTunnelIsUp) {
    TunnelConfig t = static_tunnel();
    t.faults = {
        TunnelFault{TunnelEvent::kUp, TunnelAction::kIpUnavailable, kAlice, 0, {}, false, 1},
        TunnelFault{TunnelEvent::kUp, TunnelAction::kClose, kAlice, 0, {}, false, 1},
        TunnelFault{TunnelEvent::kUp, TunnelAction::kKick, kAlice, 100, {}, false, 1}};
    start(t);
    login("alice");
    // First tunnel: IP unavailable after the configuration reply.
    auto c = connect(kAlice);
    uint32_t vip = set_up(*c);
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, 9);
    ASSERT_TRUE(c->send(4));
    ASSERT_TRUE(c->closed_within(5000));

    // Second: the link drops once up; the reconnect (a VIP request on a new
    // connection) keeps the address and the key.
    c = connect(kAlice);
    vip = set_up(*c);
    EXPECT_TRUE(c->closed_within(5000));
    ASSERT_TRUE(record("tunnel_session", "ended: link dropped"));
    auto sessions = gw_->tunnel().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].connected);
    c = connect(kAlice);
    ASSERT_TRUE(c->send(3));
    auto cfg = c->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(test::get32(cfg->payload, 0), vip);
    ASSERT_TRUE(c->send(4));
    ASSERT_TRUE(c->closed_within(5000));

    // Third: kicked out 100 ms after it came up; the tunnel is released.
    c = connect(kAlice);
    set_up(*c);
    auto kick = c->expect(8);
    ASSERT_TRUE(kick);
    EXPECT_TRUE(kick->payload.empty());
    EXPECT_TRUE(c->closed_within(5000));
    EXPECT_TRUE(record("tunnel_end", "kicked out"));
}

// A kick out ends the login with the session: a client that reconnects
// instead (its connection broke while the kick out waited to be read) is
// told at its first frame that it was kicked out, and closed, whether the
// kicked connection still lingers or has gone, until the account logs in
// again. Other logins stay.
TEST_F(TunnelSessionTest, AKickedSessionsReconnectIsToldSoUntilANewLogin) {
    start();
    login("alice");
    login("bob");
    auto bob = connect(kBob);
    set_up(*bob);
    for (const bool lingering : {true, false}) {
        SCOPED_TRACE(lingering ? "while the kicked connection lingers" : "after it ended");
        gw_->log().clear();
        auto c = connect(kAlice);
        const uint32_t vip = set_up(*c);
        ASSERT_EQ(control(R"({"cmd":"kick","session":1001})")["matched"], 1);
        ASSERT_TRUE(c->expect(8));
        auto kicked = record("tunnel_kick_out", "sent kick_out");
        ASSERT_TRUE(kicked);
        EXPECT_EQ(kicked->fields["logins_ended"], "1");
        if (!lingering) {
            EXPECT_TRUE(c->closed_within(5000));
        }
        // The reconnect: a VIP request on a new connection.
        auto again = connect(kAlice);
        ASSERT_TRUE(again->send(3));
        auto told = again->expect(8);
        ASSERT_TRUE(told);
        EXPECT_TRUE(told->payload.empty());
        EXPECT_TRUE(again->closed_within(5000));
        EXPECT_TRUE(record("tunnel_kick_out", "to a reconnect of a kicked out session"));
        EXPECT_FALSE(record("tunnel_frame", "belongs to no login"));
        size_t vips = 0;
        for (const RequestRecord &r : gw_->log().snapshot()) {
            vips += r.kind == "tunnel_vip" ? 1 : 0;
        }
        EXPECT_EQ(vips, 1u) << "only the kicked connection's own";
        // A new login has its tunnel again.
        login("alice");
        auto fresh = connect(kAlice);
        EXPECT_EQ(set_up(*fresh), vip);
        EXPECT_TRUE(record("tunnel_session", "started"));
        ASSERT_TRUE(fresh->send(4));
        EXPECT_TRUE(fresh->closed_within(5000));
        if (lingering) {
            EXPECT_TRUE(c->closed_within(5000));
        }
    }
    // Bob's tunnel went on meanwhile.
    ASSERT_TRUE(bob->send(7));
    EXPECT_TRUE(bob->expect(7));
}

// A kick out that comes while the client is between two connections (its
// connection closed, the reconnect not yet made) ends the session all the
// same: the reconnect is told it was kicked out.
TEST_F(TunnelSessionTest, AKickOutBetweenTwoConnectionsReachesTheReconnect) {
    start();
    login("alice");
    auto c = connect(kAlice);
    set_up(*c);
    c.reset();
    ASSERT_TRUE(pelk_test::Eventually([&] { return record("tunnel_session", "ended").has_value(); },
                                      std::chrono::seconds(20)));
    EXPECT_EQ(control(R"({"cmd":"kick","session":1001})")["matched"], 1);
    auto again = connect(kAlice);
    ASSERT_TRUE(again->send(3));
    EXPECT_TRUE(again->expect(8));
    EXPECT_TRUE(again->closed_within(5000));
    size_t vips = 0;
    for (const RequestRecord &r : gw_->log().snapshot()) {
        vips += r.kind == "tunnel_vip" ? 1 : 0;
    }
    EXPECT_EQ(vips, 1u) << "only the first connection's own";
}

// One login per account. A second login of the account (a second device)
// ends the first login: its connection is told with a kick out and its
// tunnel released, and a reconnect of it (a VIP request on a new
// connection) that comes before the new login's tunnel is kicked out as
// well. The second login's tunnel begins with its access-control request
// and gets the address; a reconnect of that login replaces its connection
// without a kick out and keeps the tunnel. Bob's tunnel is not touched.
TEST_F(TunnelSessionTest, ASecondLoginOfTheAccountKicksTheFirstOneOut) {
    start();
    login("bob");
    auto bob = connect(kBob);
    set_up(*bob);
    login("alice");
    auto first = connect(kAlice);
    const uint32_t vip = set_up(*first);
    ASSERT_NO_FATAL_FAILURE(ping_over_tls(*first, vip, 1));

    login("alice");
    auto kick = first->expect(8);
    ASSERT_TRUE(kick) << "the first device is told";
    EXPECT_TRUE(kick->payload.empty());
    EXPECT_EQ(kick->sid, kAlice);
    auto kicked = record("tunnel_kick_out", "sent kick_out");
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->reason, "a new login of the account");
    EXPECT_TRUE(record("tunnel_end", "released: a new login of the account"));
    EXPECT_TRUE(first->closed_within(5000));

    // The first device comes back as a reconnect before the second device's
    // tunnel: told again, and given nothing.
    auto away = connect(kAlice);
    ASSERT_TRUE(away->send(3));
    ASSERT_TRUE(away->expect(8)) << "the reconnect of the ended login is kicked out";
    EXPECT_TRUE(away->closed_within(5000));
    EXPECT_TRUE(record("tunnel_kick_out", "a reconnect of a login that a new login"));
    size_t vips = 0;
    for (const RequestRecord &r : gw_->log().snapshot()) {
        vips += r.kind == "tunnel_vip" ? 1 : 0;
    }
    EXPECT_EQ(vips, 2u) << "Bob's and the first device's own";

    // The second device: a tunnel of its own, with the free address.
    auto second = connect(kAlice);
    EXPECT_EQ(set_up(*second), vip);
    ASSERT_NO_FATAL_FAILURE(ping_over_tls(*second, vip, 2));
    auto started = test::wait_record(gw_->log(), [](const RequestRecord &r) {
        return r.kind == "tunnel_session" && r.outcome == "started" &&
               r.fields.count("tunnel") != 0 && r.fields.at("tunnel") == "new" &&
               r.fields.count("session_id") != 0 && r.fields.at("session_id") == "1001";
    });
    EXPECT_TRUE(started);

    // Its reconnect (a VIP request on a new connection while the gateway
    // still holds the old one) replaces the connection, no kick out.
    gw_->log().clear();
    auto again = connect(kAlice);
    ASSERT_TRUE(again->send(3));
    auto cfg = again->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(test::get32(cfg->payload, 0), vip);
    // What the old connection still gets before it closes holds no kick out.
    while (auto f = second->next()) {
        EXPECT_NE(f->cmd, 8) << "a reconnect is no new login";
    }
    EXPECT_TRUE(second->closed_within(5000));
    EXPECT_TRUE(record("tunnel_session", "ended: replaced by a newer connection"));
    for (const RequestRecord &r : gw_->log().snapshot()) {
        EXPECT_NE(r.kind, "tunnel_kick_out") << r.line();
    }
    ASSERT_NO_FATAL_FAILURE(ping_over_tls(*again, vip, 3));

    // Bob's tunnel went on meanwhile.
    ASSERT_TRUE(bob->send(7));
    EXPECT_TRUE(bob->expect(7));
}

TEST_F(TunnelSessionTest, UdpIgnoredAndReconnectKeepsTheKey) {
    start();
    login("alice");
    auto c = connect(kAlice);
    uint32_t vip = set_up(*c);
    uint16_t port = 0;
    Bytes key = udp_key(*c, &port);
    test::UdpClient u("127.0.0.1", port);
    Bytes probe =
        test::seal(test::detect_probe(vip, test::ip("127.0.0.1")), key, test::iv_for(kAlice, 1));
    control(R"({"cmd":"fault","fault":{"on":"udp","count":1}})");
    ASSERT_TRUE(u.send(probe));
    EXPECT_FALSE(u.recv(300));
    EXPECT_TRUE(record("tunnel_udp", "ignored (fault)"));
    ASSERT_TRUE(u.send(probe));
    EXPECT_TRUE(u.recv());

    // The link drops; the client comes back on a new connection with the
    // VIP request and goes on with the same key.
    EXPECT_EQ(control(R"({"cmd":"drop_link","session":1001})")["ok"], true);
    EXPECT_TRUE(c->closed_within(5000));
    c = connect(kAlice);
    ASSERT_TRUE(c->send(3));
    auto cfg = c->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(test::get32(cfg->payload, 0), vip);
    Bytes ping = test::icmp_echo(vip, kGateway, 9, 9, Bytes(20, 9));
    ASSERT_TRUE(u.send(test::seal(ping, key, test::iv_for(kAlice, 5))));
    auto reply = u.recv();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(test::unseal(*reply, key));
}

// A tunnel released while its client was away (here by the control socket,
// as linger_ms does): the client's reconnect, a VIP request on a new
// connection of the same live login, starts a new tunnel with the same
// address, which holds no key until the client asks for one.
TEST_F(TunnelSessionTest, AReconnectAfterTheReleaseStartsANewTunnelWithoutAKey) {
    start();
    login("alice");
    auto c = connect(kAlice);
    uint32_t vip = set_up(*c);
    uint16_t port = 0;
    Bytes key = udp_key(*c, &port);
    test::UdpClient u("127.0.0.1", port);
    Bytes probe =
        test::seal(test::detect_probe(vip, test::ip("127.0.0.1")), key, test::iv_for(kAlice, 1));
    ASSERT_TRUE(u.send(probe));
    ASSERT_TRUE(u.recv());

    EXPECT_EQ(control(R"({"cmd":"release","session":1001})")["ok"], true);
    EXPECT_TRUE(c->closed_within(5000));
    EXPECT_TRUE(record("tunnel_end", "released: by the control socket"));
    EXPECT_EQ(control(R"({"cmd":"sessions"})")["sessions"].size(), 0u);

    c = connect(kAlice);
    ASSERT_TRUE(c->send(3));
    auto cfg = c->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(test::get32(cfg->payload, 0), vip) << "the free address again";
    size_t fresh_tunnels = 0;
    for (const RequestRecord &r : gw_->log().snapshot()) {
        fresh_tunnels += r.kind == "tunnel_session" && r.outcome == "started" &&
                                 r.fields.count("tunnel") != 0 && r.fields.at("tunnel") == "new"
                             ? 1
                             : 0;
    }
    EXPECT_EQ(fresh_tunnels, 2u) << "the first connection's and the reconnect's";
    // The kept key is of no use now ...
    ASSERT_TRUE(u.send(probe));
    EXPECT_FALSE(u.recv(300));
    EXPECT_TRUE(record("tunnel_udp", "the session has no key"));
    // ... a new one is.
    Bytes fresh = udp_key(*c);
    ASSERT_TRUE(u.send(test::seal(test::detect_probe(vip, test::ip("127.0.0.1")), fresh,
                                  test::iv_for(kAlice, 2))));
    auto answer = u.recv();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(test::unseal(*answer, fresh));
    auto list = control(R"({"cmd":"sessions"})");
    ASSERT_EQ(list["sessions"].size(), 1u);
    EXPECT_EQ(list["sessions"][0]["udp"], true);
    EXPECT_EQ(list["sessions"][0]["tls_only"], false);
}

TEST_F(TunnelSessionTest, ControlCommands) {
    start();
    login("alice");
    auto c = connect(kAlice);
    uint32_t vip = set_up(*c);

    auto list = control(R"({"cmd":"sessions"})");
    ASSERT_EQ(list["sessions"].size(), 1u);
    EXPECT_EQ(list["sessions"][0]["session_id"], kAlice);
    EXPECT_EQ(list["sessions"][0]["address"], "198.18.100.10");
    EXPECT_EQ(list["sessions"][0]["connected"], true);

    EXPECT_EQ(control(R"({"cmd":"ip_unavailable","session":1001})")["ok"], true);
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, 9);

    // Frames as given, both in one record.
    EXPECT_EQ(
        control(
            R"({"cmd":"send","session":1001,"frames":[{"type":7},{"type":15,"payload":"0102"}]})")
            ["ok"],
        true);
    EXPECT_EQ(
        c->channel().read_record(5000),
        hex("FEFCEFBE C192A4D6 000003E9 0007 0000 FEFCEFBE C192A4D6 000003E9 000F 0002 0102"));

    // A packet towards the client, as a data frame.
    Bytes packet = test::udp_packet(kGateway, vip, 53, 5353, Bytes(10, 7));
    std::string hex_packet;
    for (uint8_t b : packet) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex_packet += two;
    }
    EXPECT_EQ(
        control(R"({"cmd":"packet","session":1001,"via":"tls","hex":")" + hex_packet + "\"}")["ok"],
        true);
    auto data = c->expect(2);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, packet);

    // Another address from now on.
    EXPECT_EQ(control(R"({"cmd":"readdress","session":1001})")["ok"], true);
    ASSERT_TRUE(c->send(3));
    auto cfg = c->expect(3);
    ASSERT_TRUE(cfg);
    EXPECT_NE(test::get32(cfg->payload, 0), vip);

    auto bad = control(R"({"cmd":"kick","session":4242})");
    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(bad["error"].get<std::string>().find("4242"), std::string::npos);
    EXPECT_EQ(control("not json")["ok"], false);

    EXPECT_EQ(control(R"({"cmd":"kick"})")["matched"], 1);
    auto kick = c->expect(8);
    ASSERT_TRUE(kick);
    EXPECT_TRUE(c->closed_within(5000));
    EXPECT_TRUE(control(R"({"cmd":"sessions"})")["sessions"].empty());
}

TEST_F(TunnelSessionTest, BadInputIsDroppedAndTheSessionGoesOn) {
    start();
    login("alice");
    auto c = connect(kAlice);
    uint32_t vip = set_up(*c);
    uint16_t port = 0;
    Bytes key = udp_key(*c, &port);
    test::UdpClient u("127.0.0.1", port);
    struct Case {
        const char *name;
        Bytes record;  // sent as one TLS record
        const char *kind;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"wrong marks", hex("FEFCEFBE C192A4D7 000003E9 0007 0000"), "tunnel_frame", "wrong marks"},
        {"another session id", hex("FEFCEFBE C192A4D6 000003EA 0007 0000"), "tunnel_frame",
         "session id 1002 on the connection of 1001"},
        {"length over the limit", cat({hex("FEFCEFBE C192A4D6 000003E9 0002 4000"), zeros(64)}),
         "tunnel_frame", "payload length 16384 > 16368"},
        {"detect probe on TLS", hex("FEFCEFBE C192A4D6 000003E9 000E 0000"), "tunnel_frame",
         "unknown command type 14"},
        {"unknown type", hex("FEFCEFBE C192A4D6 000003E9 0063 0000"), "tunnel_frame",
         "unknown command type 99"},
        {"short acl", hex("FEFCEFBE C192A4D6 000003E9 0006 0000"), "tunnel_frame",
         "acl request length 0"},
        {"foreign source", test::frame(kAlice, 2, test::icmp_echo(vip + 1, kGateway, 1, 1, {})),
         "tunnel_data", "not the session's address"},
        {"not IPv4", test::frame(kAlice, 2, cat({hex("60000000 0000 3B 40"), zeros(32)})),
         "tunnel_data", "IP version 6"},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.name);
        ASSERT_TRUE(c->send_raw(bad.record));
        EXPECT_TRUE(record(bad.kind, bad.reason));
        ASSERT_TRUE(c->send(7));
        EXPECT_TRUE(c->expect(7)) << "keepalive after " << bad.name;
    }
    Bytes ping = test::icmp_echo(vip, kGateway, 1, 1, Bytes(8, 1));
    Bytes sealed = test::seal(ping, key, test::iv_for(kAlice, 1));
    Bytes flipped = sealed;
    flipped.back() ^= 0x01;
    Bytes unknown = test::seal(ping, key, test::iv_for(4242, 1));
    const std::vector<Case> datagrams = {
        {"garbage", hex("00112233"), "tunnel_udp", "datagram 4 < 48"},
        {"unknown session", unknown, "tunnel_udp", "no tunnel with this session id"},
        {"flipped ciphertext", flipped, "tunnel_udp", "does not decrypt"},
    };
    for (const Case &bad : datagrams) {
        SCOPED_TRACE(bad.name);
        ASSERT_TRUE(u.send(bad.record));
        EXPECT_TRUE(record(bad.kind, bad.reason));
    }
    ASSERT_TRUE(c->send(7));
    EXPECT_TRUE(c->expect(7));

    // A first frame of no login closes its connection at once.
    auto stranger = connect(4242);
    ASSERT_TRUE(stranger->send(6, zeros(4)));
    EXPECT_TRUE(stranger->closed_within(5000));
    EXPECT_TRUE(record("tunnel_frame", "belongs to no login"));
    // No key ever reaches the log.
    std::string hex_key;
    for (uint8_t b : key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex_key += two;
    }
    for (const RequestRecord &r : gw_->log().snapshot()) {
        EXPECT_EQ(r.json().find(hex_key), std::string::npos) << r.line();
    }
}

// With one_frame_per_record the gateway reads a client's TLS record as one
// frame: a record holding two frames, part of one, or a frame and the start
// of the next is refused and counted, and the session goes on.
TEST_F(TunnelSessionTest, OneFramePerRecordRefusesOtherRecords) {
    TunnelConfig t = static_tunnel();
    t.one_frame_per_record = true;
    start(t);
    login("alice");
    for (bool gm : {false, true}) {
        SCOPED_TRACE(gm ? "GM-TLS" : "TLS");
        auto c = connect(kAlice, gm);
        const uint32_t vip = set_up(*c);
        ping_over_tls(*c, vip, 1);
        const Bytes keepalive = test::frame(kAlice, 7, {});
        const Bytes ping = test::frame(kAlice, 2, test::icmp_echo(vip, kGateway, 2, 2, {}));
        struct Case {
            const char *name;
            Bytes record;  // sent as one TLS record
            const char *reason;
        };
        const std::vector<Case> cases = {
            {"two frames", cat({keepalive, ping}), "not one frame: frame 60 != 16"},
            {"a frame and the next one's head",
             cat({ping, Bytes(keepalive.begin(), keepalive.begin() + 8)}),
             "not one frame: frame 52 != 44"},
            {"half a frame", Bytes(ping.begin(), ping.begin() + 20),
             "not one frame: frame 20 != 44"},
            {"less than a head", Bytes(keepalive.begin(), keepalive.begin() + 10),
             "not one frame: frame 10 < 16"},
        };
        uint64_t bad = 0;
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            ASSERT_TRUE(c->send_raw(k.record));
            ASSERT_TRUE(record("tunnel_record", k.reason));
            ++bad;
            // Nothing of the refused record was taken: the next frame is
            // read whole and answered.
            ASSERT_TRUE(c->send(7));
            EXPECT_TRUE(c->expect(7)) << "keepalive after " << k.name;
            const auto sessions = gw_->tunnel().sessions();
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].bad_records, bad);
            gw_->log().clear();
        }
        ping_over_tls(*c, vip, 3);
        const auto sessions = gw_->tunnel().sessions();
        ASSERT_EQ(sessions.size(), 1u);
        // acl, configuration, three pings, four keepalives and the refused.
        EXPECT_EQ(sessions[0].records_from_client, 2u + 2u + 4u + cases.size());
        EXPECT_EQ(sessions[0].packets_from_client, 2u);
        ASSERT_TRUE(c->send(4));
        EXPECT_TRUE(c->closed_within(5000));
        ASSERT_TRUE(record("tunnel_end", "released: quit"));
        gw_->log().clear();
    }
}

// The gateway seals what it has queued for a client in batches and sends
// each batch in one go. A burst far larger than the socket buffers, sent
// while the client reads nothing, still reaches the client whole: every
// frame one TLS record of its own, in order, nothing lost or torn at the
// partial sends of a full socket; and while its sends wait for room the
// gateway goes on reading the client's frames (before, it sat in its send
// until the client read, and took no more requests).
TEST_F(TunnelSessionTest, ABurstLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
    // The client reads nothing until the gateway has taken the whole burst,
    // which on a loaded machine is longer than the fixture's write limit:
    // the gateway would rightly drop it as a client that takes nothing.
    io_timeout_ms_ = 120000;
    start();
    login("alice");
    constexpr uint16_t kBurst = 3500;
    constexpr size_t kData = 1400;
    const auto data_of = [](uint16_t seq) {
        Bytes d(kData);
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = static_cast<uint8_t>(seq * 7 + i);
        }
        return d;
    };
    for (bool gm : {false, true}) {
        SCOPED_TRACE(gm ? "GM-TLS" : "TLS");
        auto c = connect(kAlice, gm);
        const uint32_t vip = set_up(*c);
        // A small receive buffer: the gateway's sends find the socket full
        // long before the burst is out.
        const int small = 64 * 1024;
        ASSERT_EQ(::setsockopt(c->channel().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        // 5 MB of pings, each answered by the gateway itself, before the
        // client reads a byte.
        for (uint16_t seq = 1; seq <= kBurst; ++seq) {
            ASSERT_TRUE(c->send(2, test::icmp_echo(vip, kGateway, 0x55, seq, data_of(seq))))
                << "request " << seq;
        }
        // The client still reads nothing, so the gateway's sends wait for
        // room; it takes every request all the same.
        const auto taken = [&] {
            const auto sessions = gw_->tunnel().sessions();
            return sessions.size() == 1 ? sessions[0].packets_from_client : 0;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken() < kBurst && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(taken(), kBurst);
        for (uint16_t seq = 1; seq <= kBurst; ++seq) {
            const Bytes rec = c->channel().read_record(10000);
            ASSERT_GE(rec.size(), 16u) << "reply " << seq;
            ASSERT_EQ(rec.size(), 16u + test::get16(rec, 14)) << "reply " << seq;
            ASSERT_EQ(test::get16(rec, 12), 2) << "reply " << seq;
            const Bytes want = test::icmp_echo(kGateway, vip, 0x55, seq, data_of(seq), 0);
            ASSERT_EQ(Bytes(rec.begin() + 16 + 12, rec.end()), Bytes(want.begin() + 12, want.end()))
                << "reply " << seq;
        }
        EXPECT_TRUE(c->quiet_for(200));
        const auto sessions = gw_->tunnel().sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].packets_from_client, kBurst);
        EXPECT_EQ(sessions[0].packets_to_client, kBurst);
        ASSERT_TRUE(c->send(4));
        EXPECT_TRUE(c->closed_within(5000));
        ASSERT_TRUE(record("tunnel_end", "released: quit"));
        // Nothing was dropped from the session's queue on the way.
        const auto ended = record("tunnel_session", "ended: quit");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->fields.count("dropped_writes"), 0u) << ended->line();
        gw_->log().clear();
    }
}

TEST_F(TunnelSessionTest, IdleSessionsEndAndAbandonedTunnelsAreReleased) {
    TunnelConfig t = static_tunnel();
    t.idle_timeout_ms = 1000;
    t.linger_ms = 200;
    start(t);
    login("alice");
    auto c = connect(kAlice);
    set_up(*c);
    EXPECT_TRUE(c->closed_within(10000));
    EXPECT_TRUE(record("tunnel_session", "ended: idle time-out"));
    EXPECT_TRUE(record("tunnel_end", "the client did not come back"));
    EXPECT_TRUE(gw_->tunnel().sessions().empty());
}

}  // namespace
}  // namespace pelk::gw
