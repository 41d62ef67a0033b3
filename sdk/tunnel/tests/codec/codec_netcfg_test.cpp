// The network-configuration reply into CnemNetCfg, and CnemNetCfg with the
// gateway text into cnemInfo and its routes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sdk/tunnel/codec/cnem_netcfg.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"
#include "sdk/tunnel/tests/codec/codec_test_util.h"

namespace {

using pelk::tunnel::peer::NetCfgReply;
using pelk::tunnel::test::LogCapture;

// A NetCfgReply describes a gateway reply, the peer helper turns it into bytes, CNEM_ParseVip
// reads them into a CnemNetCfg, and CNEM_BuildNemInfo combines that with the gateway text into a
// cnemInfo. Most cases start from static_reply() and change a few fields. The route pointer in
// cnemInfo refers to the caller's vector, which therefore has to stay alive and unchanged while
// the settings are used. This helper packs four octets with the first one highest, so ip(10, 1, 2,
// 3) is 0x0A010203, the host-order form in which decoded addresses are compared.
constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

// A valid baseline that passes both parsing and building: flag 2 selects a static address, route
// type 2 needs no rows, and the zero between two DNS servers exercises the skipping of empty
// slots.
NetCfgReply static_reply() {
    NetCfgReply r;
    // What this word means depends on dhcp_flag: the client's own address with flag 2, the DHCP
    // server's address otherwise.
    r.word0 = ip(10, 1, 2, 3);
    r.mask = ip(255, 255, 255, 0);
    r.dhcp_flag = 2;
    r.xid = 0x11223344;
    r.relay = ip(198, 18, 0, 2);
    r.route_type = 2;
    r.dns[0] = ip(10, 1, 1, 1);
    r.dns[1] = 0;
    r.dns[2] = ip(10, 1, 1, 2);
    return r;
}

TEST(CnemNetCfg, StaticReplyBecomesSettingsWithTheNonZeroDnsServers) {
    LogCapture log;
    const std::vector<uint8_t> reply = pelk::tunnel::peer::netcfg_reply(static_reply());
    // The fixed part alone is 188 bytes; each route row adds 12.
    ASSERT_EQ(reply.size(), 188u);
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(reply, cfg), 0u) << log.dump();
    EXPECT_FALSE(CNEM_DHCP_IsEnable(cfg));
    EXPECT_EQ(cfg.ulVirtualIP, ip(10, 1, 2, 3));
    EXPECT_EQ(cfg.ulDhcpServerIP, 0u);
    EXPECT_EQ(cfg.ulDhcpXid, 0x11223344u);
    EXPECT_EQ(cfg.ulRelayIP, ip(198, 18, 0, 2));
    EXPECT_TRUE(log.has("[65535][Cnem parse new netcfginfo][Enter]"));
    EXPECT_TRUE(log.has("[65535][Cnem parse new netcfginfo][DNS Server IP Nums is 2]"));
    EXPECT_TRUE(log.has("[65535][Cnem parse vip info from gateway ok]"));

    // A leftover entry, there to prove that building empties the vector even when the reply brings
    // no routes.
    std::vector<CnemRoute> routes = {{1, 1}};
    cnemInfo info{};
    ASSERT_EQ(CNEM_BuildNemInfo(cfg, "198.18.0.1:443", routes, info), 0u) << log.dump();
    EXPECT_EQ(info.ulVirtualIP, ip(10, 1, 2, 3));
    EXPECT_EQ(info.ulMask, ip(255, 255, 255, 0));
    EXPECT_EQ(info.ulDNSNum, 2u);
    EXPECT_EQ(info.aulDNSServerIP[0], ip(10, 1, 1, 1));
    // The third server sent moves up into the second slot, because the zero between them is
    // dropped and not counted.
    EXPECT_EQ(info.aulDNSServerIP[1], ip(10, 1, 1, 2));
    EXPECT_EQ(info.aulDNSServerIP[2], 0u);
    EXPECT_EQ(info.ulGatewayIP, ip(198, 18, 0, 1));
    EXPECT_EQ(info.ulRouteNum, 0u);
    EXPECT_EQ(info.pstRoute, nullptr);
    EXPECT_TRUE(routes.empty());
    EXPECT_EQ(info.ulRouteMode, 2u);
    EXPECT_TRUE(log.has("[65535][Cnem vnic set][cnemInfo.aulDNSServerIP[1]=167837954]"))
        << log.dump();
}

