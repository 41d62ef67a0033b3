// The real service on a thread of the test process, with a platform the
// test chooses, and the app's side through the shared service client:
// statuses, saves, loads and provider messages with generous bounds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::test {

using ManagerPtr = std::shared_ptr<NETunnelProviderManager>;

inline Data text_data_of(const std::string &s) {
    return Data(s.begin(), s.end());
}

// The iOS layer's log lines while it lives.
class LogLines {
public:
    LogLines() {
        set_foundation_log_hook(
            [this](LogLevel, std::string_view l) { lines_.add(std::string(l)); });
    }
    ~LogLines() { set_foundation_log_hook({}); }
    bool wait_for(const std::string &text) {
        return lines_.wait_until([&](const std::vector<std::string> &v) {
            return std::any_of(v.begin(), v.end(), [&](const std::string &l) {
                return l.find(text) != std::string::npos;
            });
        });
    }
    std::string all() const {
        std::string out;
        for (const std::string &l : lines_.values()) {
            out += l + "\n";
        }
        return out;
    }

private:
    Recorder<std::string> lines_;
};

class ServiceHarness : public ::testing::Test {
protected:
    using PlatformMaker = std::function<ne::ServicePlatform()>;

    void TearDown() override {
        NotificationCenter::default_center().remove_observer(observer_);
        ne::ServiceClient::shared().disconnect();
        if (service_) {
            service_->request_shutdown();
            thread_.join();
            service_.reset();
        }
    }

    // Starts the service; options start from the test's folders.
    void start_service(PlatformMaker make_platform,
                       const std::function<void(ne::ServiceOptions &)> &adjust = {}) {
        if (!env_) {
            env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", tmp_.file("run"));
        }
        ne::ServiceOptions o;
        o.state_dir = tmp_.path();
        o.runtime_dir = tmp_.file("run");
        o.user = ::geteuid();
        o.group = ::getegid();
        if (adjust) {
            adjust(o);
        }
        service_ = std::make_unique<ne::Service>(o);
        std::string why;
        ASSERT_TRUE(service_->open([&](const ne::PrivateDir &) { return make_platform(); }, &why))
            << why;
        thread_ = std::thread([this] { service_->run(); });
        observer_ = NotificationCenter::default_center().add_observer(
            NEVPNStatusDidChangeNotification,
            [this](const Notification &n) { statuses_.add(status_of_notification(n)); });
    }

    std::string socket_path() const { return tmp_.file("run") + "/" + ne::kServiceSocketName; }

    ManagerPtr save(const std::string &name) {
        ManagerPtr m = NETunnelProviderManager::create();
        m->set_localized_description(name);
        m->set_enabled(true);
        auto p = std::make_shared<NETunnelProviderProtocol>();
        p->server_address = "198.18.200.1";
        m->set_protocol_configuration(p);
        Recorder<std::optional<NEError>> done;
        m->save_to_preferences([&](std::optional<NEError> e) { done.add(e); });
        EXPECT_TRUE(done.wait_for_count(1));
        EXPECT_EQ(done.values().front(), std::nullopt);
        return m;
    }

    struct Loaded {
        std::vector<ManagerPtr> managers;
        std::optional<NEError> error;
    };
    Loaded load_all() {
        Recorder<Loaded> done;
        NETunnelProviderManager::load_all_from_preferences(
            [&](std::vector<ManagerPtr> list, std::optional<NEError> e) {
                done.add({std::move(list), std::move(e)});
            });
        EXPECT_TRUE(done.wait_for_count(1));
        return done.values().front();
    }

    bool wait_status(NEVPNStatus status, size_t times = 1) {
        return statuses_.wait_until([&](const std::vector<NEVPNStatus> &v) {
            return static_cast<size_t>(std::count(v.begin(), v.end(), status)) >= times;
        });
    }

    std::optional<Data> ask(const ManagerPtr &m, const std::string &action) {
        Recorder<std::optional<Data>> reply;
        NEError error;
        EXPECT_TRUE(m->connection().send_provider_message(
            text_data_of("{\"action\":\"" + action + "\"}"), &error,
            [&](std::optional<Data> d) { reply.add(std::move(d)); }))
            << describe(error);
        EXPECT_TRUE(reply.wait_for_count(1));
        return reply.values().empty() ? std::nullopt : reply.values().front();
    }

    TempDir tmp_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<ne::Service> service_;
    std::thread thread_;
    ObserverToken observer_ = 0;
    Recorder<NEVPNStatus> statuses_;
};

}  // namespace pelk::ios::test
