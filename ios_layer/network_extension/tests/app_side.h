// The app's side of a test against the VPN service, wherever the service
// runs: the statuses the app is told of, and saves, loads and provider
// messages through the shared service client, each waited for with a
// generous bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/service_client.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/tunnel_provider_manager.h"

namespace pelk::ios::test {

using ManagerPtr = std::shared_ptr<NETunnelProviderManager>;

inline Data text_data_of(const std::string &s) {
    return Data(s.begin(), s.end());
}

class AppSideTest : public ::testing::Test {
protected:
    // Stops recording statuses and lets the service client go; a fixture
    // stops its service after this.
    void TearDown() override {
        NotificationCenter::default_center().remove_observer(observer_);
        ne::ServiceClient::shared().disconnect();
    }

    // Records every status the app is told of from now on.
    void observe_statuses() {
        observer_ = NotificationCenter::default_center().add_observer(
            NEVPNStatusDidChangeNotification,
            [this](const Notification &n) { statuses_.add(status_of_notification(n)); });
    }

    // Saves an enabled configuration for the gateway 198.18.200.1, as
    // adjust leaves it.
    ManagerPtr save(const std::string &name,
                    const std::function<void(NETunnelProviderProtocol &)> &adjust = {}) {
        ManagerPtr m = NETunnelProviderManager::create();
        m->set_localized_description(name);
        m->set_enabled(true);
        auto p = std::make_shared<NETunnelProviderProtocol>();
        p->server_address = "198.18.200.1";
        if (adjust) {
            adjust(*p);
        }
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

    // Waits until status has been reported the given number of times.
    bool wait_status(NEVPNStatus status, size_t times = 1) {
        return statuses_.wait_until([&](const std::vector<NEVPNStatus> &v) {
            return static_cast<size_t>(std::count(v.begin(), v.end(), status)) >= times;
        });
    }

    std::optional<Data> ask(const ManagerPtr &m, const std::string &action) {
        return ask_message(m, "{\"action\":\"" + action + "\"}");
    }

    // The provider's reply to message (a JSON object as text).
    std::optional<Data> ask_message(const ManagerPtr &m, const std::string &message) {
        Recorder<std::optional<Data>> reply;
        NEError error;
        EXPECT_TRUE(m->connection().send_provider_message(
            text_data_of(message), &error, [&](std::optional<Data> d) { reply.add(std::move(d)); }))
            << describe(error);
        EXPECT_TRUE(reply.wait_for_count(1));
        return reply.values().empty() ? std::nullopt : reply.values().front();
    }

    ObserverToken observer_ = 0;
    Recorder<NEVPNStatus> statuses_;
};

}  // namespace pelk::ios::test
