// Keepalive, reconnect and link switch against the test gateway: a silent
// gateway or a dropped link is found by the keepalive and reconnected (new
// TLS, new UDP in TransMode 3, a VIP request without access control); the
// same address keeps the tunnel without a result code and the keepalive
// watching it; another address or a site without a backup link after three
// failed attempts ends it with 0xb0002; a DHCP server that refuses the
// address ends it at once with the address's 0xb0004, also at the set-up; a
// backup link takes over after three failures; UDP traffic never stands in
// for the TLS channel's keepalive.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

const std::string kSessionText = std::to_string(kSession);
const std::vector<Result> kReconnectFailed = {{CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}};
const std::vector<Result> kNoAddress = {{CNEM_MSGTYPE_SESSION, CNEM_CODE_DHCP_RELET}};

std::string session_cmd(const std::string &verb) {
    return R"({"cmd":")" + verb + R"(","session":)" + kSessionText + "}";
}

pelk::gw::TunnelFault silent_keepalive(uint32_t count) {
    pelk::gw::TunnelFault f;
    f.on = pelk::gw::TunnelEvent::kKeepalive;
    f.action = pelk::gw::TunnelAction::kSilent;
    f.count = count;
    return f;
}

bool logged(const std::string &part, size_t n) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

constexpr const char *kReconnectOk = "[Cnem Reconnect OK]";
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kAttempt = "[Cnem reconnect][current reconnect times = ";

class ReconnectTest : public GwCnemTest {
protected:
    // A silent gateway, then a dropped link: each is reconnected with the
    // tunnel's address kept, the keepalive goes on after each, and the user
    // hears of neither.
    void SilentThenDropped(uint32_t mode) {
        pelk::gw::Config c = base_config();
        c.tunnel.faults = {silent_keepalive(1)};
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw(mode));
        ASSERT_TRUE(ping(1));
        ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log(kReconnectOk), 1u);
        EXPECT_EQ(records("tunnel_keepalive", "silent (fault)"), 1u);
        // New connection, address asked again, no new access control.
        EXPECT_EQ(records("tunnel_acl"), 1u);
        EXPECT_EQ(records("tunnel_vip"), 2u);
        EXPECT_EQ(Recorder::get().count_log("[Cnem UDPS create ok]"),
                  mode != CNEM_TUNNELMODE_TLS ? 2u : 0u);
        EXPECT_TRUE(ping(2)) << "packets flow on the new connection";
        // The keepalive watches the new connection: answered ticks go on ...
        const size_t answered = records("tunnel_keepalive");
        ASSERT_TRUE(eventually([&] { return records("tunnel_keepalive") >= answered + 2; }));
        EXPECT_EQ(Recorder::get().count_log(kReconnectOk), 1u);
        // ... and a second loss of the link is noticed too.
        EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(logged(kConfirmed, 2)) << Recorder::get().log_text();
        EXPECT_TRUE(ping(3));
        EXPECT_EQ(records("tunnel_acl"), 1u);
        EXPECT_EQ(records("tunnel_vip"), 3u);
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
        EXPECT_EQ(status(), CNEM_SM_GETVIP_REQ);
    }
};

TEST_F(ReconnectTest, SilentGatewayAndDroppedLinkOverTls) {
    SilentThenDropped(CNEM_TUNNELMODE_TLS);
}

TEST_F(ReconnectTest, SilentGatewayAndDroppedLinkOverUdp) {
    SilentThenDropped(CNEM_TUNNELMODE_UDP);
}

TEST_F(ReconnectTest, AnotherStaticAddressEndsTheTunnelOnce) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw());
    EXPECT_NE(control(session_cmd("readdress")).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kReconnectOk), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
    EXPECT_EQ(ctx()->ulOldVirtualIP, kFirstAddress);
    EXPECT_NE(ctx()->ulVirtualIP, kFirstAddress);
    // Nothing that arrives later reports a second end.
    (void)control(session_cmd("kick"));
    ASSERT_TRUE(logged("[Cnem uninit ok]", 1));
    EXPECT_EQ(Recorder::get().results(), kReconnectFailed);
}