TEST(CnemNetCfg, RouteRowsAreCutToTheirNetworkInHostOrder) {
    NetCfgReply r = static_reply();
    r.route_type = 1;
    r.route_num = 2;
    r.rows = {{ip(192, 168, 0, 77), ip(255, 255, 255, 0), 0xDEADBEEF},
              {ip(198, 19, 200, 9), ip(255, 255, 0, 0), 0}};
    const std::vector<uint8_t> reply = pelk::tunnel::peer::netcfg_reply(r);
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(reply, cfg), 0u);
    EXPECT_EQ(cfg.ulRouteNum, 2u);
    ASSERT_EQ(cfg.ulRouteRowNum, 2u);
    // Parsing does not mask; the cut to the network happens later, in CNEM_BuildNemInfo.
    EXPECT_EQ(cfg.astRouteRows[0].ulDestIP, ip(192, 168, 0, 77)) << "rows kept as sent";
    EXPECT_EQ(cfg.astRouteRows[0].ulReserved, 0xDEADBEEFu);

    std::vector<CnemRoute> routes;
    cnemInfo info{};
    ASSERT_EQ(CNEM_BuildNemInfo(cfg, "198.18.0.1", routes, info), 0u);
    ASSERT_EQ(info.ulRouteNum, 2u);
    // The settings borrow the vector's storage, so growing or destroying the vector would leave
    // this pointer dangling.
    ASSERT_EQ(info.pstRoute, routes.data());
    // Destination and mask are 64 bits wide. Comparing at that width also proves that the upper
    // half is zero.
    EXPECT_EQ(info.pstRoute[0].ullDest, uint64_t{ip(192, 168, 0, 0)});
    EXPECT_EQ(info.pstRoute[0].ullMask, uint64_t{ip(255, 255, 255, 0)});
    EXPECT_EQ(info.pstRoute[1].ullDest, uint64_t{ip(198, 19, 0, 0)});
    EXPECT_EQ(info.pstRoute[1].ullMask, uint64_t{ip(255, 255, 0, 0)});
    EXPECT_EQ(info.ulRouteMode, 1u);
}

TEST(CnemNetCfg, DhcpReplyNamesTheServerAndLeavesTheAddressOpen) {
    NetCfgReply r = static_reply();
    r.word0 = ip(198, 18, 1, 3);
    r.dhcp_flag = 1;
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(pelk::tunnel::peer::netcfg_reply(r), cfg), 0u);
    EXPECT_TRUE(CNEM_DHCP_IsEnable(cfg));
    EXPECT_EQ(cfg.ulDhcpServerIP, ip(198, 18, 1, 3));
    EXPECT_EQ(cfg.ulVirtualIP, 0u);
    // A flag other than 1 and 2 goes the same way; word 0 is no address then.
    for (uint32_t flag : {0u, 3u, 0xFFFFFFFFu}) {
        // With flag 2 a zero here is refused as an invalid address; with these flags it must pass.
        r.word0 = 0;
        r.dhcp_flag = flag;
        EXPECT_EQ(CNEM_ParseVip(pelk::tunnel::peer::netcfg_reply(r), cfg), 0u) << flag;
        EXPECT_TRUE(CNEM_DHCP_IsEnable(cfg)) << flag;
    }
}

