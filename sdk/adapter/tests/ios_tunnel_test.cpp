// The tunnel through the adapter with the engine's real modules against the
// test gateway's tunnel side: first connect, login, then the extension's
// tunnel start. The settings reach the extension's settings callback, the
// gateway's packets its packet callback, and every failure or end of the
// tunnel one "cnem_start_result" notification.
#include "sdk/adapter/tests/ios_tunnel_fixture.h"

namespace {

TEST_F(TunnelTest, StaticReplyCarriesSettingsAndPacketsUntilTheLogout) {
    for (uint32_t i = 0; i < 64; ++i) {
        config_.tunnel.routes.push_back({0xC6130000u | (i << 8) | 9, 0xFFFFFF00});
    }
    Connect();
    StartTunnel();
    ASSERT_TRUE(Up());
    cnemInfo info;
    std::vector<CnemRoute> routes;
    {
        const std::lock_guard lock(captured().mu);
        ASSERT_EQ(captured().settings.size(), 1u);
        info = captured().settings[0];
        routes = captured().routes[0];
    }
    EXPECT_EQ(info.ulVirtualIP, kFirstAddress);
    EXPECT_EQ(info.ulMask, 0xFFFFFF00u);
    EXPECT_EQ(info.ulDNSNum, 2u);
    EXPECT_EQ(info.aulDNSServerIP[0], 0xC6120035u);
    EXPECT_EQ(info.aulDNSServerIP[1], 0xC6120036u);
    EXPECT_EQ(info.aulDNSServerIP[2], 0u);
    EXPECT_EQ(info.ulGatewayIP, kLoopback);
    EXPECT_EQ(info.ulRouteMode, 1u);
    ASSERT_EQ(info.ulRouteNum, 64u);
    ASSERT_EQ(routes.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(routes[i].ullDest, uint64_t{0xC6130000u | (i << 8)}) << i;
        EXPECT_EQ(routes[i].ullMask, uint64_t{0xFFFFFF00u}) << i;
    }

    // A ping through the tunnel comes back as the echo reply.
    const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, 1);
    CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
    ASSERT_TRUE(Eventually([] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == 1;
    }));
    std::vector<uint8_t> reply;
    {
        const std::lock_guard lock(captured().mu);
        reply = captured().packets[0];
    }
    ASSERT_EQ(reply.size(), ping.size());
    EXPECT_EQ(reply[20], 0) << "ICMP echo reply";
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 16),
              std::vector<uint8_t>(ping.begin() + 16, ping.begin() + 20));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 28, reply.end()),
              std::vector<uint8_t>(ping.begin() + 28, ping.end()));

    // Two packets in one TLS record come out as two.
    const std::vector<uint8_t> a = EchoRequest(kGatewayInner, kFirstAddress, 2, 60);
    const std::vector<uint8_t> b = EchoRequest(kGatewayInner, kFirstAddress, 3, 1000);
    const std::string sent =
        Control(R"({"cmd":"send","session":7,"frames":[{"type":2,"payload":")" + Hex(a) +
                R"("},{"type":2,"payload":")" + Hex(b) + R"("}]})");
    ASSERT_NE(sent.find("\"ok\":true"), std::string::npos) << sent;
    ASSERT_TRUE(Eventually([] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == 3;
    }));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().packets[1], a);
        EXPECT_EQ(captured().packets[2], b);
    }
    ExpectEveryBurstEnded();
    EXPECT_TRUE(PostedAfterLogin().empty()) << "the tunnel itself reports no success";

    // The logout's exit protocol stops the tunnel; the gateway sees it close.
    LogOut();
    EXPECT_TRUE(Eventually([this] { return !GatewaySessionConnected(); }));
    for (const Posted &p : PostedAfterLogin()) {
        EXPECT_NE(p.func, "cnem_start_result") << p.result;
    }
}

// Ways the gateway ends or refuses a tunnel: each gives one notification
// "cnem_start_result" with its code and no content, and no settings when
// the tunnel never came up. One process per case: the engine is not reset
// between them.
struct EndCase {
    const char *name;
    std::vector<pelk::gw::TunnelFault> faults;
    bool packet_callback;
    bool comes_up;
    std::string after_up;  // "ping", a control command once up, or empty
    MsgCode code;
};

std::vector<EndCase> EndCases() {
    using pelk::gw::TunnelAction;
    using pelk::gw::TunnelEvent;
    using pelk::gw::TunnelFault;
    TunnelFault refuse_vip;
    refuse_vip.on = TunnelEvent::kVip;
    refuse_vip.action = TunnelAction::kRefuse;
    TunnelFault coalesced_vip;
    coalesced_vip.on = TunnelEvent::kVip;
    coalesced_vip.coalesce = true;
    return {
        {"IpUnavailable", {refuse_vip}, true, false, "", MSG_TUNNEL_START_FAILED},
        {"KickOut",
         {coalesced_vip},
         true,
         true,
         R"({"cmd":"kick","session":7})",
         MSG_TUNNEL_FORCED_OFFLINE},
        {"MissingPacketCallback", {}, false, true, "ping", MSG_TUNNEL_FORCED_OFFLINE},
    };
}

class TunnelEndTest : public TunnelTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TunnelEndTest, ReportedOnceWithoutContent) {
    const EndCase &c = GetParam();
    config_.tunnel.faults = c.faults;
    ios_sendbuftovnic_SetCallBack(c.packet_callback ? &OnPacket : nullptr);
    Connect();
    StartTunnel();
    if (c.comes_up) {
        ASSERT_TRUE(Up());
        if (c.after_up == "ping") {
            const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, 9);
            CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
        } else {
            const std::string answer = Control(c.after_up);
            EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(c.code));
    if (c.after_up.rfind(R"({"cmd":"kick")", 0) == 0) {
        // A second kick out finds no tunnel to end.
        (void)Control(c.after_up);
    }
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().settings.size(), c.comes_up ? 1u : 0u);
        EXPECT_FALSE(captured().posted.back().has_content);
    }
    LogOut();
    size_t reports = 0;
    for (const Posted &p : PostedAfterLogin()) {
        reports += p.func == "cnem_start_result" ? 1 : 0;
    }
    EXPECT_EQ(reports, 1u);
}

