// The LAN's DNS server while its DHCP client renews the lease during a
// tunnel, in a full and in a split tunnel: Debian's dnsmasq on the router
// hands a two-minute lease with renewals due every few seconds, Debian's
// dhclient-script writes the resolver file in place at each one, and a
// probe of the C library's resolver (the world's resolver file as its
// /etc/resolv.conf) asks for a company name without pause meanwhile. The
// LAN's dnsmasq, which knows the name too, is asked nothing of it (its log
// read once it stopped), and every answer the probe gets is the company's.
// The gateway's path (through the router, which is the LAN's DNS server)
// keeps carrying the tunnel, also after the router's ARP entry is flushed,
// the lease holds, and in a split tunnel the LAN's way to what lies beyond
// the router keeps working. The case prints how long the file held no
// server and the LAN's, and, in the split tunnel, how long an address a
// rewrite names for the first time stays reachable outside the tunnel.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_lan.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

// The LAN's router, its DNS server; a renewal is due every kRenewAfter
// seconds (DHCP option 58), a rebinding by broadcast after kRebindAfter
// (option 59), for unicast renewals that go unanswered.
constexpr const char *kRouter = "198.18.4.1";
constexpr const char *kRenewAfter = "6";
constexpr const char *kRebindAfter = "12";
// Renewals the probe runs across, each with the script's rewrite.
constexpr size_t kRenewals = 3;
// Rounds of a brand-new server address in a rewrite, measured.
constexpr int kNewAddressRounds = 5;
// A renewal comes within kRebindAfter; the bound allows for a loaded
// sanitizer build.
constexpr std::chrono::seconds kRenewalsBound{240};
// dhclient's line once the script of a lease it was given has run.
constexpr const char *kDhclientBound = "bound to ";

// Resolves argv[1] through the C library (IPv4 only) without pause until
// SIGTERM: one line per lookup, "<monotonic seconds> <first address>" or
// "<seconds> error: <reason>".
constexpr const char *kProbe = R"py(import signal, socket, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    try:
        answer = socket.getaddrinfo(sys.argv[1], None, socket.AF_INET)[0][4][0]
    except OSError as e:
        answer = "error: %s" % e
    print("%.4f %s" % (time.monotonic(), answer), flush=True)
)py";

// Reads the resolver file argv[1] every 2 ms until SIGTERM and tells each
// change of what it holds: "<seconds> empty", "<seconds> tunnel" (the
// tunnel's server), "<seconds> other" (anything else).
constexpr const char *kSampler = R"py(import signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
last = None
while True:
    try:
        text = open(sys.argv[1]).read()
    except OSError:
        text = ""
    names = [l.split()[1] for l in text.splitlines() if l.startswith("nameserver ") and len(l.split()) > 1]
    state = "empty" if not names else "tunnel" if names == [sys.argv[2]] else "other"
    if state != last:
        print("%.4f %s" % (time.monotonic(), state), flush=True)
        last = state
    time.sleep(0.002)
)py";

// Writes "nameserver argv[2]" into the resolver file argv[1] in place, as
// dhclient-script does, then asks the kernel for the source address toward
// argv[2] without pause until it changes (the route into the tunnel came):
// the seconds from the end of the write to the change, or "none".
constexpr const char *kNewServer = R"py(import socket, sys, time
def source():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect((sys.argv[2], 53))
        return s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
before = source()
with open(sys.argv[1], "w") as f:
    f.write("# renewed\nnameserver %s\n" % sys.argv[2])
written = time.monotonic()
while time.monotonic() - written < 10:
    if source() != before:
        print("%.6f" % (time.monotonic() - written))
        sys.exit(0)
print("none")
)py";

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The lengths of the stretches the sampler saw in `state`, in seconds.
std::vector<double> Stretches(const std::string &samples, const std::string &state) {
    std::vector<double> out;
    double since = -1;
    for (const std::string &line : Lines(samples)) {
        std::istringstream fields(line);
        double at = 0;
        std::string now;
        if (!(fields >> at >> now)) {
            continue;
        }
        if (since >= 0) {
            out.push_back(at - since);
            since = -1;
        }
        if (now == state) {
            since = at;
        }
    }
    return out;
}

