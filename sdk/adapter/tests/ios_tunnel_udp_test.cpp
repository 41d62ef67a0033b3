// The UDP tunnel through the adapter against the test gateway: key, port,
// detect probe and reply, then packets in encrypted datagrams both ways; a
// probe without an answer ends Tunnelmode 1 with 0x70002 and falls back to
// TLS in Tunnelmode 2; a key reply for another transfer mode ends the tunnel;
// one batch from the packet flow leaves in datagrams and every packet returns.
#include "sdk/adapter/tests/ios_tunnel_fixture.h"

namespace {

class UdpTunnelTest : public TunnelTest {
protected:
    pelk::gw::TunnelSessionInfo Session() {
        for (const auto &s : gw_->tunnel().sessions()) {
            if (s.session_id == kUserId) {
                return s;
            }
        }
        return {};
    }
    void IgnoreUdp() {
        pelk::gw::TunnelFault silent;
        silent.on = pelk::gw::TunnelEvent::kUdp;
        silent.action = pelk::gw::TunnelAction::kSilent;
        config_.tunnel.faults = {silent};
    }
    // A ping from the extension comes back as its echo reply.
    void PingComesBack(uint16_t seq, size_t replies) {
        const std::vector<uint8_t> ping = EchoRequest(kFirstAddress, kGatewayInner, seq, 333);
        CNEM_NetfPacket_Read(ping.data(), static_cast<uint32_t>(ping.size()));
        ASSERT_TRUE(Eventually([&] {
            const std::lock_guard lock(captured().mu);
            return captured().packets.size() == replies;
        }));
        const std::lock_guard lock(captured().mu);
        const std::vector<uint8_t> &reply = captured().packets.back();
        ASSERT_EQ(reply.size(), ping.size());
        EXPECT_EQ(reply[20], 0) << "ICMP echo reply";
        EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 28, reply.end()),
                  std::vector<uint8_t>(ping.begin() + 28, ping.end()));
    }
    size_t Reports() {
        size_t n = 0;
        for (const Posted &p : PostedAfterLogin()) {
            n += p.func == "cnem_start_result" ? 1 : 0;
        }
        return n;
    }
};

TEST_F(UdpTunnelTest, TransferModeThreeCarriesPacketsInDatagrams) {
    Connect();
    StartTunnel(3);
    ASSERT_TRUE(Up());
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().settings[0].ulVirtualIP, kFirstAddress);
    }
    const pelk::gw::TunnelSessionInfo s = Session();
    EXPECT_TRUE(s.udp) << "the detect probe was answered";
    EXPECT_FALSE(s.tls_only);
    PingComesBack(1, 1);
    PingComesBack(2, 2);
    // A packet the gateway sends by UDP reaches the extension.
    const std::vector<uint8_t> in = EchoRequest(kGatewayInner, kFirstAddress, 9, 100);
    const std::string answer =
        Control(R"({"cmd":"packet","session":7,"via":"udp","hex":")" + Hex(in) + R"("})");
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    ASSERT_TRUE(Eventually([] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == 3;
    }));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_EQ(captured().packets[2], in);
    }
    // A packet without payload is dropped and the tunnel goes on.
    std::vector<uint8_t> bare = EchoRequest(kFirstAddress, kGatewayInner, 3);
    bare.resize(20);
    CNEM_NetfPacket_Read(bare.data(), static_cast<uint32_t>(bare.size()));
    PingComesBack(4, 4);
    EXPECT_GE(Session().packets_from_client, 3u);
    LogOut();
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(UdpTunnelTest, OneBatchLeavesInDatagramsAndEveryPacketComesBack) {
    Connect();
    StartTunnel(3);
    ASSERT_TRUE(Up());
    // More packets than one send call takes, of many sizes, with a packet
    // without payload among them: that one is dropped, the rest all arrive.
    constexpr uint16_t kCount = 150;
    std::vector<std::vector<uint8_t>> pings;
    for (uint16_t seq = 1; seq <= kCount; ++seq) {
        pings.push_back(
            EchoRequest(kFirstAddress, kGatewayInner, seq, static_cast<uint16_t>(28 + seq * 7)));
    }
    std::vector<uint8_t> bare = EchoRequest(kFirstAddress, kGatewayInner, 999);
    bare.resize(20);
    std::vector<std::span<const uint8_t>> batch(pings.begin(), pings.end());
    batch.insert(batch.begin() + 70, std::span<const uint8_t>(bare));
    CNEM_NetfPacket_ReadBatch(batch);
    ASSERT_TRUE(Eventually([&] {
        const std::lock_guard lock(captured().mu);
        return captured().packets.size() == kCount;
    }));
    {
        const std::lock_guard lock(captured().mu);
        std::vector<bool> seen(kCount + 1, false);
        for (const std::vector<uint8_t> &reply : captured().packets) {
            ASSERT_GE(reply.size(), 28u);
            EXPECT_EQ(reply[20], 0) << "ICMP echo reply";
            const uint16_t seq = static_cast<uint16_t>(reply[26] << 8 | reply[27]);
            ASSERT_TRUE(seq >= 1 && seq <= kCount) << seq;
            EXPECT_FALSE(seen[seq]) << "one reply per request, " << seq;
            seen[seq] = true;
            const std::vector<uint8_t> &ping = pings[seq - 1];
            ASSERT_EQ(reply.size(), ping.size());
            EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 28, reply.end()),
                      std::vector<uint8_t>(ping.begin() + 28, ping.end()));
        }
    }
    ExpectEveryBurstEnded();
    LogOut();
    EXPECT_EQ(Reports(), 0u);
}

