// What the service tells of the host's routing beside the tunnel's table:
// which of the tunnel's destinations a rule ahead of its own takes, and the
// host routes the tunnel's table takes over, each told once.
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <mutex>
#include <string>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/service/host_tells.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

constexpr int kTun = 9;
constexpr int kWifi = 2;

// A full tunnel: both halves into the tunnel, the gateway 198.18.1.1 and
// the LAN's router 198.18.20.1 kept outside, a pushed net 198.18.2.0/24.
TableView FullTunnel() {
    TableView v;
    v.tun_ifindex = kTun;
    v.ipv6_blocked = true;
    v.into_tunnel = {{0x00000000u, 1}, {0x80000000u, 1}, {0xc6120200u, 24}};
    v.outside = {{0xc6120101u, 32}, {0xc6121401u, 32}};
    v.claims = {{0xc6120200u, 24}};
    return v;
}

AnyTableRoute Route(uint32_t table, uint32_t address, int length, int ifindex,
                    uint8_t type = RTN_UNICAST) {
    AnyTableRoute r;
    r.table = table;
    r.destination = ipv4_prefix(address, length);
    r.type = type;
    r.ifindex = ifindex;
    return r;
}

HostRule Rule(uint8_t action, uint32_t table, AnyPrefix destination = {}, int suppress = -1,
              bool inverted = false) {
    HostRule r;
    r.priority = 1000;
    r.action = action;
    r.table = table;
    r.destination = destination;
    r.suppress_prefixlength = suppress;
    r.inverted = inverted;
    return r;
}