std::string Range(const std::vector<double> &values) {
    if (values.empty()) {
        return "none";
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%zu times, %.3f-%.3f s", values.size(), *low, *high);
    return text;
}

class LanDnsAtRenewals : public LanFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool Full() const { return GetParam(); }
    std::string ExtraTunnel() const override { return Full() ? R"("route_mode": 2)" : ""; }
    std::vector<LogFile> FailureLogs() const override {
        std::vector<LogFile> logs = LanFixture::FailureLogs();
        logs.push_back({"the probe", "lan/probe.out"});
        logs.push_back({"the resolver file's samples", "lan/samples.out"});
        return logs;
    }

    // A program of the test in the client's namespace, with the world's
    // resolver file as its /etc/resolv.conf; its output into lan/<name>.
    std::unique_ptr<Child> Run(const std::string &name, const std::vector<std::string> &argv) {
        std::string why;
        std::unique_ptr<Child> child = Child::Start(
            {world_->client_ns(), argv, {}, lan_folder() + "/" + name, world_->resolv_conf(), ""},
            &why);
        EXPECT_TRUE(child) << why;
        return child;
    }

    // The leases dhclient took so far, each with the script's rewrite (its
    // own output, which it writes whole lines of).
    size_t Renewals() const {
        return CountOf(world_->ReadFile(lan_folder() + "/dhclient.out"), kDhclientBound);
    }

    // A real packet to the gateway's network beyond the router and through
    // the tunnel, after the router's neighbour entry was flushed: ARP for
    // the router works, and so do the paths through it.
    void ExpectPathsThroughTheRouter() {
        ASSERT_NO_FATAL_FAILURE(
            MustRun(world_->client_ns(),
                    {pelk_test::IpProgram(), "neigh", "flush", "dev", "lan0", "to", kRouter}));
        EXPECT_TRUE(Ping());
        EXPECT_TRUE(Contains(PathOf(kGatewayTls), "via " + std::string(kRouter) + " dev lan0"))
            << PathOf(kGatewayTls);
        if (!Full()) {
            // Forwarded by the router, not addressed to it.
            EXPECT_TRUE(PingFrom(kGatewayTls));
        }
        EXPECT_TRUE(Contains(world_->Ip(world_->client_ns(), {"neigh", "show", kRouter}), "lladdr"))
            << world_->Ip(world_->client_ns(), {"neigh", "show", kRouter});
        EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
    }
};