// A packet read from a datagram ends its burst at once, on the reading
// thread: the end does not wait for whatever that thread reads next (here a
// packet by TLS, sent once the datagram's packet has arrived).
TEST_F(UdpTunnelTest, APacketFromADatagramEndsItsBurstBeforeTheNextRead) {
    Connect();
    StartTunnel(3);
    ASSERT_TRUE(Up());
    const auto arrived = [](size_t n) {
        return Eventually([n] {
            const std::lock_guard lock(captured().mu);
            return captured().packets.size() == n;
        });
    };
    size_t before = 0;
    {
        const std::lock_guard lock(captured().mu);
        before = captured().packets.size();
    }
    const std::vector<uint8_t> by_udp = EchoRequest(kGatewayInner, kFirstAddress, 21, 100);
    ASSERT_NE(Control(R"({"cmd":"packet","session":7,"via":"udp","hex":")" + Hex(by_udp) + R"("})")
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(arrived(before + 1));
    const std::vector<uint8_t> by_tls = EchoRequest(kGatewayInner, kFirstAddress, 22, 100);
    ASSERT_NE(Control(R"({"cmd":"packet","session":7,"via":"tls","hex":")" + Hex(by_tls) + R"("})")
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(arrived(before + 2));
    {
        const std::lock_guard lock(captured().mu);
        const Captured &c = captured();
        EXPECT_EQ(c.packets[before], by_udp);
        bool ended = false;
        for (const auto &[count, thread] : c.burst_ends) {
            ended = ended || (count == before + 1 && thread == c.packet_threads[before]);
        }
        EXPECT_TRUE(ended) << "the datagram's burst ended before the TLS packet came";
    }
    ExpectEveryBurstEnded();
    LogOut();
}

TEST_F(UdpTunnelTest, ModeOneWithoutUdpAnswerFailsWithUdpFailed) {
    IgnoreUdp();
    Connect();
    StartTunnel(1);
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(MSG_TUNNEL_UDP_FAILED));
    {
        const std::lock_guard lock(captured().mu);
        EXPECT_TRUE(captured().settings.empty());
    }
    LogOut();
    EXPECT_EQ(Reports(), 1u);
}

TEST_F(UdpTunnelTest, ModeTwoWithoutUdpAnswerFallsBackToTls) {
    IgnoreUdp();
    Connect();
    StartTunnel(2);
    ASSERT_TRUE(Up());
    ASSERT_TRUE(Eventually([this] { return Session().tls_only; })) << "one switch to TLS";
    EXPECT_FALSE(Session().udp);
    PingComesBack(1, 1);
    LogOut();
    EXPECT_EQ(Reports(), 0u);
}

TEST_F(UdpTunnelTest, KeyReplyForAnotherTransferModeEndsTheTunnel) {
    config_.tunnel.key_word = 16;
    Connect();
    StartTunnel(3);
    EXPECT_EQ(Next(), "cnem_start_result=" + std::to_string(MSG_TUNNEL_FORCED_OFFLINE));
    LogOut();
    EXPECT_EQ(Reports(), 1u);
}

}  // namespace
