// The path to the gateway moves to a dock while the old uplink still works,
// on a routed network without address translation: the real pelkvpnd with
// the fake extension program in a network namespace of the test's own,
// whose two uplinks lead to one namespace beyond that holds the gateway's
// host (198.19.200.1, with an echo service on a port of its own). The move
// ends the extension's connection from the old local address, so that the
// engine reconnects on the new path, and leaves another program's
// connection from the same address alone: it lives on.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "platform/base/unique_fd.h"

namespace pelk::ios::test {
namespace {

constexpr const char *kGateway = "198.19.200.1";
// The gateway host's echo service: a terminal session to it in the small.
constexpr uint16_t kEchoPort = 2222;

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// A TCP connection to the gateway's host from the namespace at netns_path,
// made the way any program there makes one: no address or device chosen.
// Invalid (the reason in *why) when it cannot be made.
UniqueFd connect_from(const std::string &netns_path, std::string *why) {
    UniqueFd out;
    std::thread([&] {
        const UniqueFd netns(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!netns || ::setns(netns.get(), CLONE_NEWNET) != 0) {
            *why = std::string("setns: ") + std::strerror(errno);
            return;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(kEchoPort);
        ::inet_pton(AF_INET, kGateway, &peer.sin_addr);
        // The echo service may still be starting.
        eventually([&] {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (fd &&
                ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0) {
                out = std::move(fd);
                return true;
            }
            *why = std::string("connect: ") + std::strerror(errno);
            return false;
        });
    }).join();
    return out;
}

// Sends text on fd and reads its echo: what came back, or what failed.
std::string echo(int fd, const std::string &text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return std::string("send: ") + std::strerror(errno);
    }
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    while (got.size() < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return got + " (nothing more came)";
        }
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return got + (n < 0 ? std::string(" (recv: ") + std::strerror(errno) + ")"
                                : std::string(" (closed)"));
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class GatewayMove : public ServiceNetnsTest {
protected:
    GatewayMove() : ServiceNetnsTest(/*own_netns=*/true) {}

    void SetUp() override {
        ServiceNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string far = ns_->peer();
        // The dock: uplink1 198.18.3.2/24 to the same namespace beyond
        // (198.18.3.1), with no default route yet; the Wi-Fi's default is
        // the worse one a dock's outranks. Both namespaces check a packet's
        // source loosely (a reply may come in by the other link), as
        // Debian sets it.
        for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                 {"-n", far, "link", "set", "lo", "up"},
                 {"-n", far, "addr", "add", std::string(kGateway) + "/32", "dev", "lo"},
                 {"-n", ns_->name(), "link", "add", "uplink1", "type", "veth", "peer", "name",
                  "gw1", "netns", far},
                 {"-n", ns_->name(), "addr", "add", "198.18.3.2/24", "dev", "uplink1"},
                 {"-n", far, "addr", "add", "198.18.3.1/24", "dev", "gw1"},
                 {"-n", far, "link", "set", "gw1", "up"},
                 {"-n", ns_->name(), "link", "set", "uplink1", "up"},
                 {"-n", ns_->name(), "route", "del", "default"},
                 {"-n", ns_->name(), "route", "add", "default", "via", "198.18.0.1", "dev",
                  "uplink0", "metric", "600"},
             }) {
            std::vector<std::string> argv = {pelk_test::IpProgram()};
            argv.insert(argv.end(), step.begin(), step.end());
            const ToolResult r = pelk_test::RunTool(argv);
            ASSERT_EQ(r.status, 0) << step[3] << ": " << r.output;
        }
        for (const std::string &netns : {ns_->name(), far}) {
            const ToolResult r =
                pelk_test::RunTool({pelk_test::IpProgram(), "netns", "exec", netns, "sysctl", "-qw",
                                    "net.ipv4.conf.all.rp_filter=2"});
            ASSERT_EQ(r.status, 0) << r.output;
        }
        const std::string socat = pelk_test::FindProgram({"/usr/bin/socat", "/bin/socat"});
        ASSERT_FALSE(socat.empty()) << "socat is missing (scripts/setup installs it)";
        std::string why;
        echo_service_ =
            pelk_test::Child::Start({.netns = far,
                                     .argv = {socat,
                                              "TCP-LISTEN:" + std::to_string(kEchoPort) +
                                                  ",bind=" + kGateway + ",reuseaddr,fork",
                                              "PIPE"},
                                     .log_file = tmp_.file("socat.log")},
                                    &why);
        ASSERT_TRUE(echo_service_) << why;
        service_ = ServiceProcess::start({ns_->name(),
                                          "",
                                          tmp_.path(),
                                          runtime_,
                                          {"--provider", PELK_FAKE_PROVIDER_PATH, "--dns", "none"}},
                                         &why, {.log_file = tmp_.file("pelkvpnd.log")});
        ASSERT_TRUE(service_) << why;
    }

