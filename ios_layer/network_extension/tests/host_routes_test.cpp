// The path outside the tunnel as the host's main table gives it: longest
// prefix first, then the lowest metric; a route that refuses traffic ends
// the look-up with no path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"

namespace pelk::ios::ne {
namespace {

TEST(HostRoutes, TheLongestPrefixThenTheLowestMetricGivesThePath) {
    const uint32_t wifi_router = 0xc6120101u;    // 198.18.1.1
    const uint32_t mobile_router = 0xc6120201u;  // 198.18.2.1
    const std::vector<HostRoute> host = {
        {{0, 0}, wifi_router, 2, 600, true},          {{0, 0}, mobile_router, 3, 100, true},
        {{0xc6120100u, 24}, 0, 2, 0, true},            // 198.18.1.0/24 on the Wi-Fi
        {{0xc6130000u, 16}, 0, 0, 0, false},           // 198.19.0.0/16 unreachable
        {{0xc6130500u, 24}, wifi_router, 2, 0, true},  // 198.19.5.0/24
    };
    HostRoute dead_mobile = host[1];
    dead_mobile.live = false;
    struct Case {
        const char *name;
        std::vector<HostRoute> table;
        uint32_t address;
        std::optional<OuterPath> path;
    };
    const std::vector<Case> cases = {
        {"the default route of the lower metric", host, 0xc6121401u, OuterPath{mobile_router, 3}},
        {"a link's own subnet", host, 0xc6120109u, OuterPath{0, 2}},
        {"a route that refuses", host, 0xc6130101u, std::nullopt},
        {"a longer prefix inside a refusing one", host, 0xc6130505u, OuterPath{wifi_router, 2}},
        {"no route at all", {}, 0xc6121401u, std::nullopt},
        {"only the link's subnet", {host[2]}, 0xc6121401u, std::nullopt},
        {"a route whose link is down",
         {host[0], dead_mobile},
         0xc6121401u,
         OuterPath{wifi_router, 2}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(best_outer_path(c.table, c.address), c.path) << c.name;
    }
}

}  // namespace
}  // namespace pelk::ios::ne