TEST_F(ReconnectTest, DhcpReconnectRequestsTheAddressAgain) {
    pelk::gw::Config c = base_config();
    c.tunnel.address_mode = pelk::gw::AddressMode::kDhcp;
    start_gateway(c);
    ASSERT_TRUE(bring_up_gw());
    ASSERT_TRUE(ping(1));
    const size_t dhcp_before = records("tunnel_dhcp");
    EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged("[reconnect success,dhcp reget vip success]", 1))
        << Recorder::get().log_text();
    // One REQUEST and its ACK: no new DISCOVER.
    EXPECT_GT(records("tunnel_dhcp"), dhcp_before);
    EXPECT_EQ(Recorder::get().count_log("[Cnem Send Discover Packet ok]"), 0u);
    EXPECT_EQ(status(), CNEM_SM_RECONNECT_OK);
    EXPECT_TRUE(ping(2));
    // The keepalive was armed afresh: a second loss is found too.
    EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged("[reconnect success,dhcp reget vip success]", 2));
    EXPECT_TRUE(Recorder::get().results().empty());

    // Another address now: the REQUEST for the old one is refused.
    EXPECT_NE(control(session_cmd("readdress")).find("\"ok\":true"), std::string::npos);
    EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().results(), kNoAddress);
    EXPECT_EQ(Recorder::get().count_log("[reason:reconnect failed,dhcp request refused]"), 1u);
}

struct RefusalCase {
    const char *name;
    // The gateway's control commands before the refusal: before the start,
    // or once the tunnel is up and then its link dropped.
    std::vector<std::string> commands;
    bool at_reconnect;
    // The refusals the gateway sends, and whether the tunnel is up after all.
    size_t naks;
    bool up;
    const char *line;
};

// A DHCP server that refuses the address the client asks for is told at
// once, as the address's failure (0xb0004), not as a lost connection nor
// after the DISCOVER timer's ten tries: at a reconnect (the address it had)
// and at the set-up, where the exchange begins once more first, so that a
// server that gave the offered address away meanwhile can offer another.
// The DISCOVER timer is set far beyond the case's waits: only the refusal
// itself can end a set-up in time.
TEST_F(ReconnectTest, AnAddressTheServerRefusesIsToldAtOnce) {
    const std::string refuse = R"({"cmd":"fault","fault":{"on":"dhcp","action":"refuse"}})";
    const std::vector<RefusalCase> cases = {
        {"set-up: every REQUEST refused",
         {refuse},
         false,
         2,
         false,
         "[Cnem handle packet from gateway failed][reason:dhcp request refused]"},
        {"reconnect: the REQUEST refused",
         {refuse},
         true,
         1,
         false,
         "[reason:reconnect failed,dhcp request refused]"},
        {"reconnect: the address given to another",
         {session_cmd("readdress")},
         true,
         1,
         false,
         "[reason:reconnect failed,dhcp request refused]"},
        // The fault counts every DHCP message: the DISCOVER, then the REQUEST.
        {"set-up: the first REQUEST refused, the next one taken",
         {R"({"cmd":"fault","fault":{"on":"dhcp","action":"refuse","count":2}})"},
         false,
         1,
         true,
         "[dhcp request refused, discover again]"},
    };
    for (const RefusalCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        pelk::gw::Config c = base_config();
        c.tunnel.address_mode = pelk::gw::AddressMode::kDhcp;
        start_gateway(c);
        CNEM_Dhcp_SetRetrySeconds(600);
        if (k.at_reconnect) {
            ASSERT_TRUE(bring_up_gw());
        }
        for (const std::string &command : k.commands) {
            ASSERT_NE(control(command).find("\"ok\":true"), std::string::npos) << command;
        }
        if (k.at_reconnect) {
            ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
        } else if (k.up) {
            ASSERT_TRUE(bring_up_gw()) << Recorder::get().log_text();
        } else {
            ASSERT_EQ(start(), 0);
        }
        if (k.up) {
            EXPECT_TRUE(ping(1));
            EXPECT_TRUE(Recorder::get().results().empty());
        } else {
            ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
            EXPECT_EQ(Recorder::get().results(), kNoAddress);
            EXPECT_EQ(Recorder::get().settings().size(), k.at_reconnect ? 1u : 0u);
        }
        EXPECT_EQ(Recorder::get().count_log(k.line), 1u) << Recorder::get().log_text();
        EXPECT_EQ(records("tunnel_dhcp", "reply NAK"), k.naks) << gateway_log();
        // A refused reconnect is one attempt: no failure counted, none after.
        EXPECT_EQ(Recorder::get().count_log(kReconnectOk), k.at_reconnect ? 1u : 0u);
        EXPECT_EQ(Recorder::get().count_log(kAttempt), 0u);
        if (k.up) {
            send_bizctl(CNEM_BIZCTL_STOP);
            ASSERT_TRUE(logged("[Cnem moudle stop success]", 1));
        }
        gw_->stop();
    }
}