TEST(CnemNetCfg, RouteTypeOtherThanOneKeepsNoRows) {
    NetCfgReply r = static_reply();
    r.route_type = 2;
    r.route_num = 3;
    // The rows have to be present even though they are not kept, since the length check counts
    // them for other route types too.
    r.rows.assign(3, {ip(198, 18, 3, 1), ip(255, 255, 255, 255), 0});
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(pelk::tunnel::peer::netcfg_reply(r), cfg), 0u);
    // The announced count survives next to a stored row count of 0. Code that walks astRouteRows
    // must therefore go by ulRouteRowNum, not by ulRouteNum.
    EXPECT_EQ(cfg.ulRouteNum, 3u);
    EXPECT_EQ(cfg.ulRouteRowNum, 0u);
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    ASSERT_EQ(CNEM_BuildNemInfo(cfg, "198.18.0.1:443", routes, info), 0u);
    EXPECT_EQ(info.ulRouteNum, 0u);
    EXPECT_EQ(info.pstRoute, nullptr);
}

TEST(CnemNetCfg, BytesPastTheRowsAreIgnored) {
    NetCfgReply r = static_reply();
    r.route_type = 1;
    r.route_num = 1;
    r.rows = {{ip(198, 18, 7, 7), ip(255, 255, 255, 0), 0}};
    r.pad_to_max = true;
    std::vector<uint8_t> reply = pelk::tunnel::peer::netcfg_reply(r);
    ASSERT_EQ(reply.size(), CNEM_NETCFG_REPLY_MAX);
    // 188 bytes of fixed part and one 12-byte row end at 200, so the filler starts at the first
    // byte that belongs to no row.
    std::fill(reply.begin() + 200, reply.end(), 0xEE);
    // Makes the reply one byte longer than the maximum size, which is still accepted.
    reply.push_back(0xEE);
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(reply, cfg), 0u);
    EXPECT_EQ(cfg.ulRouteRowNum, 1u);
    // Would read 0xEEEEEEEE if the parser took rows from the filler.
    EXPECT_EQ(cfg.astRouteRows[1].ulDestIP, 0u);
}

struct BadReply {
    const char *name;
    // Edits the description before it is turned into bytes; cut then shortens the finished reply.
    std::function<void(NetCfgReply &)> change;
    size_t cut;  // bytes removed from the end
    const char *line;
};

TEST(CnemNetCfg, BadRepliesFailWithTheirLineAndLeaveTheResultAlone) {
    // Both oversized counts come with no rows, so the reply is too short as well. The expected
    // line shows that the count is checked before the length, and so before a count like
    // 0xFFFFFFFF is multiplied by the row size.
    const std::vector<BadReply> cases = {
        {"route count 65", [](NetCfgReply &r) { r.route_num = 65; }, 0,
         "[65535][Cnem parse new netcfginfo failed][reason:route num larger than max]"},
        {"route count 0xFFFFFFFF", [](NetCfgReply &r) { r.route_num = 0xFFFFFFFF; }, 0,
         "[reason:route num larger than max]"},
        {"static address 0", [](NetCfgReply &r) { r.word0 = 0; }, 0,
         "[65535][Cnem parse vip info from gateway failed][reason:vip is invalid or 0]"},
        {"static address all ones", [](NetCfgReply &r) { r.word0 = 0xFFFFFFFF; }, 0,
         "[reason:vip is invalid or 0]"},
        {"fixed part cut", [](NetCfgReply &) {}, 1,
         "[65535][Cnem parse vip info from gateway failed][Unknow Len]"},
        {"rows cut",
         [](NetCfgReply &r) {
             // Two rows need 188 + 2 * 12 = 212 bytes, and the cut of one leaves 211.
             r.route_type = 1;
             r.route_num = 2;
             r.rows.assign(2, {ip(198, 18, 0, 0), ip(255, 255, 0, 0), 0});
         },
         1, "[reason:reply length 211 < 212]"},
        {"rows missing for another route type",
         [](NetCfgReply &r) {
             // Type 0 keeps no rows, yet the announced row is still required: 188 + 12 = 200
             // bytes.
             r.route_type = 0;
             r.route_num = 1;
         },
         0, "[reason:reply length 188 < 200]"},
        {"empty", [](NetCfgReply &) {}, 188, "[reason:reply length 0 < 188]"},
    };
    for (const BadReply &c : cases) {
        LogCapture log;
        NetCfgReply r = static_reply();
        c.change(r);
        std::vector<uint8_t> reply = pelk::tunnel::peer::netcfg_reply(r);
        reply.resize(reply.size() - c.cut);
        CnemNetCfg cfg{};
        // A marker that shows whether a failed parse has written to the caller's struct.
        cfg.ulMask = 0x5A5A5A5A;
        EXPECT_EQ(CNEM_ParseVip(reply, cfg), 1u) << c.name;
        EXPECT_EQ(cfg.ulMask, 0x5A5A5A5Au) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
        EXPECT_FALSE(log.has("gateway ok")) << c.name;
    }
}

