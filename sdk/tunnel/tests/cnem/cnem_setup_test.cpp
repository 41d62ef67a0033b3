// The tunnel's set-up against a scripted gateway: the requests on the wire,
// the statuses, the settings handed to the shell and the results reported
// for each way the gateway can answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

namespace peer = pelk::tunnel::peer;

constexpr uint32_t kGateway = 0x7F000001;  // the scripted gateway on 127.0.0.1

TEST_F(CnemTest, StaticReplyBringsTheTunnelUpWithItsSettings) {
    ASSERT_TRUE(bring_up(static_reply())) << Recorder::get().log_text();
    // Statuses at each status message: 0 (msg 0), 20 (msg 1), 126 (msg 6),
    // 121 (msg 10), 145 (msg 12); 125 and 120 were seen on the wire above.
    for (const char *line : {"[Cnem run][the current status 0 and msgtype 0]",
                             "[Cnem run][the current status 20 and msgtype 1]",
                             "[Cnem run][the current status 126 and msgtype 6]",
                             "[Cnem run][the current status 121 and msgtype 10]",
                             "[Cnem run][the current status 145 and msgtype 12]"}) {
        EXPECT_EQ(Recorder::get().count_log(line), 1u) << line;
    }
    const auto settings = Recorder::get().settings();
    ASSERT_EQ(settings.size(), 1u);
    const cnemInfo &info = settings[0].info;
    EXPECT_EQ(settings[0].status_during_call, CNEM_SM_GETVIP_OK);
    EXPECT_EQ(info.ulVirtualIP, 0xC6120A05u);
    EXPECT_EQ(info.ulMask, 0xFFFFFF00u);
    EXPECT_EQ(info.ulDNSNum, 2u);
    EXPECT_EQ(info.aulDNSServerIP[0], 0xC6120035u);
    EXPECT_EQ(info.aulDNSServerIP[1], 0xC6120036u);
    EXPECT_EQ(info.aulDNSServerIP[2], 0u);
    EXPECT_EQ(info.ulGatewayIP, kGateway);
    EXPECT_EQ(info.ulRouteNum, 0u);
    EXPECT_TRUE(settings[0].routes.empty());
    EXPECT_EQ(info.ulRouteMode, 2u);
    EXPECT_EQ(status(), CNEM_SM_NEM_START_OK);
    EXPECT_EQ(ctx()->ulSessionId, kSession);
    EXPECT_EQ(ctx()->ulTransMode, CNEM_TRANSMODE_SSL);
    EXPECT_TRUE(Recorder::get().results().empty());
}

TEST_F(CnemTest, RouteListsReachTheShellCutToTheirNetworks) {
    peer::NetCfgReply reply = static_reply();
    reply.route_type = CNEM_ROUTE_TYPE_LIST;
    for (uint32_t i = 0; i < 64; ++i) {
        // 198.19.i.77/24 with the host bits set: handed on as 198.19.i.0.
        reply.rows.push_back({0xC6130000 | (i << 8) | 77, 0xFFFFFF00, 0});
    }
    reply.route_num = 64;
    ASSERT_TRUE(bring_up(reply)) << Recorder::get().log_text();
    const auto settings = Recorder::get().settings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].info.ulRouteNum, 64u);
    EXPECT_EQ(settings[0].info.ulRouteMode, CNEM_ROUTE_TYPE_LIST);
    ASSERT_EQ(settings[0].routes.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(settings[0].routes[i].ullDest, uint64_t{0xC6130000u | (i << 8)}) << i;
        EXPECT_EQ(settings[0].routes[i].ullMask, uint64_t{0xFFFFFF00u}) << i;
    }
}

// Replies that cannot give a usable tunnel: each fails the start with
// 0x70001 and the settings never reach the shell.
struct BadReply {
    const char *name;
    std::function<void(peer::NetCfgReply &)> change;
    const char *line;
};

TEST_F(CnemTest, UnusableRepliesFailTheStart) {
    const std::vector<BadReply> cases = {
        {"65 routes",
         [](peer::NetCfgReply &r) {
             r.route_type = CNEM_ROUTE_TYPE_LIST;
             r.route_num = 65;
             r.rows.assign(65, {0xC6130000, 0xFFFF0000, 0});
         },
         "[reason:route num larger than max]"},
        {"route list without rows",
         [](peer::NetCfgReply &r) {
             r.route_type = CNEM_ROUTE_TYPE_LIST;
             r.route_num = 0;
         },
         "[Cnem vnic set failed][reason:routeTbl failed RouteTblNum : 0 RouteType : 1]"},
        {"dhcp flag 3", [](peer::NetCfgReply &r) { r.dhcp_flag = 3; },
         "[reason:dhcp flag 3 is not 1 or 2]"},
        {"static address 0", [](peer::NetCfgReply &r) { r.word0 = 0; },
         "[reason:vip is invalid or 0]"},
        {"rows cut short",
         [](peer::NetCfgReply &r) {
             r.route_type = CNEM_ROUTE_TYPE_LIST;
             r.route_num = 3;
             r.rows.assign(2, {0xC6130000, 0xFFFF0000, 0});
         },
         "[Unknow Len]"},
    };
    // One process per case would hide nothing here: each case ends the
    // tunnel, and the next start reuses the context.
    for (const BadReply &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().clear();
        peer::NetCfgReply reply = static_reply();
        c.change(reply);
        start_to_vip_request();
        ASSERT_TRUE(peer_->write(vip_frame(reply)));
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(),
                  (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}}));
        EXPECT_TRUE(Recorder::get().settings().empty());
        EXPECT_EQ(Recorder::get().count_log(c.line), 1u) << Recorder::get().log_text();
        EXPECT_TRUE(peer_->wait_closed()) << "the tunnel closes its connection";
        EXPECT_EQ(ctx_get_status(client_, CNEM_BIZTYPE), CLIENT_CTX_ENDED);
    }
}