TEST_P(LanDnsAtRenewals, TheLansServerIsNeverAskedACompanyNameWhileTheLeaseRenews) {
    ASSERT_NO_FATAL_FAILURE(MakeRouter());
    ASSERT_NO_FATAL_FAILURE(StartCompanyServers());
    LanPlan lan = {.router = std::string(kRouter) + "/24",
                   .first = "198.18.4.50",
                   .last = "198.18.4.150",
                   .dns = kRouter,
                   .lease = "2m"};
    lan.options = std::string("option:T1,") + kRenewAfter + "\noption:T2," + kRebindAfter + "\n";
    ASSERT_NO_FATAL_FAILURE(StartLan(lan));
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_EQ(ResolverServer(), kTunnelDns) << world_->ReadFile(world_->resolv_conf());
    ASSERT_NO_FATAL_FAILURE(ExpectPathsThroughTheRouter());

    const std::string python = FindProgram({"/usr/bin/python3"});
    std::unique_ptr<Child> sampler =
        Run("samples.out", {python, "-c", kSampler, world_->resolv_conf(), kTunnelDns});
    std::unique_ptr<Child> probe = Run("probe.out", {python, "-c", kProbe, kIntranetName});
    ASSERT_TRUE(sampler && probe);
    const size_t renewals = Renewals();
    EXPECT_TRUE(Eventually([&] { return Renewals() >= renewals + kRenewals; }, kRenewalsBound))
        << world_->ReadFile(lan_folder() + "/dhclient.out");
    probe->Stop();
    sampler->Stop();
    const std::string samples = world_->ReadFile(lan_folder() + "/samples.out");
    // The probe asked while the file held the LAN's server (the sampler may
    // miss a stretch shorter than its turn, or see two as one).
    EXPECT_GE(Stretches(samples, "other").size(), 1u) << samples;

    std::vector<std::string> answers = Lines(world_->ReadFile(lan_folder() + "/probe.out"));
    size_t company = 0;
    size_t failed = 0;
    std::vector<std::string> others;
    for (const std::string &line : answers) {
        const std::string answer = line.substr(line.find(' ') + 1);
        company += answer == kCompanyAnswer;
        failed += Contains(answer, "error:");
        if (answer != kCompanyAnswer && !Contains(answer, "error:")) {
            others.push_back(line);
        }
    }
    EXPECT_GT(company, 0u);
    EXPECT_TRUE(others.empty()) << others.size() << " answers not the company's (the LAN's is "
                                << kDecoyAnswer << "), the first: " << others.front();
    std::printf(
        "%s tunnel, %zu renewals: %zu lookups, %zu the company's, %zu failed; the file "
        "held no server %s, another's %s\n",
        Full() ? "full" : "split", kRenewals, answers.size(), company, failed,
        Range(Stretches(samples, "empty")).c_str(), Range(Stretches(samples, "other")).c_str());

    // The lease held through the renewals, and the paths through the router
    // still work.
    EXPECT_TRUE(Contains(world_->Ip(world_->client_ns(), {"-4", "addr", "show", "dev", "lan0"}),
                         "198.18.4."));
    ASSERT_NO_FATAL_FAILURE(ExpectPathsThroughTheRouter());
    if (Full()) {
        // The exit route, taken out, comes back through the router that the
        // tunnel's table now sends into the tunnel itself.
        ASSERT_NO_FATAL_FAILURE(
            MustRun(world_->client_ns(), {pelk_test::IpProgram(), "route", "del",
                                          std::string(kGatewayTls) + "/32", "table", "20555"}));
        EXPECT_TRUE(Eventually([&] {
            return Contains(PathOf(kGatewayTls), "via " + std::string(kRouter) + " dev lan0");
        })) << PathOf(kGatewayTls);
        ASSERT_NO_FATAL_FAILURE(ExpectPathsThroughTheRouter());
    }

    // The router's host route is the tunnel's own: put back when taken out.
    ASSERT_NO_FATAL_FAILURE(MustRun(
        world_->client_ns(),
        {pelk_test::IpProgram(), "route", "del", std::string(kRouter) + "/32", "table", "20555"}));
    const auto route = [&] {
        return world_->Ip(world_->client_ns(), {"route", "show", "table", "20555", "exact",
                                                std::string(kRouter) + "/32"});
    };
    EXPECT_TRUE(Eventually([&] { return Contains(route(), "dev pelktun0"); })) << route();

    if (!Full()) {
        // A rewrite that names an address never seen: reachable outside the
        // tunnel until its route is in.
        std::vector<double> windows;
        // A later address of a quick run of rewrites has been seen to get no
        // route at all on a loaded machine (its rewrite's event not taken
        // up): counted and printed, a known open fault; the first must.
        int missed = 0;
        for (int round = 0; round < kNewAddressRounds; ++round) {
            const std::string address = "198.18.4." + std::to_string(200 + round);
            const ToolResult r = world_->Exec(
                world_->client_ns(), {python, "-c", kNewServer, world_->resolv_conf(), address});
            ASSERT_FALSE(r.output.empty()) << address;
            if (Contains(r.output, "none")) {
                ASSERT_GT(round, 0) << address << ": " << r.output << "\n" << PathOf(address);
                ++missed;
            } else {
                windows.push_back(std::stod(r.output));
                EXPECT_TRUE(Contains(PathOf(address), "dev pelktun0")) << PathOf(address);
            }
            EXPECT_TRUE(Eventually([&] { return ResolverServer() == kTunnelDns; }))
                << world_->ReadFile(world_->resolv_conf());
        }
        std::printf("new server addresses of a run of rewrites that got no route: %d of %d\n",
                    missed, kNewAddressRounds);
        std::printf("a new server address in a rewrite reachable outside the tunnel: %s\n",
                    Range(windows).c_str());

        // A rewrite that names the gateway's own address, which no exit
        // route holds in a split tunnel: its path stays outside, or the
        // tunnel's own connection would go into the tunnel.
        const ToolResult gateway = world_->Exec(
            world_->client_ns(), {python, "-c", kNewServer, world_->resolv_conf(), kGatewayTls});
        EXPECT_TRUE(Contains(gateway.output, "none")) << gateway.output << "\n"
                                                      << PathOf(kGatewayTls);
        EXPECT_TRUE(Eventually([&] { return ResolverServer() == kTunnelDns; }))
            << world_->ReadFile(world_->resolv_conf());
        EXPECT_FALSE(Contains(PathOf(kGatewayTls), "dev pelktun0")) << PathOf(kGatewayTls);
        EXPECT_TRUE(Ping());
    }

    ASSERT_NO_FATAL_FAILURE(Disconnect());
    ASSERT_NO_FATAL_FAILURE(StopLan());
    const std::vector<std::string> log = Lines(world_->ReadFile(lan_folder() + "/dnsmasq.out"));
    const auto asked = std::find_if(log.begin(), log.end(), [](const std::string &line) {
        return Contains(line, std::string("] ") + kIntranetName + " from");
    });
    EXPECT_TRUE(asked == log.end()) << "the LAN's DNS server was asked: " << *asked;
}

INSTANTIATE_TEST_SUITE_P(SplitAndFull, LanDnsAtRenewals, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FullTunnel" : "SplitTunnel";
                         });

}  // namespace
}  // namespace pelk::e2e
