// The host's settings that others write too, with the real pelkvpnd in a
// network namespace of the test's own and a file of the test standing in
// for /etc/resolv.conf. Another program (a DHCP client) rewrites the
// resolver file while the tunnel runs: the tunnel's server goes in again
// and the rewritten file is the one put back. Two services on one machine:
// root's and a second user's, each with its own state folder, writing the
// same resolver file. While one tunnel holds the namespace's routes and the
// resolver, the other service refuses its start with a code the app turns
// into its own text; the first tunnel is untouched, and the original
// resolver file comes back after both, also when one of them was killed.
// Meanwhile a user without privileges tries to put a name of its own where
// the claims live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ios_layer/network_extension/service/host_claim.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tests/netns_fixture.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"

namespace pelk::ios::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr const char *kOriginal = "nameserver 198.18.9.9\noptions edns0\n";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// A user without privileges that, until stopped, tries again and again to
// make, link or move a name of its own to where a claim lives; the number
// of tries that succeeded is its exit status.
class ClaimSquatter {
public:
    ClaimSquatter(const std::string &folder, const std::string &name) {
        // Everything the child needs is made before the fork: the test's
        // other threads may hold the allocator's lock.
        const std::string path = folder + "/" + name;
        const std::string mine = "/tmp/pelk-squat-" + std::to_string(::getpid());
        pid_ = ::fork();
        if (pid_ != 0) {
            return;
        }
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(100);
        }
        int won = 0;
        for (;;) {
            const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            if (fd >= 0) {
                ++won;
                ::close(fd);
            }
            won += ::symlink(mine.c_str(), path.c_str()) == 0;
            won += ::mkdir(folder.c_str(), 0777) == 0;
            const int own = ::open(mine.c_str(), O_CREAT | O_WRONLY, 0666);
            if (own >= 0) {
                ::close(own);
                won += ::rename(mine.c_str(), path.c_str()) == 0;
                ::unlink(mine.c_str());
            }
            if (::getppid() == 1 || won > 0) {
                ::_exit(won);
            }
            ::usleep(1000);
        }
    }
    ~ClaimSquatter() { (void)stop(); }
    // The number of tries that succeeded.
    int stop() {
        if (pid_ <= 0) {
            return 0;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }

private:
    pid_t pid_ = -1;
};

class HostSettings : public NetnsAppTest {
protected:
    HostSettings() : NetnsAppTest(/*own_netns=*/true) {}

    void SetUp() override {
        NetnsAppTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why;
        provider_ = ProgramCopy::make(PELK_FAKE_PROVIDER_PATH, &why);
        ASSERT_TRUE(provider_) << why;
        resolv_ = tmp_.file("resolv.conf");
        std::ofstream(resolv_) << kOriginal;
        for (const char *folder : {"root", "second"}) {
            ASSERT_EQ(::mkdir(tmp_.file(folder).c_str(), 0700), 0);
        }
    }

    void TearDown() override {
        AppSideTest::TearDown();
        for (std::unique_ptr<ServiceProcess> *s : {&root_, &second_}) {
            if (*s) {
                EXPECT_EQ((*s)->stop(), 0);
            }
        }
    }

    std::string runtime(const std::string &folder) { return tmp_.file(folder + "/run"); }

    // Root's service serves root; the second one the user nobody, whose
    // extension runs as nobody.
    std::unique_ptr<ServiceProcess> start(const std::string &folder) {
        std::vector<std::string> args = {"--provider", provider_->path(), "--dns", "file"};
        if (folder == "second") {
            args.insert(args.end(), {"--user", std::to_string(kNobody)});
        }
        std::string why;
        std::unique_ptr<ServiceProcess> s =
            ServiceProcess::start({ns_->name(), resolv_, tmp_.file(folder), runtime(folder), args},
                                  &why, {.log_file = tmp_.file(folder + ".log")});
        EXPECT_TRUE(s) << why;
        return s;
    }

    // The app's side talks to the service of folder from now on.
    void talk_to(const std::string &folder) {
        ne::ServiceClient::shared().disconnect();
        env_.reset();
        env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", runtime(folder));
    }

