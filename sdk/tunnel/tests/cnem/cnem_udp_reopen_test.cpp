// A reconnect in the UDP tunnel whose TLS connection opens but whose new UDP
// socket cannot be: the attempt fails, and the new TLS connection is closed
// at once, so that the gateway is not left a connection nothing will use
// (it would hold it until its own time-out, here a minute).
//
// The suite runs in a network namespace of its own, entered before the
// engine's threads exist, so that it can refuse the UDP socket's connect
// with a policy rule (any UDP flow to the tunnel's port: prohibit) while
// TCP to the gateway passes. The local table's rule moves behind it, as
// loopback addresses are found there first.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/support/child_process.h"
#include "platform/tests/support/tcp_table.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

// Why the suite's own network namespace could not be made, or "".
std::string g_no_network = "not set up";

class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        g_no_network =
            pelk_test::NamespacesUnavailable("a network namespace of the suite's own needs root");
        if (!g_no_network.empty()) {
            return;
        }
        // Every thread started later shares the namespace of the one that
        // starts it; a thread started before would stay outside.
        std::error_code ec;
        const auto threads =
            std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                          std::filesystem::directory_iterator());
        if (ec || threads != 1) {
            g_no_network = "the process already runs " + std::to_string(threads) + " threads";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            g_no_network = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        const pelk_test::ToolResult lo =
            pelk_test::RunTool({pelk_test::IpProgram(), "link", "set", "lo", "up"});
        if (lo.status != 0) {
            g_no_network = "loopback up: " + lo.output;
        }
    }
};

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr uint32_t kNeverSeconds = 600;

// The client's TCP connections to `port` that are not closed yet (the
// kernel's table of this namespace, by the remote port), as text.
std::string client_connections_to(uint16_t port) {
    std::string out;
    for (const pelk_test::TcpEntry &e : pelk_test::TcpSocketsTo(port)) {
        // TIME-WAIT and CLOSE send nothing more.
        if (e.state != pelk_test::kTcpTimeWait && e.state != pelk_test::kTcpClose) {
            out += e.line;
        }
    }
    return out;
}

class UdpReopenTest : public GwCnemTest {};

TEST_F(UdpReopenTest, ANewTlsConnectionIsClosedWhenItsUdpSocketCannotBeOpened) {
    ASSERT_TRUE(g_no_network.empty()) << g_no_network;
    // Only the dropped link starts the reconnect, and the failed attempt
    // waits for a tick that does not come while the case looks.
    CNEM_Keepalive_SetSeconds(kNeverSeconds, kNeverSeconds);
    pelk::gw::Config c = base_config();
    c.io_timeout_ms = 60000;
    const uint16_t udp_port = netc_test::free_port();
    c.tunnel.udp_port = udp_port;
    start_gateway(c);
    ASSERT_TRUE(bring_up_gw(CNEM_TUNNELMODE_UDP));
    ASSERT_TRUE(ping(1));
    const uint16_t tls_port = gw_->port(0);
    const std::string ip = pelk_test::IpProgram();
    for (const std::vector<std::string> &rule :
         {std::vector<std::string>{ip, "rule", "add", "pref", "100", "lookup", "local"},
          std::vector<std::string>{ip, "rule", "del", "pref", "0", "lookup", "local"},
          std::vector<std::string>{ip, "rule", "add", "pref", "10", "ipproto", "udp", "dport",
                                   std::to_string(udp_port), "prohibit"}}) {
        const pelk_test::ToolResult r = pelk_test::RunTool(rule);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::string drop = R"({"cmd":"drop_link","session":)" + std::to_string(kSession) + "}";
    ASSERT_NE(control(drop).find("\"ok\":true"), std::string::npos);
    // The attempt is counted as failed once it has closed what it opened.
    ASSERT_TRUE(eventually([] {
        return Recorder::get().count_log("[Cnem reconnect][current reconnect times = 0]") >= 1;
    })) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log("[Cnem SSL reconnect ok]"), 1u) << "TLS did connect";
    EXPECT_EQ(Recorder::get().count_log("[Cnem UDPS reconnect failed]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[Cnem Reconnect OK]"), 0u);
    EXPECT_TRUE(eventually([&] { return client_connections_to(tls_port).empty(); }))
        << "left open:\n"
        << client_connections_to(tls_port);
    EXPECT_TRUE(Recorder::get().results().empty());
}

}  // namespace
}  // namespace cnem_test
