// What the connection screens' driver suites share: each test is the app
// with a state folder of its own (keychain, user defaults, log file), the
// app's text tables, a driver on a manual clock acting as the user, a fake
// tunnel control, and the extension's side played by writing result records
// into "transBridgeForUI".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/screens/connection/login_view_controller.h"
#include "app/screens/connection/modify_password_view_controller.h"
#include "app/screens/connection/tunnel_control.h"
#include "app/services/localized_text.h"
#include "app/services/screen_foundation.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/ui_driver.h"
#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {

// The text of key in a language's table, read from the file itself, so that
// a key missing from a table fails here rather than showing the key.
inline std::string tableText(std::string_view key, const std::string &language = "en") {
    std::ifstream in(std::string(PELK_APP_RESOURCES_DIR) + "/" + language +
                     ".lproj/ASLocalized.json");
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
    const std::string k(key);
    EXPECT_TRUE(table.is_object() && table.contains(k) && table[k].is_string())
        << k << " is missing from " << language;
    return table.is_object() && table.contains(k) && table[k].is_string()
               ? table[k].get<std::string>()
               : std::string();
}

// Stands in for the VPN manager: records every call in order (with the
// opener's block calls, which tests add through note()).
class FakeTunnelControl : public TunnelControl {
public:
    void isTunnelRunning(std::function<void(bool)> completion) override {
        note("isTunnelRunning");
        const bool r = running_.load();
        ios::dispatch_async(ios::global_queue(), [completion, r] { completion(r); });
    }
    void connect(const ConnectionConfiguration &config) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            lastStart_ = config;
        }
        note("connect " + config.connectionName().value_or(""));
    }
    // The profile the last start went out with.
    std::optional<ConnectionConfiguration> lastStart() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastStart_;
    }
    void connectOrRefuse(const ConnectionConfiguration &config,
                         std::function<void(std::string)> refused,
                         std::function<void()> sent) override {
        connect(config);
        std::optional<std::string> refusal;
        {
            std::lock_guard<std::mutex> lock(mu_);
            refusal = refusal_;
            if (holdStarts_ && !refusal) {
                heldStarts_.push_back(std::move(sent));
                return;
            }
        }
        ios::dispatch_async(ios::global_queue(), [refused, refusal, sent] {
            if (refusal && refused) {
                refused(*refusal);
            }
            if (sent) {
                sent();
            }
        });
    }
    // Starts from now on have not gone out (the service has not answered
    // them) until releaseStarts.
    void holdStarts() {
        std::lock_guard<std::mutex> lock(mu_);
        holdStarts_ = true;
    }
    void releaseStarts() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> lock(mu_);
            holdStarts_ = false;
            held = std::move(heldStarts_);
            heldStarts_.clear();
        }
        for (std::function<void()> &sent : held) {
            if (sent) {
                sent();
            }
        }
    }
    std::optional<std::string> connectAndWait(const ConnectionConfiguration &config) override {
        connect(config);
        std::lock_guard<std::mutex> lock(mu_);
        return refusal_;
    }
    // Every start from now on is refused with reason (nothing: none is).
    void refuseStarts(std::optional<std::string> reason) {
        std::lock_guard<std::mutex> lock(mu_);
        refusal_ = std::move(reason);
    }
    void disconnect() override { note("disconnect"); }
    void sendPasswordChange(std::string oldPassword, std::string newPassword,
                            std::function<void(int)> completion) override {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back("sendPasswordChange");
        changes_.emplace_back(std::move(oldPassword), std::move(newPassword));
        if (hold_) {
            pending_ = std::move(completion);
            return;
        }
        const int code = passwordResult_;
        ios::dispatch_async(ios::global_queue(), [completion, code] { completion(code); });
    }
    void sendLocalNotification(const std::string &connectionName) override {
        note("notice " + connectionName);
    }

    void note(const std::string &call) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    size_t count(const std::string &call) {
        const std::vector<std::string> c = calls();
        return static_cast<size_t>(std::count(c.begin(), c.end(), call));
    }
    std::vector<std::pair<std::string, std::string>> changes() {
        std::lock_guard<std::mutex> lock(mu_);
        return changes_;
    }
    void setRunning(bool running) { running_ = running; }
    // The result every password change gets at once.
    void setPasswordResult(int code) {
        std::lock_guard<std::mutex> lock(mu_);
        passwordResult_ = code;
    }
    // Password changes wait until completePasswordChange.
    void holdPasswordChanges() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = true;
    }
    void completePasswordChange(int code) {
        std::function<void(int)> completion;
        {
            std::lock_guard<std::mutex> lock(mu_);
            completion = std::move(pending_);
        }
        ASSERT_TRUE(completion) << "no password change is waiting";
        ios::dispatch_async(ios::global_queue(), [completion, code] { completion(code); });
    }

private:
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::string>> changes_;
    std::atomic<bool> running_{false};
    std::optional<std::string> refusal_;
    std::optional<ConnectionConfiguration> lastStart_;
    bool hold_ = false;
    bool holdStarts_ = false;
    std::vector<std::function<void()>> heldStarts_;
    int passwordResult_ = 0x40001;
    std::function<void(int)> pending_;
};