INSTANTIATE_TEST_SUITE_P(Gateway, TunnelEndTest, ::testing::ValuesIn(EndCases()),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(TunnelTest, NoAclAnswerWaitsAndTheLogoutStillEnds) {
    pelk::gw::TunnelFault silent;
    silent.on = pelk::gw::TunnelEvent::kAcl;
    silent.action = pelk::gw::TunnelAction::kSilent;
    config_.tunnel.faults = {silent};
    Connect();
    StartTunnel();
    ASSERT_TRUE(Eventually([this] { return GatewaySessionConnected(); }));
    EXPECT_EQ(Next(2), "") << "nothing inside the set-up times out";
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_TRUE(captured().settings.empty());
    }
    LogOut();
    EXPECT_TRUE(Eventually([this] { return !GatewaySessionConnected(); }));
}

// A dropped link is noticed by the keepalive and reconnected: packets flow
// again and the app hears of no result.
TEST_F(TunnelTest, ADroppedLinkIsReconnectedWithoutAResult) {
    CNEM_Keepalive_SetSeconds(2, 1);
    Connect();
    StartTunnel();
    ASSERT_TRUE(Up());
    const std::string answer = Control(R"({"cmd":"drop_link","session":7})");
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    // One echo request every 200 ms until a reply comes back.
    uint16_t seq = 0;
    auto next_ping = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually(
        [&] {
            if (std::chrono::steady_clock::now() >= next_ping) {
                const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, ++seq);
                CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
                next_ping += std::chrono::milliseconds(200);
            }
            const std::lock_guard lock(captured().mu);
            return !captured().packets.empty();
        },
        60));
    for (const Posted &p : PostedAfterLogin()) {
        EXPECT_NE(p.func, "cnem_start_result") << p.result;
    }
    LogOut();
    CNEM_Keepalive_SetSeconds(0, 0);
}

TEST_F(TunnelTest, GmTlsTunnelCarriesPackets) {
    std::string error;
    const auto gm = pelk::gw::make_gm_test_pki("gateway.test", {"127.0.0.1"}, error);
    ASSERT_TRUE(gm) << error;
    home_.write(NETC_GATEWAY_CA_FILE, pref_test::test_pem().ca_cert + gm->ca_cert);
    config_.listeners[0].protocol = pelk::gw::Protocol::kGmTls;
    Connect(&*gm);
    StartTunnel();
    ASSERT_TRUE(Up());
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, seq, 1400);
        CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
    }
    ASSERT_TRUE(Eventually([] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == 3;
    }));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().settings[0].ulVirtualIP, kFirstAddress);
        for (const auto &reply : captured().packets) {
            EXPECT_EQ(reply.size(), 1400u);
            EXPECT_EQ(reply[20], 0) << "ICMP echo reply";
        }
    }
    LogOut();
}

TEST_F(TunnelTest, TunnelModeFourFailsTheStart) {
    Connect();
    StartTunnel(4, 1);
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(MSG_TUNNEL_START_FAILED));
    LogOut();
}

// The extension's packet thread keeps sending while the gateway kicks the
// client out: the kick out reaches the client behind the replies still
// queued for it, however slowly the client reads them (the gateway closes
// only once the client has it), and the tunnel ends once, with one report.
// A send that finds the connection reset before the kick out was read
// starts no reconnect (which the gateway, having ended the session, would
// refuse): the client reads what came first.
TEST_F(TunnelTest, PacketThreadSendingWhileTheGatewayKicksOut) {
    Connect();
    StartTunnel();
    ASSERT_TRUE(Up());
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        uint16_t seq = 0;
        while (!stop.load()) {
            const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, ++seq, 600);
            CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
            sent.fetch_add(1);
        }
    });
    // The sender is stopped and joined however the test ends: a failed
    // assertion below must fail the test, not end the program.
    struct StopSender {
        std::atomic<bool> &stop;
        std::thread &sender;
        ~StopSender() {
            stop.store(true);
            if (sender.joinable()) {
                sender.join();
            }
        }
    } stop_sender{stop, sender};
    // Under a loaded run the first replies can take a while.
    ASSERT_TRUE(Eventually(
        [] {
            const std::lock_guard lock(captured().mu);
            return captured().packets.size() >= 20;
        },
        60));
    // A machine loaded far enough can starve the channel long enough for
    // the keepalive to reconnect, also around the kick out: the kick out
    // reaches the client on whichever connection it reads, and is told as
    // one. What counts is that the kick out starts no reconnect.
    const std::string answer = Control(R"({"cmd":"kick","session":7})");
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(MSG_TUNNEL_FORCED_OFFLINE));
    EXPECT_EQ(EngineLinesAfter("[CMDtype is KICKOUT]", "[connect not exist,so RECONNECT]"), 0u);
    const uint32_t at_end = sent.load();
    ASSERT_TRUE(Eventually([&] { return sent.load() > at_end + 100; }));
    stop.store(true);
    sender.join();
    LogOut();
    size_t reports = 0;
    for (const Posted &p : PostedAfterLogin()) {
        reports += p.func == "cnem_start_result" ? 1 : 0;
    }
    EXPECT_EQ(reports, 1u);
}

}  // namespace