TEST(HostTells, ARuleAheadTakesWhatItsTableDecidesOfTheTunnelsClaims) {
    const std::vector<AnyTableRoute> routes = {
        Route(kMainTable, 0, 0, kWifi),             // the default route
        Route(kMainTable, 0xc6120900u, 24, kWifi),  // a LAN route
        Route(kMainTable, 0xc6121401u, 32, kWifi),  // kept outside already
        Route(kMainTable, 0xc6120200u, 24, kTun),   // the tunnel's own link
        Route(kMainTable, 0xc6124d00u, 24, 0, RTN_UNREACHABLE),
        Route(kMainTable, 0xc6124e00u, 24, kWifi, RTN_THROW),
        Route(100, 0xc6120200u, 24, kWifi),  // another table
    };
    struct Case {
        const char *name;
        HostRule rule;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"main without its default route",
         Rule(FR_ACT_TO_TBL, kMainTable, {}, 0),
         {"198.18.9.0/24", "198.18.77.0/24 (refused)"}},
        {"main whole",
         Rule(FR_ACT_TO_TBL, kMainTable),
         {"0.0.0.0/0", "198.18.9.0/24", "198.18.77.0/24 (refused)"}},
        {"a table of its own", Rule(FR_ACT_TO_TBL, 100), {"198.18.2.0/24"}},
        {"to a prefix of the table's routes",
         Rule(FR_ACT_TO_TBL, 100, ipv4_prefix(0xc6120000u, 16)),
         {"198.18.2.0/24"}},
        {"to a prefix beside them", Rule(FR_ACT_TO_TBL, 100, ipv4_prefix(0x0a000000u, 8)), {}},
        {"refusing a claim",
         Rule(FR_ACT_UNREACHABLE, 0, ipv4_prefix(0xc6120280u, 25)),
         {"198.18.2.128/25"}},
        {"refusing what the tunnel keeps outside",
         Rule(FR_ACT_UNREACHABLE, 0, ipv4_prefix(0xc6121401u, 32)),
         {}},
        {"inverted: any destination",
         Rule(FR_ACT_BLACKHOLE, 0, ipv4_prefix(0x0a000000u, 8), -1, true),
         {"0.0.0.0/0"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(taken_by(c.rule, routes, FullTunnel()), c.taken) << c.name;
    }
}

TEST(HostTells, OnlyRulesThatCanDecideStandAhead) {
    struct Case {
        const char *name;
        HostRule rule;
        uint32_t priority;
        bool ahead;
    };
    HostRule jump = Rule(FR_ACT_GOTO, 0);
    jump.goto_priority = 30000;
    HostRule short_jump = jump;
    short_jump.goto_priority = 20000;
    const std::vector<Case> cases = {
        {"main, ahead", Rule(FR_ACT_TO_TBL, kMainTable), 1000, true},
        {"main, behind", Rule(FR_ACT_TO_TBL, kMainTable), 32766, false},
        {"the local table", Rule(FR_ACT_TO_TBL, RT_TABLE_LOCAL), 0, false},
        {"the tunnel's table", Rule(FR_ACT_TO_TBL, kTunnelTable), 100, false},
        {"a nop", Rule(FR_ACT_NOP, 0), 100, false},
        {"a jump past the tunnel's rule", jump, 100, true},
        {"a jump that lands ahead", short_jump, 100, false},
    };
    for (Case c : cases) {
        c.rule.priority = c.priority;
        EXPECT_EQ(rule_ahead(c.rule), c.ahead) << c.name;
    }
}

// The lines the tellers log, gathered.
class Lines {
public:
    Lines() {
        set_foundation_log_hook([this](LogLevel, std::string_view l) {
            const std::lock_guard<std::mutex> hold(mutex_);
            lines_.emplace_back(l);
        });
    }
    ~Lines() { set_foundation_log_hook({}); }
    size_t count(const std::string &part) const {
        const std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const std::string &l : lines_) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(HostTells, AHostRouteTheTunnelTakesIsToldOnceWhileItStands) {
    Lines lines;
    HostTells tells;
    const HostRoute lan{{0xc6120900u, 24}, 0, kWifi};
    const HostRoute kept{{0xc6121401u, 32}, 0, kWifi};
    tells.tell_overridden({lan, kept}, {}, FullTunnel());
    tells.tell_overridden({lan, kept}, {}, FullTunnel());
    EXPECT_EQ(lines.count("host route 198.18.9.0/24 (link 2) is not kept outside the tunnel"), 1u);
    EXPECT_EQ(lines.count("198.18.20.1/32"), 0u);
}

// A route that comes and goes (a flapping link's, a DHCP client renewing
// again and again) is told once a session, not each time it comes; a new
// session tells it again.
TEST(HostTells, ARouteThatComesAndGoesIsToldOnceASession) {
    Lines lines;
    HostTells tells;
    const HostRoute lan{{0xc6120900u, 24}, 0, kWifi};
    constexpr int kFlaps = 100;
    for (int i = 0; i < kFlaps; ++i) {
        tells.tell_overridden({lan}, {}, FullTunnel());
        tells.tell_overridden({}, {}, FullTunnel());
    }
    EXPECT_EQ(lines.count("host route 198.18.9.0/24"), 1u);
    tells.reset();
    tells.tell_overridden({lan}, {}, FullTunnel());
    EXPECT_EQ(lines.count("host route 198.18.9.0/24"), 2u);
}

// A host with more routes the tunnel takes than are remembered: one line
// says so, and the lines stay within the bound.
TEST(HostTells, TheRoutesToldAreBounded) {
    Lines lines;
    HostTells tells;
    std::vector<HostRoute> host;
    for (uint32_t i = 0; i < kToldRoutesBound + 10; ++i) {
        host.push_back({{0x0a000000u + (i << 8), 24}, 0, kWifi});
    }
    tells.tell_overridden(host, {}, FullTunnel());
    tells.tell_overridden(host, {}, FullTunnel());
    EXPECT_EQ(lines.count("pelkvpnd: host route "), kToldRoutesBound);
    EXPECT_EQ(lines.count("host routes told this session: further ones are not"), 1u);
}

}  // namespace
}  // namespace pelk::ios::ne