TEST_F(CnemTest, NoAclAnswerLeavesTheTunnelWaiting) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(peer_->accept());
    ASSERT_TRUE(peer_->read_frame().has_value());
    // Nothing inside the set-up times out: no VIP request, no result.
    EXPECT_FALSE(peer_->read_frame(1500).has_value());
    EXPECT_EQ(status(), CNEM_SM_GETACL_REQ);
    EXPECT_TRUE(Recorder::get().results().empty());
    // The logout's module stop still ends it.
    send_bizctl(CNEM_BIZCTL_STOP);
    EXPECT_TRUE(peer_->wait_closed());
}

TEST_F(CnemTest, IpUnavailableFailsTheStart) {
    start_to_vip_request();
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_IP_UNAVAILABLE)));
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}}));
    EXPECT_EQ(Recorder::get().count_log("[CMDtype is IP UNAVAILABLE]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem run failed][reason:get vip failed]"), 1u);
    EXPECT_EQ(status(), CNEM_SM_IP_UNAVAILABLE);
    EXPECT_TRUE(Recorder::get().settings().empty());
}

TEST_F(CnemTest, TunnelModeFourFailsTheStartSilently) {
    set_tunnel_mode(4);
    EXPECT_NE(start(), 0);
    EXPECT_FALSE(peer_->accept(500)) << "no connection is attempted";
    EXPECT_EQ(Recorder::get().count_log("[Cnem init][set Tunnelmode error!]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem asyncmsg ioctl failed][reason:cnem start failed]"),
              1u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

// Tunnelmode 1 asks for the UDP tunnel: once the address is known the
// client asks for the key (CMDType 13 ending in the word 4).
TEST_F(CnemTest, UdpModesAskForTheKeyOnceTheAddressIsKnown) {
    set_tunnel_mode(1);
    start_to_vip_request();
    EXPECT_EQ(ctx()->ulTransMode, CNEM_TRANSMODE_UDPS);
    ASSERT_TRUE(peer_->write(vip_frame(static_reply())));
    const auto bytes = peer_->read_frame();
    ASSERT_TRUE(bytes.has_value());
    CnemFrame frame{};
    ASSERT_EQ(CNEM_DecodeFrame(*bytes, frame), 0u);
    EXPECT_EQ(frame.stHead.CMDType, CNEM_CMD_UDPS_KEY);
    ASSERT_EQ(frame.payload.size(), 4u);
    EXPECT_EQ(frame.payload[3], CNEM_UDPS_KEY_REQUEST_WORD);
    // The interface MTU leaves room for the datagram around a packet; a
    // smaller link MTU stays as it is.
    EXPECT_EQ(CNEM_Tunnel_Mtu(1500), 1444);
    EXPECT_EQ(CNEM_Tunnel_Mtu(1400), 1400);
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_TRUE(Recorder::get().settings().empty());
}

// A DHCP reply starts the exchange: the client relays a DISCOVER for itself
// in a data frame, from the relay address to the named server, with the
// reply's transaction id and a made-up MAC beginning 00 FF.
TEST_F(CnemTest, DhcpReplyStartsTheExchangeWithADiscover) {
    peer::NetCfgReply reply = static_reply();
    reply.dhcp_flag = CNEM_DHCP_FLAG_DHCP;
    reply.word0 = 0xC6126401;  // the DHCP server
    reply.xid = 0x5EED1234;
    reply.relay = 0xC6126402;
    start_to_vip_request();
    ASSERT_TRUE(peer_->write(vip_frame(reply)));
    const auto bytes = peer_->read_frame();
    ASSERT_TRUE(bytes.has_value());
    CnemFrame frame{};
    ASSERT_EQ(CNEM_DecodeFrame(*bytes, frame), 0u);
    EXPECT_EQ(frame.stHead.CMDType, CNEM_CMD_DATA);
    const std::span<const uint8_t> p = frame.payload;
    ASSERT_GE(p.size(), 319u);
    EXPECT_EQ(frame.stHead.usLength, p.size());
    const auto word = [&](size_t at) {
        return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
               p[at + 3];
    };
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[9], 17) << "UDP";
    EXPECT_EQ(word(12), 0xC6126402u) << "from the relay address";
    EXPECT_EQ(word(16), 0xC6126401u) << "to the DHCP server";
    EXPECT_EQ(word(20), 0x00430043u) << "ports 67 to 67";
    EXPECT_EQ(p[28], 1) << "BOOTREQUEST";
    EXPECT_EQ(word(32), 0x5EED1234u);
    EXPECT_EQ(word(52), 0xC6126402u) << "giaddr";
    EXPECT_EQ(p[56], 0x00);
    EXPECT_EQ(p[57], 0xFF);
    EXPECT_EQ(word(264), 0x63825363u);
    EXPECT_EQ(p[268], 53);
    EXPECT_EQ(p[270], 1) << "DISCOVER";
    EXPECT_EQ(Recorder::get().count_log("[Cnem run][get vip form dhcp server]"), 1u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

// The server's messages are checked before they change anything: OFFERs
// that name the offered address as the server's or no server at all, and
// ACKs without a mask or with address 0 or all ones, are dropped; the good
// OFFER gets one REQUEST and the good ACK gives the settings.
TEST_F(CnemTest, BadDhcpOffersAndAcksAreDropped) {
    peer::NetCfgReply reply = static_reply();
    reply.dhcp_flag = CNEM_DHCP_FLAG_DHCP;
    reply.word0 = 0xC6126401;
    reply.xid = 0x0BADF00D;
    reply.relay = 0xC6126401;
    start_to_vip_request();
    ASSERT_TRUE(peer_->write(vip_frame(reply)));
    const auto discover = peer_->read_frame();
    ASSERT_TRUE(discover.has_value());
    ASSERT_GE(discover->size(), 16u + 62u);
    DhcpMac mac{};
    std::copy_n(discover->begin() + 16 + 56, mac.size(), mac.begin());
    EXPECT_EQ(mac[0], 0x00);
    EXPECT_EQ(mac[1], 0xFF);
    const auto server_frame = [&](uint8_t type, uint32_t yiaddr, uint32_t siaddr,
                                  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> extra) {
        peer::DhcpReply r;
        r.xid = reply.xid;
        r.mac = mac;
        r.yiaddr = yiaddr;
        r.siaddr = siaddr;
        r.options = {{53, {type}}};
        r.options.insert(r.options.end(), extra.begin(), extra.end());
        return frame(CNEM_CMD_DHCP, peer::dhcp_reply(r));
    };
    const std::vector<uint8_t> lease = peer::be32(3600);
    const std::vector<uint8_t> mask = peer::be32(0xFFFFFF00);
    // Bad OFFERs, then the good one.
    ASSERT_TRUE(peer_->write(server_frame(2, 0xC612640A, 0xC612640A, {})));
    ASSERT_TRUE(peer_->write(server_frame(2, 0xC612640A, 0, {})));
    ASSERT_TRUE(peer_->write(server_frame(2, 0xC612640A, 0xC6126401, {})));
    std::optional<std::vector<uint8_t>> request;
    for (int i = 0; i < 4 && !request; ++i) {
        auto next = peer_->read_frame();
        ASSERT_TRUE(next.has_value());
        // DISCOVER retries may come first; option 53 sits at packet offset 268.
        if (next->size() > 16 + 270 && (*next)[16 + 270] == 3) {
            request = next;
        }
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(Recorder::get().count_log("[reason:parse dhcp packet failed]"), 2u);
    // Bad ACKs, then the good one.
    ASSERT_TRUE(peer_->write(server_frame(5, 0xC612640A, 0, {{51, lease}})));
    ASSERT_TRUE(peer_->write(server_frame(5, 0, 0, {{1, mask}, {51, lease}})));
    ASSERT_TRUE(peer_->write(server_frame(5, 0xFFFFFFFF, 0, {{1, mask}, {51, lease}})));
    ASSERT_TRUE(peer_->write(server_frame(5, 0xC612640A, 0, {{1, mask}, {51, lease}})));
    ASSERT_TRUE(eventually([] { return !Recorder::get().settings().empty(); }));
    EXPECT_EQ(Recorder::get().count_log("[reason:parse dhcp packet failed]"), 5u);
    const std::vector<Settings> settings = Recorder::get().settings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].info.ulVirtualIP, 0xC612640Au);
    EXPECT_EQ(settings[0].info.ulMask, 0xFFFFFF00u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

TEST_F(CnemTest, UnknownStatusMessageFailsTheTunnel) {
    start_to_vip_request();
    ASSERT_EQ(CNEM_StatusMsg_Send(client_->id, CNEM_MSG_NUM), 0u);
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(Recorder::get().results(),
              (std::vector<Result>{{CNEM_MSGTYPE_START, CNEM_CODE_START_FAILED}}));
    EXPECT_EQ(Recorder::get().count_log("[Cnem run failed][status MSG Unknow]"), 1u);
}

}  // namespace
}  // namespace cnem_test