struct NoBackupCase {
    const char *name;
    bool select;       // a first connect and link selection happened
    bool backup;       // the site's link backup switch
    const char *line;  // why the link switch gave up
};

TEST_F(ReconnectTest, ThreeFailedAttemptsWithoutABackupLinkEndTheTunnel) {
    const std::vector<NoBackupCase> cases = {
        {"no site selected", false, false, "[Link Backup Failed][Get Backup Link Failed]"},
        {"link backup off", true, false, "[Link Backup Failed][Get Backup Link Failed]"},
        {"a single link", true, true, "[Link Backup Failed][Get Backup Link Failed]"},
    };
    for (const NoBackupCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        pelk::gw::Config c = base_config();
        c.first_connect.link_backup = k.backup;
        pelk::gw::LinkConfig self;
        self.listener = 0;
        c.first_connect.links = {self};
        start_gateway(c);
        if (k.select) {
            select_site();
        }
        ASSERT_TRUE(bring_up_gw());
        // Every reconnect now meets a closed port.
        gw_->stop();
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(), kReconnectFailed);
        EXPECT_EQ(Recorder::get().count_log(kAttempt), 3u);
        EXPECT_EQ(Recorder::get().count_log("[Cnem SSL reconnect failed][reason:socket connect "
                                            "failed]"),
                  3u);
        EXPECT_EQ(Recorder::get().count_log(k.line), 1u);
        EXPECT_EQ(Recorder::get().count_log(kReconnectOk), 0u);
        pref_set_current_ctx(nullptr);
        pref_.reset();
    }
}

TEST_F(ReconnectTest, BackupLinkTakesOverAfterThreeFailures) {
    pelk::gw::Config c = base_config();
    c.listeners.push_back(pref_test::listener("127.0.0.2"));
    c.first_connect.link_backup = true;
    pelk::gw::LinkConfig first;
    first.listener = 0;
    pelk::gw::LinkConfig second;
    second.listener = 1;
    c.first_connect.links = {first, second};
    // The UDP tunnel keeps its port across links: every link serves it on
    // the same one.
    c.tunnel.udp_port = netc_test::free_port();
    start_gateway(c);
    select_site();
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_UDP));
    ASSERT_TRUE(ping(1));
    // The first listener closes every connection from now on.
    pelk::gw::Fault closed;
    closed.on = pelk::gw::RequestKind::kHandshake;
    closed.action = pelk::gw::FaultAction::kClose;
    c.listeners[0].faults = {closed};
    c.listeners[0].port = gw_->port(0);
    c.listeners[1].port = gw_->port(1);
    gw_->set_config(c);
    EXPECT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    const std::string link = "127.0.0.2:" + std::to_string(gw_->port(1));
    EXPECT_EQ(Recorder::get().count_log(kAttempt), 3u);
    EXPECT_EQ(Recorder::get().count_log("[CNEM Link Switch Backup Link is][" + link + "]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem Link Switch SSL reconnect ok]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[CNEM Link Switch UDPS ReConnect][Cnem UDPS create ok]"),
              1u);
    auto *auth = static_cast<CAuthCtx *>(client_get_ctx(client_, SCHED_MOD_AUTH));
    EXPECT_EQ(std::string(auth->szGateway), link) << "later connections go to the backup link";
    EXPECT_EQ(std::string(auth->szHostName), "127.0.0.2");
    EXPECT_EQ(std::string(ctx()->szGatewayUrl), link);
    EXPECT_TRUE(ping(2)) << "packets flow through the backup link";
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_EQ(ctx()->ulVirtualIP, kFirstAddress);
}

