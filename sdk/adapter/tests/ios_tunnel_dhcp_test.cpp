// DHCP inside the tunnel through the adapter against the test gateway's
// DHCP server: the address and mask of the ACK reach the settings, the lease
// is renewed at T1, a NAK of the renewal with no new address ends the tunnel
// with 0xb0004, and DISCOVERs that nobody answers fail the start.
#include "sdk/adapter/tests/ios_tunnel_fixture.h"

namespace {

class DhcpTunnelTest : public TunnelTest {
protected:
    void SetUp() override {
        TunnelTest::SetUp();
        config_.tunnel.address_mode = pelk::gw::AddressMode::kDhcp;
        // Short leases so that renewals happen within the test.
        config_.tunnel.dhcp.lease_s = 6;
        config_.tunnel.dhcp.t1_s = 2;
        config_.tunnel.dhcp.t2_s = 4;
        CNEM_Dhcp_SetRetrySeconds(1);
    }
    void TearDown() override {
        CNEM_Dhcp_SetRetrySeconds(0);
        TunnelTest::TearDown();
    }
    size_t Reports() {
        size_t n = 0;
        for (const Posted &p : PostedAfterLogin()) {
            n += p.func == "cnem_start_result" ? 1 : 0;
        }
        return n;
    }
};

TEST_F(DhcpTunnelTest, AckAddressReachesTheSettingsAndTheLeaseIsRenewed) {
    Connect();
    StartTunnel();
    ASSERT_TRUE(Up());
    {
        const std::lock_guard lock(captured().mu);
        ASSERT_EQ(captured().settings.size(), 1u);
        EXPECT_EQ(captured().settings[0].ulVirtualIP, kFirstAddress);
        EXPECT_EQ(captured().settings[0].ulMask, 0xFFFFFF00u);
        EXPECT_EQ(captured().settings[0].ulGatewayIP, kLoopback);
    }
    // Several T1 renewals pass (T1 2 s, lease 6 s): an unrenewed lease would
    // end the tunnel within 6 s.
    EXPECT_EQ(Next(9), "") << "the lease is kept";
    const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, 1);
    CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
    ASSERT_TRUE(Eventually([] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == 1;
    }));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().packets[0][20], 0) << "ICMP echo reply";
        EXPECT_EQ(captured().settings.size(), 1u) << "a renewal hands nothing new to the shell";
    }
    LogOut();
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(DhcpTunnelTest, NakOfTheRenewalWithoutNewAddressEndsWithRenewFailed) {
    Connect();
    StartTunnel();
    ASSERT_TRUE(Up());
    // From now on a renewal is refused and a new DISCOVER goes unanswered.
    std::string answer = Control(R"({"cmd":"fault","fault":{"on":"renewal","action":"refuse"}})");
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    answer = Control(R"({"cmd":"fault","fault":{"on":"dhcp","action":"silent"}})");
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(MSG_TUNNEL_DHCP_RENEW_FAILED));
    EXPECT_TRUE(Eventually([this] { return !GatewaySessionConnected(); }));
    LogOut();
    EXPECT_EQ(Reports(), 1u);
}

TEST_F(DhcpTunnelTest, TenUnansweredDiscoversFailTheStart) {
    pelk::gw::TunnelFault silent;
    silent.on = pelk::gw::TunnelEvent::kDhcp;
    silent.action = pelk::gw::TunnelAction::kSilent;
    config_.tunnel.faults = {silent};
    Connect();
    StartTunnel();
    EXPECT_EQ(Next(60), "cnem_start_result=" + std::to_string(MSG_TUNNEL_START_FAILED));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_TRUE(captured().settings.empty());
    }
    LogOut();
    EXPECT_EQ(Reports(), 1u);
}

}  // namespace