    ManagerPtr office() {
        return save("office", [](NETunnelProviderProtocol &p) {
            p.server_address = "198.19.200.1";
            p.username = "office";
        });
    }

    // The tunnel of a service with its own DNS server, into 198.19.0.0/16,
    // where the gateway lies too.
    static Dictionary options(const std::string &address, const std::string &dns) {
        return {{"remote", Value("198.19.200.1")},
                {"address", Value(address)},
                {"mask", Value("255.255.255.255")},
                {"routes", Value("198.19.0.0/255.255.0.0")},
                {"dns", Value(dns)}};
    }

    size_t count(NEVPNStatus status) {
        const std::vector<NEVPNStatus> v = statuses_.values();
        return static_cast<size_t>(std::count(v.begin(), v.end(), status));
    }
    size_t connected_count() { return count(NEVPNStatus::kConnected); }

    // Stops the tunnel and waits until the app is told it has ended.
    void stop(const ManagerPtr &tunnel) {
        const size_t ended = count(NEVPNStatus::kDisconnected);
        tunnel->connection().stop_vpn_tunnel();
        ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, ended + 1));
    }

    std::unique_ptr<ProgramCopy> provider_;
    std::string resolv_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ServiceProcess> root_;
    std::unique_ptr<ServiceProcess> second_;
};