// The upper edge of the count check, next to the refused 65: 188 + 64 * 12 = 956 bytes, which is
// also the maximum reply size.
TEST(CnemNetCfg, SixtyFourRoutesAreTheMost) {
    NetCfgReply r = static_reply();
    r.route_type = 1;
    r.route_num = 64;
    for (uint32_t i = 0; i < 64; ++i) {
        // The row index goes into the third octet, so the check of the last route would notice a
        // row lost, repeated or out of order.
        r.rows.push_back({ip(198, 19, static_cast<uint8_t>(i), 1), ip(255, 255, 255, 0), 0});
    }
    const std::vector<uint8_t> reply = pelk::tunnel::peer::netcfg_reply(r);
    ASSERT_EQ(reply.size(), CNEM_NETCFG_REPLY_MAX);
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(reply, cfg), 0u);
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    ASSERT_EQ(CNEM_BuildNemInfo(cfg, "198.18.0.1:443", routes, info), 0u);
    ASSERT_EQ(info.ulRouteNum, 64u);
    EXPECT_EQ(info.pstRoute[63].ullDest, uint64_t{ip(198, 19, 63, 0)});
}

// Type 1 with a count of 0 parses, and the contradiction is found only when the settings are
// built. Type 2 without rows passes both steps.
TEST(CnemNetCfg, RouteListWithoutRowsCannotBecomeSettings) {
    LogCapture log;
    NetCfgReply r = static_reply();
    r.route_type = 1;
    r.route_num = 0;
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(pelk::tunnel::peer::netcfg_reply(r), cfg), 0u);
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    // A marker: a failed build must leave the caller's settings as they were.
    info.ulVirtualIP = 77;
    EXPECT_EQ(CNEM_BuildNemInfo(cfg, "198.18.0.1:443", routes, info), 1u);
    EXPECT_EQ(info.ulVirtualIP, 77u);
    EXPECT_TRUE(
        log.has("[65535][Cnem vnic set failed][reason:routeTbl failed RouteTblNum : 0 "
                "RouteType : 1]"))
        << log.dump();
}

TEST(CnemNetCfg, GatewayTextMustNameAnIpv4Address) {
    struct Case {
        const char *text;
        uint32_t addr;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"198.18.0.1", ip(198, 18, 0, 1)},
        {"198.18.0.1:443", ip(198, 18, 0, 1)},
        {"198.18.0.1:443:9", ip(198, 18, 0, 1)},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0:443", 0},
        {"gw.example:443", 0},
        {"198.18.0.256", 0},
        {"198.18.0", 0},
        {"198.18.0.1 ", 0},
        {"", 0},
        {":443", 0},
        {"1234567890123456:1", 0},
    };
    for (const Case &c : cases) {
        uint32_t addr = 0;
        EXPECT_EQ(CNEM_GatewayHostAddr(c.text, addr) == 0, c.addr != 0) << c.text;
        EXPECT_EQ(addr, c.addr) << c.text;
    }

    LogCapture log;
    CnemNetCfg cfg{};
    ASSERT_EQ(CNEM_ParseVip(pelk::tunnel::peer::netcfg_reply(static_reply()), cfg), 0u);
    std::vector<CnemRoute> routes;
    cnemInfo info{};
    // The parsed reply is valid here, so the failure comes from the gateway text alone: a host
    // name is not resolved.
    EXPECT_EQ(CNEM_BuildNemInfo(cfg, "gw.example:443", routes, info), 1u);
    EXPECT_TRUE(log.has("[65535][Cnem vnic set failed][reason:inet addr failed]")) << log.dump();
}

}  // namespace