TEST_F(ReconnectTest, UdpTrafficDoesNotStandInForTheTlsKeepalive) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_UDP));
    // Packets flow by UDP all the while; the TLS channel carries only the
    // keepalive and its answers: one keepalive per tick plus reconnect tick.
    uint16_t seq = 1;
    const size_t before = records("tunnel_keepalive");
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_TRUE(ping(seq++));
            return records("tunnel_keepalive") >= before + 3;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(records("tunnel_keepalive", "silent (fault)"), 0u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem reconnect][connect not exist,so RECONNECT]"), 0u);
    EXPECT_EQ(records("tunnel_vip"), 1u);
    EXPECT_TRUE(Recorder::get().results().empty());
    bool udp = false;
    for (const auto &s : gw_->tunnel().sessions()) {
        udp = udp || (s.session_id == kSession && s.udp && s.packets_from_client >= 3);
    }
    EXPECT_TRUE(udp) << "the packets went by UDP";
}

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string hex;
    char byte[3];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return hex;
}

// A reconnect opens a new UDP socket, of which the gateway knows nothing
// until a datagram comes from it: the probe sent at the confirmation tells
// it, so that what the gateway sends by UDP reaches the client at once even
// though the client has nothing to send (a download). No keepalive tick
// comes while the case watches.
TEST_F(ReconnectTest, AConfirmedReconnectTellsTheGatewayTheNewUdpSocket) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_QUICK));
    ASSERT_TRUE(ping(1));
    // Every probe so far came from the first socket. The old socket may still
    // send one after the link drops, so the new socket is known by its port.
    const auto probe_peers = [&] {
        std::set<std::string> peers;
        for (const pelk::gw::RequestRecord &r : gw_->log().snapshot()) {
            if (r.kind == "tunnel_udp_detect") {
                peers.insert(r.peer);
            }
        }
        return peers;
    };
    const std::set<std::string> old_peers = probe_peers();
    ASSERT_EQ(old_peers.size(), 1u) << gateway_log();
    // The reconnect's VIP reply waits a little, so that the test makes the
    // keepalive tick long before the confirmation arms it.
    ASSERT_NE(control(R"({"cmd":"fault","fault":{"on":"vip","delay_ms":400,"count":1}})")
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kReconnectOk, 1)) << Recorder::get().log_text();
    CNEM_Keepalive_SetSeconds(600, kReconnectSeconds);
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    // The gateway takes the new socket from the probe; what it sends before
    // the probe arrives still goes to the old one.
    ASSERT_TRUE(eventually([&] { return probe_peers().size() > old_peers.size(); }))
        << gateway_log();
    const size_t seen = Recorder::get().packets().size();
    const std::vector<uint8_t> from_gateway = echo_request(kGatewayInner, kFirstAddress, 7, 100);
    ASSERT_NE(control(R"({"cmd":"packet","session":)" + kSessionText + R"(,"hex":")" +
                      hex_of(from_gateway) + R"(","via":"udp"})")
                  .find("\"ok\":true"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] {
        const auto packets = Recorder::get().packets();
        return packets.size() > seen && packets.back() == from_gateway;
    })) << Recorder::get().log_text();
    EXPECT_TRUE(Recorder::get().results().empty());
    send_bizctl(CNEM_BIZCTL_STOP);
    ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
}

// The next link as a test names it.
std::string g_link_text;
uint32_t TestLink(char *out) {
    std::snprintf(out, CNEM_URL_SIZE, "%s", g_link_text.c_str());
    return 0;
}

TEST_F(ReconnectTest, ABackupLinkThatCannotBeUsedEndsTheTunnel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "[Cnem Link Switch][link is not address:port]"},
        {"", "[Cnem Link Switch][link is not address:port]"},
        {"127.0.0.1:", "[Cnem Link Switch][link is not address:port]"},
        {"127.0.0.1:70000", "[Cnem Link Switch][link is not address:port]"},
        {"127.0.0.1:" + std::to_string(netc_test::refused_port()),
         "[CNEM Link Switch ReConnect failed][reason:socket connect failed]"},
    };
    CNEM_Link_SetSource(&TestLink);
    for (const auto &[text, line] : cases) {
        SCOPED_TRACE(text);
        Recorder::get().clear();
        g_link_text = text;
        start_gateway(base_config());
        ASSERT_TRUE(bring_up_gw());
        gw_->stop();
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(), kReconnectFailed);
        EXPECT_EQ(Recorder::get().count_log(line), 1u) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().count_log("[Link Backup Failed][reason:Link Switch Failed]"), 1u);
    }
}

}  // namespace
}  // namespace cnem_test
