// What the driver suites of the profile screens share: each test is the app
// with a state folder of its own (keychain, user defaults, log file), the
// app's text tables, and a driver on a manual clock acting as the user.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/profiles/form_keys.h"
#include "app/services/localized_text.h"
#include "app/services/screen_foundation.h"
#include "app/services/tests/app_keychain_fixture.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/ui_driver.h"

namespace pelk::app::test {

// The texts of the English table the suites read the screens by.
inline constexpr const char *kReliable = "Reliable";
inline constexpr const char *kQuick = "Quick";
inline constexpr const char *kAdaptive = "Adaptive";
inline constexpr const char *kCheck = "\xE2\x9C\x93";

// Records the notifications of the given names as they are posted.
class NotificationRecorder {
public:
    struct Posted {
        std::string name;
        ios::Dictionary user_info;
    };

    explicit NotificationRecorder(std::vector<std::string> names) {
        for (const std::string &name : names) {
            tokens_.push_back(ios::NotificationCenter::default_center().add_observer(
                name, [this](const ios::Notification &n) {
                    posted_.push_back({n.name, n.user_info});
                }));
        }
    }
    ~NotificationRecorder() {
        for (ios::ObserverToken t : tokens_) {
            ios::NotificationCenter::default_center().remove_observer(t);
        }
    }
    NotificationRecorder(const NotificationRecorder &) = delete;
    NotificationRecorder &operator=(const NotificationRecorder &) = delete;

    const std::vector<Posted> &posted() const { return posted_; }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const Posted &p : posted_) {
            n.push_back(p.name);
        }
        return n;
    }

private:
    std::vector<ios::ObserverToken> tokens_;
    std::vector<Posted> posted_;
};

class ProfileScreenTest : public AppKeychainTest {
protected:
    void SetUp() override {
        AppKeychainTest::SetUp();
        ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
        clearFormKeys();
    }

    // Every key the lists and forms read or write, and the language keys.
    static void clearFormKeys() {
        ios::UserDefaults &d = ios::UserDefaults::standard();
        for (std::string_view key :
             {kDefaultTypeKey, kProtStringKey, kVPNTypeKey, kAgentTypeKey, kLanguageTypeKey,
              kDefaultEditTypeKey, kBoolIsSelectUILanguageKey, kAppLanguageKey}) {
            d.remove_object(key);
        }
    }

    static std::optional<std::string> defaultsText(std::string_view key) {
        return ios::UserDefaults::standard().string_for_key(key);
    }

    // A navigation controller whose root is a plain screen, shown in a new
    // window; screens under test are pushed onto it.
    std::shared_ptr<BaseNavigationViewController> showOpener() {
        opener_ = std::make_shared<BaseViewController>();
        opener_->set_title("Opener");
        auto nav = BaseNavigationViewController::initWithRootViewController(opener_);
        driver.show(nav);
        return nav;
    }

    // Texts of the rows that carry a check mark.
    std::vector<std::string> markedRows() {
        std::vector<std::string> marked;
        for (const ui::RowInfo &r : driver.rows()) {
            if (r.accessory == kCheck) {
                marked.push_back(r.text());
            }
        }
        return marked;
    }

    std::vector<std::string> rowTexts() {
        std::vector<std::string> texts;
        for (const ui::RowInfo &r : driver.rows()) {
            texts.push_back(r.text());
        }
        return texts;
    }

    ui::UiDriver driver;
    std::shared_ptr<BaseViewController> opener_;
};

}  // namespace pelk::app::test