    // A full tunnel to the gateway.
    ManagerPtr connect() {
        ManagerPtr m = save("office", [](NETunnelProviderProtocol &p) {
            p.server_address = kGateway;
            p.username = "office";
        });
        const Dictionary options = {{"remote", Value(kGateway)},
                                    {"address", Value("198.19.100.2")},
                                    {"mask", Value("255.255.255.255")},
                                    {"routes", Value("default")}};
        NEError error;
        EXPECT_TRUE(m->connection().start_vpn_tunnel(options, &error)) << describe(error);
        EXPECT_TRUE(wait_status(NEVPNStatus::kConnected));
        return m;
    }

    std::string path_of_gateway() const {
        return ns_->exec({"ip", "route", "get", kGateway}).output;
    }

    // The service's log, read once it stopped.
    std::string stop_service() {
        ne::ServiceClient::shared().disconnect();
        EXPECT_EQ(service_->stop(), 0);
        service_.reset();
        std::ifstream in(tmp_.file("pelkvpnd.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<pelk_test::Child> echo_service_;
};

// The extension and another program (a terminal session to the gateway's
// host) each hold a connection to the gateway from the Wi-Fi's address when
// a dock brings a better default route: the extension's is ended, to be
// made again on the dock; the other program's goes on, its packets leaving
// by the dock from the Wi-Fi's address and its replies coming back by the
// Wi-Fi.
TEST_F(GatewayMove, TheMoveEndsTheExtensionsConnectionAndNoOtherProgramsOne) {
    ManagerPtr m = connect();
    ASSERT_TRUE(contains(path_of_gateway(), "via 198.18.0.1 dev uplink0")) << path_of_gateway();
    const std::string dial = "{\"action\":\"dial\",\"to\":\"" + std::string(kGateway) +
                             "\",\"port\":" + std::to_string(kEchoPort) + "}";
    const std::optional<Data> dialed = ask_message(m, dial);
    ASSERT_TRUE(dialed);
    ASSERT_TRUE(contains(std::string(dialed->begin(), dialed->end()), "198.18.0.2:"))
        << std::string(dialed->begin(), dialed->end());
    std::string why;
    const UniqueFd session = connect_from(ns_->path(), &why);
    ASSERT_TRUE(session) << why;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(session.get(), reinterpret_cast<sockaddr *>(&local), &size), 0);
    ASSERT_EQ(ntohl(local.sin_addr.s_addr), 0xc6120002u) << "from 198.18.0.2";
    ASSERT_EQ(echo(session.get(), "before the dock\n"), "before the dock\n");
    const auto extension_says = [&] {
        const std::optional<Data> d = ask(m, "dialed");
        return d ? std::string(d->begin(), d->end()) : std::string("no answer");
    };
    ASSERT_EQ(extension_says(), "open\n");

    ASSERT_EQ(ns_->exec({"ip", "route", "add", "default", "via", "198.18.3.1", "dev", "uplink1",
                         "metric", "100"})
                  .status,
              0);
    EXPECT_TRUE(eventually([&] { return contains(path_of_gateway(), "dev uplink1"); }))
        << path_of_gateway();
    EXPECT_TRUE(eventually([&] { return extension_says() != "open\n"; })) << extension_says();
    EXPECT_EQ(extension_says(), "ended: Software caused connection abort\n");
    // The other program's connection passes data both ways after the move.
    EXPECT_EQ(echo(session.get(), "after the dock\n"), "after the dock\n");
    tcp_info info{};
    size = sizeof info;
    ASSERT_EQ(::getsockopt(session.get(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);

    m->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
    const std::string log = stop_service();
    EXPECT_TRUE(contains(log,
                         "the path to the gateway 198.19.200.1 now leaves from 198.18.3.2 (was "
                         "198.18.0.2): 1 connections from elsewhere ended"))
        << log;
}

}  // namespace
}  // namespace pelk::ios::test