// Records the notifications of one name as they are posted.
class NotificationCount {
public:
    explicit NotificationCount(std::string_view name) {
        token_ = ios::NotificationCenter::default_center().add_observer(
            name, [this](const ios::Notification &) { ++count_; });
    }
    ~NotificationCount() { ios::NotificationCenter::default_center().remove_observer(token_); }
    int count() const { return count_; }

private:
    ios::ObserverToken token_ = 0;
    int count_ = 0;
};

class ConnectionScreenTest : public AppKeychainTest {
protected:
    void SetUp() override {
        AppKeychainTest::SetUp();
        ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
        ios::UserDefaults::standard().remove_object(kAppLanguageKey);
        control_ = std::make_shared<FakeTunnelControl>();
        setDefaultTunnelControl(control_);
    }
    // Every form goes, and with it every wait of a login worker, before the
    // state folder does.
    void TearDown() override {
        driver.show(std::make_shared<ui::ViewController>());
        opener_.reset();
        EXPECT_TRUE(settleUntil([] { return LoginViewController::runningAttempts() == 0; }))
            << "a login worker is still running";
        setDefaultTunnelControl(nullptr);
        ext::SetHandOverRandomSourceForTest(nullptr);
        AppKeychainTest::TearDown();
    }

    // A plain screen at the root of a navigation controller in a new window.
    std::shared_ptr<BaseNavigationViewController> showOpener() {
        opener_ = std::make_shared<BaseViewController>();
        opener_->set_title("Opener");
        auto nav = BaseNavigationViewController::initWithRootViewController(opener_);
        driver.show(nav);
        return nav;
    }

    static ConnectionConfiguration profile(const std::string &name, const std::string &user,
                                           const std::string &password) {
        ConnectionConfiguration c;
        c.setConnectionName(name);
        c.setConnectionType(std::string("SSL"));
        c.setUserName(user);
        c.setPassword(password);
        c.setServerAddress(std::string("198.18.0.1"));
        c.setServerPort(std::string("443"));
        return c;
    }

    void storeProfile(const ConnectionConfiguration &c) {
        ASSERT_TRUE(VPNManager::shareInstance()->saveConfigurationToLocal(c));
    }

    static std::optional<ConnectionConfiguration> storedProfile(const std::string &name) {
        auto all = VPNManager::shareInstance()->getAllConnnectionConfigurations();
        if (!all) {
            return std::nullopt;
        }
        for (const ConnectionConfiguration &c : *all) {
            if (c.connectionName() == name) {
                return c;
            }
        }
        return std::nullopt;
    }

    // Settles until pred holds (the form's worker wakes on its own thread
    // when a result is written); false after a generous bound.
    bool settleUntil(const std::function<bool()> &pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            driver.settle();
            if (pred()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool settleUntilAlert() {
        return settleUntil([&] { return driver.alert().has_value(); });
    }

    std::string alertMessage() {
        const auto a = driver.alert();
        return a && a->message ? *a->message : std::string("<no alert>");
    }

    // The extension's side: one result record in "transBridgeForUI".
    static void writeResult(std::string_view type, std::optional<uint32_t> code,
                            std::optional<ios::Value> content = std::nullopt) {
        ios::Dictionary record{{"source", ios::Value("appex")},
                               {"type", ios::Value(std::string(type))}};
        if (code) {
            record["result"] = ios::Value(std::to_string(*code));
        }
        if (content) {
            record["content"] = *content;
        }
        ASSERT_EQ(
            ext::KeyChainManager::getInstance().save(ext::kTransBridgeForUIKey, ios::Value(record)),
            ios::errSecSuccess);
    }

    static std::optional<ios::Value> authRequest() {
        return ext::KeyChainManager::getInstance().load(ext::kTransBridgeForAppexKey);
    }

    // The password of an EncryptedPasswordHex as the openssl command reads
    // it with the install's key; "<failed>" when it cannot.
    static std::string opensslDecrypt(const std::string &hex) {
        const std::optional<ext::HandOverKey> key = ext::LoadHandOverKey();
        if (!key || hex.size() < 64 || hex.size() % 32 != 0) {
            return "<failed>";
        }
        std::string keyHex;
        char digits[3];
        for (uint8_t b : *key) {
            snprintf(digits, sizeof digits, "%02X", b);
            keyHex += digits;
        }
        const std::string iv = hex.substr(0, 16) + hex.substr(hex.size() - 16);
        std::string cipher;
        for (size_t i = 16; i + 16 < hex.size(); i += 2) {
            cipher.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        pelk_test::TempDir dir("pelk-login-openssl");
        const std::string ct = dir.path() + "/ct";
        const std::string pt = dir.path() + "/pt";
        std::ofstream(ct, std::ios::binary) << cipher;
        const pelk_test::CommandResult dec =
            pelk_test::RunCommand("openssl enc -d -aes-128-cbc -K " + keyHex + " -iv " + iv +
                                  " -in " + ct + " -out " + pt);
        if (dec.status != 0) {
            return "<failed>";
        }
        std::ifstream in(pt, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ui::UiDriver driver;
    std::shared_ptr<BaseViewController> opener_;
    std::shared_ptr<FakeTunnelControl> control_;
};

}  // namespace pelk::app::test
