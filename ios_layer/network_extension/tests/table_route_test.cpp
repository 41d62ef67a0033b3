// The reader of the kernel's route dump, on the committed seeds of its fuzz
// target (routes of the tunnel's table as the kernel listed them: the
// tunnel's half, twins of it through the LAN's router, of another TOS and
// metric, a refusing route, a multipath one, the IPv6 block and an IPv6
// half through a link-local router): each reads whole, no cut or flipped
// message is read beyond its end, and a route is the tunnel's only when it
// is one of the tunnel's in every part.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/kernel_tables.h"
#include "ios_layer/network_extension/service/tunnel_table.h"

namespace pelk::ios::ne {
namespace {

std::vector<uint8_t> seed(const std::string &name) {
    std::ifstream in(std::string(PELK_NE_CORPUS_DIR) + "/ios_ne_table_route_fuzzer/" + name,
                     std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// bytes as one whole message of a receive buffer.
std::optional<AnyTableRoute> decode(const std::vector<uint8_t> &bytes) {
    std::vector<uint32_t> buf((bytes.size() + 3) / 4 + 1);
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
    h->nlmsg_len = static_cast<uint32_t>(bytes.size());
    return decode_table_route(h);
}

// The links of the namespace the seeds were taken in.
constexpr int kLan = 3;
constexpr int kTun = 5;

struct Case {
    const char *seed;
    const char *text;
};

const Case kCases[] = {
    {"tunnel_half", "route 128.0.0.0/1 (link 5) table 20555"},
    {"twin_via_router", "route 128.0.0.0/1 (link 3, via 198.18.20.1) table 20555"},
    {"tos_metric_twin",
     "route 128.0.0.0/1 (link 3, via 198.18.20.1, tos 16, metric 7) table 20555"},
    {"unreachable", "route unreachable 198.18.1.1/32 table 20555"},
    {"multipath", "route 198.18.9.0/24 (link 3, via 198.18.20.1, 1 more next hops) table 20555"},
    {"ipv6_block", "route unreachable ::/1 (link 1, metric 1024) table 20555"},
    {"ipv6_half_via_link_local", "route 8000::/1 (link 3, via fe80::1, metric 1) table 20555"},
};

TEST(TableRouteReader, ReadsEachRouteWhole) {
    for (const Case &c : kCases) {
        const std::vector<uint8_t> bytes = seed(c.seed);
        ASSERT_GT(bytes.size(), sizeof(nlmsghdr)) << c.seed;
        const std::optional<AnyTableRoute> route = decode(bytes);
        ASSERT_TRUE(route) << c.seed;
        EXPECT_EQ(table_route_text(*route), c.text) << c.seed;
        EXPECT_EQ(route->message, bytes) << c.seed;
    }
}

TEST(TableRouteReader, ACutOrFlippedMessageIsReadWithinItsBytesOrNotAtAll) {
    for (const Case &c : kCases) {
        const std::vector<uint8_t> bytes = seed(c.seed);
        for (size_t length = sizeof(nlmsghdr); length < bytes.size(); ++length) {
            const std::optional<AnyTableRoute> route =
                decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length));
            if (length < NLMSG_LENGTH(sizeof(rtmsg))) {
                EXPECT_FALSE(route) << c.seed << " cut at " << length;
            } else if (route) {
                EXPECT_EQ(route->message.size(), length) << c.seed;
            }
        }
        for (size_t bit = sizeof(nlmsghdr) * 8; bit < bytes.size() * 8; ++bit) {
            std::vector<uint8_t> flipped = bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            if (const std::optional<AnyTableRoute> route = decode(flipped)) {
                EXPECT_LE(route->destination.length,
                          route->destination.family == kRuleIpv6 ? 128 : 32)
                    << c.seed << " bit " << bit;
            }
        }
    }
}

// Of the seeds, only the tunnel's half and its IPv6 block are the tunnel's
// own: a twin of one of its prefixes through another next hop, of another
// TOS or metric, is another program's.
TEST(TableRouteReader, ARouteIsTheTunnelsOnlyWhenWholeTheSame) {
    const std::vector<AnyTableRoute> ours = {
        table_entry({{0x80000000u, 1}, 0, kTun, kTunnelTable}),
        table_entry({{0xc6120101u, 32}, 0, kRefused, kTunnelTable}),
        ipv6_unreachable_entry(0, kTunnelTable),
        // The LAN's router kept outside: another prefix than the twins'.
        table_entry({{0xc6121401u, 32}, 0, kLan, kTunnelTable}),
        // The multipath route's first hop alone.
        table_entry({{0xc6120900u, 24}, 0xc6121401u, kLan, kTunnelTable}),
    };
    const std::vector<std::pair<const char *, bool>> cases = {
        {"tunnel_half", true},
        {"twin_via_router", false},
        {"tos_metric_twin", false},
        {"unreachable", true},
        {"multipath", false},
        {"ipv6_block", true},
        {"ipv6_half_via_link_local", false},
    };
    for (const auto &[name, owned] : cases) {
        const std::optional<AnyTableRoute> route = decode(seed(name));
        ASSERT_TRUE(route) << name;
        EXPECT_EQ(std::any_of(ours.begin(), ours.end(),
                              [&](const AnyTableRoute &o) { return same_table_route(o, *route); }),
                  owned)
            << name;
    }
}

}  // namespace
}  // namespace pelk::ios::ne