TEST_F(HostSettings, AResolverFileRewrittenDuringTheTunnelTakesTheTunnelsServerAgain) {
    root_ = start("root");
    ASSERT_TRUE(root_);
    talk_to("root");
    ManagerPtr tunnel = office();
    NEError error;
    ASSERT_TRUE(
        tunnel->connection().start_vpn_tunnel(options("198.19.100.2", "198.18.0.53"), &error))
        << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    ASSERT_TRUE(contains(read_text(resolv_), "nameserver 198.18.0.53\n"));

    // A DHCP client writes the LAN's server in place, as at a renewal.
    const std::string leased = "# from the LAN's DHCP server\nnameserver 198.18.7.7\n";
    std::ofstream(resolv_, std::ios::trunc) << leased;
    EXPECT_TRUE(eventually([&] {
        const std::string conf = read_text(resolv_);
        return contains(conf, "nameserver 198.18.0.53\n") && !contains(conf, "198.18.7.7");
    })) << read_text(resolv_);
    EXPECT_EQ(statuses_.values().back(), NEVPNStatus::kConnected);

    stop(tunnel);
    EXPECT_EQ(read_text(resolv_), leased);
    EXPECT_EQ(root_->stop(), 0);
    root_.reset();
    // The service said so once, and nothing of someone else's file.
    const std::string log = read_text(tmp_.file("root.log"));
    size_t told = 0;
    for (size_t at = log.find("was rewritten during the tunnel"); at != std::string::npos;
         at = log.find("was rewritten during the tunnel", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1u) << log;
    EXPECT_FALSE(contains(log, "changed by someone else")) << log;
}

TEST_F(HostSettings, WhileOneTunnelHoldsTheNetworkTheOtherIsRefusedAndTheResolverComesBack) {
    const std::string routes_before = ns_->routing_state();
    std::string why;
    const std::string claim = ne::host_claim_name(&why, ns_->path());
    ASSERT_FALSE(claim.empty()) << why;
    root_ = start("root");
    second_ = start("second");
    ASSERT_TRUE(root_ && second_);
    // The claims live in root's own folder, which both services made sure
    // of at their start: nobody else can put a name there.
    ClaimSquatter squatter(ne::kRuntimeLockFolder, claim);

    talk_to("root");
    ManagerPtr root_tunnel = office();
    NEError error;
    ASSERT_TRUE(
        root_tunnel->connection().start_vpn_tunnel(options("198.19.100.2", "198.18.0.53"), &error))
        << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    const std::string routes_root = ns_->routing_state();
    const std::string links_root = ns_->ip({"-o", "link", "show"});
    ASSERT_TRUE(contains(routes_root, "198.19.0.0/16 dev pelktun0 table 20555")) << routes_root;
    ASSERT_TRUE(contains(read_text(resolv_), "nameserver 198.18.0.53\n"));

    talk_to("second");
    ManagerPtr second_tunnel = office();
    const size_t connected = connected_count();
    EXPECT_FALSE(second_tunnel->connection().start_vpn_tunnel(
        options("198.19.100.3", "198.18.0.54"), &error));
    EXPECT_TRUE(error.is(VpnServiceError::kHostNetworkInUse)) << describe(error);
    EXPECT_TRUE(contains(error.localized_description, std::to_string(root_->pid())))
        << describe(error);
    // Root's tunnel is untouched: no second device, no route of the second
    // service, its server alone in the resolver file.
    EXPECT_EQ(ns_->routing_state(), routes_root);
    EXPECT_EQ(ns_->ip({"-o", "link", "show"}), links_root);
    const std::string conf = read_text(resolv_);
    EXPECT_TRUE(contains(conf, "nameserver 198.18.0.53\n")) << conf;
    EXPECT_FALSE(contains(conf, "198.18.0.54")) << conf;
    EXPECT_EQ(connected_count(), connected);

    talk_to("root");
    stop(root_tunnel);
    EXPECT_EQ(read_text(resolv_), kOriginal);
    EXPECT_EQ(ns_->routing_state(), routes_before);

    // Once root's tunnel has ended, the second user's connects.
    talk_to("second");
    ASSERT_TRUE(second_tunnel->connection().start_vpn_tunnel(options("198.19.100.3", "198.18.0.54"),
                                                             &error))
        << describe(error);
    ASSERT_TRUE(eventually([&] { return connected_count() > connected; }));
    EXPECT_TRUE(contains(read_text(resolv_), "nameserver 198.18.0.54\n"));
    second_tunnel->connection().stop_vpn_tunnel();
    EXPECT_TRUE(eventually([&] { return read_text(resolv_) == kOriginal; })) << read_text(resolv_);
    EXPECT_TRUE(eventually([&] { return ns_->routing_state() == routes_before; }));

    EXPECT_EQ(squatter.stop(), 0);
}

// A service killed while its tunnel runs lets its claim go with it; what it
// left in the resolver file and the routes goes at its next start, after
// the other service's tunnel has come and gone.
TEST_F(HostSettings, AKilledServiceLetsItsClaimGoAndTheResolverComesBackAfterBoth) {
    const std::string routes_before = ns_->routing_state();
    root_ = start("root");
    second_ = start("second");
    ASSERT_TRUE(root_ && second_);

    talk_to("second");
    ManagerPtr second_tunnel = office();
    NEError error;
    ASSERT_TRUE(second_tunnel->connection().start_vpn_tunnel(options("198.19.100.3", "198.18.0.54"),
                                                             &error))
        << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    talk_to("root");
    ManagerPtr root_tunnel = office();
    EXPECT_FALSE(
        root_tunnel->connection().start_vpn_tunnel(options("198.19.100.2", "198.18.0.53"), &error));
    EXPECT_TRUE(error.is(VpnServiceError::kHostNetworkInUse)) << describe(error);
    EXPECT_EQ(second_->kill(), 128 + SIGKILL);
    second_.reset();
    EXPECT_TRUE(eventually([&] { return !contains(ns_->ip({"-o", "link", "show"}), "pelktun"); }));

    // The app's next start goes through once the holder is gone.
    ASSERT_TRUE(
        root_tunnel->connection().start_vpn_tunnel(options("198.19.100.2", "198.18.0.53"), &error))
        << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected, 2));
    EXPECT_TRUE(contains(read_text(resolv_), "nameserver 198.18.0.53\n"));
    stop(root_tunnel);

    // The killed service's next start takes out what it left.
    second_ = start("second");
    ASSERT_TRUE(second_);
    EXPECT_EQ(read_text(resolv_), kOriginal);
    EXPECT_EQ(ns_->routing_state(), routes_before);
}

}  // namespace
}  // namespace pelk::ios::test
