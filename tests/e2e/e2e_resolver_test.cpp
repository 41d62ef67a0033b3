// The resolver file across the real processes, in every mode: a DHCP client
// of the LAN writes its server into the file while the tunnel is up (in
// place, as at a lease renewal); the tunnel's server is back in the file
// within the event bound, the tunnel stays up, and the switch-off puts back
// the file the DHCP client wrote, not the one from before the tunnel.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

constexpr const char *kLeased = "# from the LAN's DHCP server\nnameserver 198.18.7.7\n";
constexpr const char *kTunnelServer = "nameserver 198.18.100.53\n";

class ResolverFile : public TunnelFixture {};

TEST_F(ResolverFile, ARewriteWhileConnectedTakesTheTunnelsServerAgainAndReturnsAtTheEnd) {
    struct Mode {
        const char *name;
        const char *transfer_mode;
    };
    for (const Mode &mode : {Mode{"reliable", "0"}, Mode{"quick", "1"}, Mode{"adaptive", "2"}}) {
        SCOPED_TRACE(mode.name);
        const std::string original = world_->ReadFile(world_->resolv_conf());
        ASSERT_NO_FATAL_FAILURE(Connect(mode.transfer_mode));
        ASSERT_TRUE(Contains(world_->ReadFile(world_->resolv_conf()), kTunnelServer));

        std::ofstream(world_->resolv_conf(), std::ios::binary | std::ios::trunc) << kLeased;
        EXPECT_TRUE(Eventually([&] {
            const std::string conf = world_->ReadFile(world_->resolv_conf());
            return Contains(conf, kTunnelServer) && !Contains(conf, "198.18.7.7");
        })) << world_->ReadFile(world_->resolv_conf());
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);

        ASSERT_NO_FATAL_FAILURE(Disconnect());
        EXPECT_EQ(world_->ReadFile(world_->resolv_conf()), kLeased);
        // The next round starts from the machine's own file.
        std::ofstream(world_->resolv_conf(), std::ios::binary | std::ios::trunc) << original;
    }
}

}  // namespace
}  // namespace pelk::e2e
