// What the main screen's driver suites share: the connection screens'
// fixture (state folder, text tables, driver on a manual clock, fake tunnel
// control, result writer) with the system's VPN configurations in memory,
// and the main screen shown at the root of the app's navigation controller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/screens/connection/connect_view_controller.h"
#include "app/screens/connection/tests/connection_test_support.h"
#include "app/services/tests/fake_tunnel_managers.h"
#include "ios_layer/foundation/user_defaults.h"

namespace pelk::app::test {

// A probe that answers from a script and counts its requests.
class ScriptedProbe : public NetworkAccessProbe {
public:
    explicit ScriptedProbe(int failuresFirst) : failuresLeft_(failuresFirst) {}
    bool fetch(const std::string &page) override {
        std::lock_guard<std::mutex> lock(mu_);
        pages_.push_back(page);
        if (failuresLeft_ > 0) {
            --failuresLeft_;
            return false;
        }
        return true;
    }
    std::vector<std::string> pages() {
        std::lock_guard<std::mutex> lock(mu_);
        return pages_;
    }

private:
    std::mutex mu_;
    int failuresLeft_;
    std::vector<std::string> pages_;
};

class MainScreenTest : public ConnectionScreenTest {
protected:
    void SetUp() override {
        ConnectionScreenTest::SetUp();
        ConnectViewController::resetProcessStateForTest();
        fake_ = FakeTunnelManagers::make();
        VPNManager::shareInstance()->setTunnelManagers(fake_);
        ios::UserDefaults::standard().remove_object(kLastSelectedKey);
        probe_ = std::make_shared<ScriptedProbe>(0);
    }

    // The screen goes first, and with it every wait of its waiters.
    void TearDown() override {
        driver.show(std::make_shared<ui::ViewController>());
        nav_.reset();
        screen_.reset();
        EXPECT_TRUE(settleUntil([] { return ConnectViewController::runningWaiters() == 0; }))
            << "a result waiter is still running";
        fake_->drain();
        ConnectViewController::resetProcessStateForTest();
        ConnectionScreenTest::TearDown();
    }

    // Profiles "vpn0".."vpn<n-1>" in "vpnInfo" and as system
    // configurations; the first one enabled. Saved credentials when
    // withPassword.
    void addProfiles(int n, bool withPassword = true) {
        for (int i = 0; i < n; ++i) {
            const std::string name = "vpn" + std::to_string(i);
            ConnectionConfiguration c =
                profile(name, "user" + std::to_string(i), withPassword ? "secret" : "");
            c.setAutoReconnect(true);
            storeProfile(c);
            FakeRecord r{"", name, i == 0,
                         ios::NETunnelProviderProtocol{"198.18.0.1", name, "", {}, false},
                         ios::NEVPNStatus::kDisconnected};
            fake_->add(r);
        }
    }

    std::shared_ptr<ConnectViewController> showMain() {
        screen_ = std::make_shared<ConnectViewController>();
        screen_->setNetworkProbe(probe_);
        nav_ = BaseNavigationViewController::initWithRootViewController(screen_);
        driver.show(nav_);
        return screen_;
    }

    std::string identifierOf(const std::string &name) {
        for (const FakeRecord &r : fake_->records()) {
            if (r.description == name) {
                return r.identifier;
            }
        }
        ADD_FAILURE() << "no configuration " << name;
        return {};
    }

    // The name of the enabled system configuration ("" when none).
    std::string enabledConfiguration() {
        fake_->drain();
        for (const FakeRecord &r : fake_->records()) {
            if (r.enabled) {
                return r.description;
            }
        }
        return {};
    }

    // The system reports status for the configuration name; the next poll
    // shows it.
    void setStatus(const std::string &name, ios::NEVPNStatus status) {
        fake_->setStatus(identifierOf(name), status);
        fake_->drain();
    }

    // One tick of the 0.3 s poll, with its load and its outcome on the
    // main queue.
    void poll() {
        driver.advance(ConnectViewController::kPollInterval);
        fake_->drain();
        driver.settle();
    }

    void pollWith(const std::string &name, ios::NEVPNStatus status) {
        setStatus(name, status);
        poll();
    }

    std::string stateLabel() {
        return screen_->vpnSwichCell() ? screen_->vpnSwichCell()->stateLabel->text() : "";
    }

    // The alert on screen, if any.
    std::shared_ptr<ui::AlertController> alertController() {
        std::shared_ptr<ui::ViewController> top = nav_;
        while (auto next = top->presented_view_controller()) {
            top = next;
        }
        return std::dynamic_pointer_cast<ui::AlertController>(top);
    }

    // The controller at the root of the form presented over the main screen.
    template <typename T>
    std::shared_ptr<T> presentedForm() {
        auto nav =
            std::dynamic_pointer_cast<ui::NavigationController>(nav_->presented_view_controller());
        if (!nav || nav->view_controllers().empty()) {
            return nullptr;
        }
        return std::dynamic_pointer_cast<T>(nav->view_controllers().front());
    }

    static std::optional<std::string> lastSelected() {
        return ios::UserDefaults::standard().string_for_key(kLastSelectedKey);
    }

    static std::vector<std::string> consoleLinesWith(const std::string &text) {
        std::vector<std::string> found;
        for (const std::string &l : ConsoleCapture::all()) {
            if (l.find(text) != std::string::npos) {
                found.push_back(l);
            }
        }
        return found;
    }

    std::shared_ptr<FakeTunnelManagers> fake_;
    std::shared_ptr<ScriptedProbe> probe_;
    std::shared_ptr<ConnectViewController> screen_;
    std::shared_ptr<BaseNavigationViewController> nav_;
};

}  // namespace pelk::app::test
