// What the main screen's connection suites share: the fixture that turns a
// profile's switch on and shows a connection up, and the extension's result
// records they write. The suites are split by concern (the switch-on and the
// login form; the result waiter and its alerts; the status poll and the
// connected monitor); their tests run under one fixture name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/screens/connection/tests/main_screen_test_support.h"

namespace pelk::app::test {

inline constexpr uint32_t kOk = 0;

struct Record {
    std::string type;
    std::optional<uint32_t> code;
    std::optional<ios::Value> content;
};

inline ios::Value authType(const std::string &t) {
    return ios::Value(ios::Dictionary{{"CauthType", ios::Value(t)}});
}

class MainScreenConnectTest : public MainScreenTest {
protected:
    // One profile, shown, its switch turned on and the system reporting the
    // connection as connecting; the waiter runs.
    void connectAndWait(bool savedCredentials) {
        addProfiles(1, savedCredentials);
        showMain();
        poll();
        driver.toggle(0, 0);
        pollWith("vpn0", ios::NEVPNStatus::kConnecting);
    }

    // A fresh tunnel control, the profile's connection reported connected
    // on a shown screen: the connected monitor runs.
    void showConnected() {
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
        setStatus("vpn0", ios::NEVPNStatus::kDisconnected);
        showMain();
        poll();
        pollWith("vpn0", ios::NEVPNStatus::kConnected);
        ASSERT_TRUE(screen_->connectedMonitorRunning());
    }

    static void write(const Record &r) { writeResult(r.type, r.code, r.content); }

    // Until an alert or a form is above the screen, or no waiter runs.
    bool settleUntilOutcome() {
        return settleUntil([&] {
            return nav_->presented_view_controller() != nullptr ||
                   ConnectViewController::runningWaiters() == 0;
        });
    }

    // The connected monitor's look: one second of the connected period.
    void monitorTick() {
        driver.advance(ConnectViewController::kMonitorInterval);
        EXPECT_TRUE(settleUntil([&] { return true; }));
    }

    // The main screen's switch, also while a form covers the screen.
    bool switchOn() { return screen_->vpnSwichCell()->swichButton->is_on(); }

    std::optional<std::string> storedPassword() {
        const auto p = storedProfile("vpn0");
        return p ? p->password() : std::nullopt;
    }
};

}  // namespace pelk::app::test
