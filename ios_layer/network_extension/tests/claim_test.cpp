// Two services in one network namespace, both in this process, each with
// its own state and runtime folders and the one folder of claims: the
// claim on the host's network is taken by a tunnel's first settings, not by
// its start. A start left waiting for its login holds nobody up; a tunnel
// whose settings are in force refuses the other service's start with the
// text that says a connection runs, and keeps the claim while its settings
// are cleared for a while, until its session has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "ios_layer/network_extension/service/host_claim.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/tests/app_side.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"

namespace pelk::ios::test {
namespace {

constexpr const char *kHeldText = "holds this machine's routes and resolver";

bool Contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// The devices the service of log made so far.
size_t devices(PlatformLog &log) {
    std::lock_guard<std::mutex> lock(log.mu);
    return log.far_ends.size();
}

std::string text_of(const std::optional<Data> &d) {
    return d ? std::string(d->begin(), d->end()) : "<nil>";
}

Dictionary tunnel(const std::string &address, const char *start = "apply") {
    return {{"remote", Value("198.18.200.1")}, {"address", Value(address)},
            {"mask", Value("255.255.255.0")},  {"routes", Value("198.19.0.0/255.255.0.0")},
            {"dns", Value("198.18.0.53")},     {"start", Value(start)}};
}

// One service on a thread of its own, its platform the in-process one with
// the real claim in the shared folder of claims.
struct ServiceOnThread {
    ServiceOnThread(const std::string &folder, const std::string &claims) {
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        runtime = folder + "/run";
        ne::ServiceOptions o;
        o.state_dir = folder;
        o.runtime_dir = runtime;
        o.user = ::geteuid();
        o.group = ::getegid();
        o.lock_dir = claims;
        service = std::make_unique<ne::Service>(o);
        std::string why;
        const bool opened = service->open(
            [this, claims](const ne::PrivateDir &) {
                ne::ServicePlatform p = in_process_platform(log);
                p.claim_host = [claims](NEError *e) { return ne::claim_host_network(claims, e); };
                p.host_claimed_elsewhere = [claims] { return ne::host_claimed_elsewhere(claims); };
                return p;
            },
            &why);
        EXPECT_TRUE(opened) << why;
        if (opened) {
            thread = std::thread([this] { service->run(); });
        }
    }
    ~ServiceOnThread() {
        if (thread.joinable()) {
            service->request_shutdown();
            thread.join();
        }
    }

    std::string runtime;
    std::shared_ptr<PlatformLog> log = std::make_shared<PlatformLog>();
    std::unique_ptr<ne::Service> service;
    std::thread thread;
};

class TwoServicesOneNamespace : public AppSideTest {
protected:
    void SetUp() override {
        claims_ = tmp_.file("claims");
        root_ = std::make_unique<ServiceOnThread>(tmp_.file("root"), claims_);
        second_ = std::make_unique<ServiceOnThread>(tmp_.file("second"), claims_);
        observe_statuses();
    }

    void TearDown() override {
        AppSideTest::TearDown();
        env_.reset();
        root_.reset();
        second_.reset();
    }

    // The app's side talks to s from now on.
    void talk_to(const ServiceOnThread &s) {
        ne::ServiceClient::shared().disconnect();
        env_.reset();
        env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", s.runtime);
    }

    static bool status_is(const ManagerPtr &m, NEVPNStatus status) {
        return eventually([&] { return m->connection().status() == status; });
    }

    TempDir tmp_;
    std::string claims_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ServiceOnThread> root_;
    std::unique_ptr<ServiceOnThread> second_;
};

// The second user's start waits for its login (the test provider holds its
// start, with no settings): root's tunnel connects beside it. The second
// one's settings, once they come, are refused while root's tunnel runs,
// also while root's settings are cleared for a while; once root's tunnel
// has ended they are applied, and root's next start is refused before
// anything of it is made.
TEST_F(TwoServicesOneNamespace, AStartWaitingForItsLoginHoldsNobodyUpAndTheClaimComesWithSettings) {
    talk_to(*second_);
    ManagerPtr waiting = save("office");
    NEError error;
    ASSERT_TRUE(waiting->connection().start_vpn_tunnel(tunnel("198.18.100.3", "hold"), &error))
        << describe(error);
    ASSERT_TRUE(status_is(waiting, NEVPNStatus::kConnecting));

    talk_to(*root_);
    ManagerPtr office = save("office");
    ASSERT_TRUE(office->connection().start_vpn_tunnel(tunnel("198.18.100.2"), &error))
        << describe(error);
    ASSERT_TRUE(status_is(office, NEVPNStatus::kConnected));
    EXPECT_EQ(root_->log->events.values(), std::vector<std::string>{"apply"});

    // The login comes: the settings are refused with the claim's text.
    talk_to(*second_);
    EXPECT_TRUE(Contains(text_of(ask(waiting, "reapply")), kHeldText));
    EXPECT_TRUE(second_->log->events.values().empty());
    EXPECT_EQ(waiting->connection().status(), NEVPNStatus::kConnecting);

    // Root's extension clears its settings, as a reconnect may: its
    // session still holds the host.
    talk_to(*root_);
    EXPECT_EQ(text_of(ask(office, "clear")), "ok");
    talk_to(*second_);
    EXPECT_TRUE(Contains(text_of(ask(waiting, "reapply")), kHeldText));
    EXPECT_TRUE(second_->log->events.values().empty());
    talk_to(*root_);
    EXPECT_EQ(text_of(ask(office, "reapply")), "ok");

    office->connection().stop_vpn_tunnel();
    ASSERT_TRUE(status_is(office, NEVPNStatus::kDisconnected));
    EXPECT_EQ(root_->log->events.values(),
              (std::vector<std::string>{"apply", "clear", "apply", "clear"}));

    talk_to(*second_);
    EXPECT_EQ(text_of(ask(waiting, "reapply")), "ok");
    EXPECT_EQ(second_->log->events.values(), std::vector<std::string>{"apply"});

    // Now a connection runs: root's start is refused at once, naming it.
    talk_to(*root_);
    const size_t made = devices(*root_->log);
    EXPECT_FALSE(office->connection().start_vpn_tunnel(tunnel("198.18.100.2"), &error));
    EXPECT_TRUE(error.is(VpnServiceError::kHostNetworkInUse)) << describe(error);
    EXPECT_TRUE(Contains(error.localized_description, kHeldText)) << describe(error);
    EXPECT_TRUE(Contains(error.localized_description, "process " + std::to_string(::getpid())))
        << describe(error);
    EXPECT_EQ(devices(*root_->log), made);
    EXPECT_EQ(office->connection().status(), NEVPNStatus::kDisconnected);

    talk_to(*second_);
    waiting->connection().stop_vpn_tunnel();
    ASSERT_TRUE(status_is(waiting, NEVPNStatus::kDisconnected));
    // With both ended the claim is free again.
    talk_to(*root_);
    ASSERT_TRUE(office->connection().start_vpn_tunnel(tunnel("198.18.100.2"), &error))
        << describe(error);
    ASSERT_TRUE(status_is(office, NEVPNStatus::kConnected));
    office->connection().stop_vpn_tunnel();
    ASSERT_TRUE(status_is(office, NEVPNStatus::kDisconnected));
}

}  // namespace
}  // namespace pelk::ios::test
