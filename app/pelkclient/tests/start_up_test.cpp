// The app's start-up as the program runs it, each test the app with a state
// folder of its own: the first-launch wipe, the log level, the language
// that follows the system until the user picks one, the notification
// authorisation, the root screen, and the connected notice shown 3 s after
// the app goes to the background.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "app/pelkclient/app_delegate.h"
#include "app/pelkclient/tests/app_start_fixture.h"
#include "app/screens/profiles/form_keys.h"
#include "app/services/localized_text.h"
#include "app/services/screen_foundation.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/ui_driver.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/user_notifications/user_notifications.h"

namespace pelk::app::test {
namespace {

// Fixture whose tests prepare state, call launch() and then look at what the launch left. The
// keychain, the user defaults and the notification centre are reached through shared accessors and
// keep their contents from one launch() to the next within a test. That lets a second launch()
// stand for a later start of the same installation, and it is why the table tests reset what they
// depend on before each row.
class StartUp : public AppStartTest {
protected:
    void SetUp() override {
        AppStartTest::SetUp();
        ios::Bundle::set_main_bundle(ios::Bundle::open(PELK_APP_RESOURCES_DIR));
        // The locale of the machine running the tests must not choose the app's language. With
        // these four unset, a test sees just the locale it sets itself.
        for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            ::unsetenv(v);
        }
    }

    void TearDown() override {
        // The app goes before the base fixture takes its own set-up down, the reverse of the order
        // in SetUp().
        delegate_.reset();
        AppStartTest::TearDown();
    }

    // A launch of the app with the settings list as its main screen.
    void launch() {
        // Assigning over the old delegate would build the new one first and destroy the old one
        // afterwards, so two would exist for a moment. The reset ends the earlier run before the
        // next begins.
        delegate_.reset();
        delegate_ = std::make_unique<AppDelegate>(
            []() -> std::shared_ptr<ui::ViewController> {
                // A bare controller is enough here. Its title, "Main", is what the tests look for
                // through driver.title() to tell that the start reached the main screen.
                auto root = std::make_shared<BaseViewController>();
                root->set_title("Main");
                return root;
            },
            ios::UNUserNotificationCenter::current());
        // ASSERT_TRUE returns from the function on failure, so launch() has to stay void; the same
        // holds for storeProfiles().
        ASSERT_TRUE(delegate_->didFinishLaunchingWithOptions());
        driver.settle();
    }

    // Gives the stored text as it is, without reading it as a number. Both a missing item and a
    // value that is not a string come back as nullopt.
    static std::optional<std::string> storedLogLevel() {
        const std::optional<ios::Value> v =
            ext::KeyChainManager::getInstance().load(ext::kLogLevelKey);
        if (!v || !v->as_string()) {
            return std::nullopt;
        }
        return *v->as_string();
    }

    // Stores a list with one profile. The tests only ask whether the item still exists after a
    // launch, so the values in it don't matter.
    static void storeProfiles() {
        ios::Array profiles{ios::Value(ios::Dictionary{
            {"connectionName", ios::Value("old")}, {"serverAddress", ios::Value("198.18.1.1")}})};
        ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kVpnInfoKey, ios::Value(profiles)),
                  ios::errSecSuccess);
    }

    static ios::UserDefaults &defaults() { return ios::UserDefaults::standard(); }

    // The driver is declared before the delegate because members are destroyed in reverse order,
    // so the driver would outlive any delegate still held.
    ui::UiDriver driver;
    std::unique_ptr<AppDelegate> delegate_;
};

// Each row sets the first-launch marker and the keychain, launches, and compares both the level in
// use and the text stored for it. On a first launch the stored "4" is wiped before it can count,
// so the level becomes 3 and "3" is stored. On a later launch "4" is in range and stays, while "9"
// is not and is replaced by "3".
TEST_F(StartUp, FirstLaunchWipesLeftoversAndLaterLaunchesKeepWhatIsStored) {
    struct Case {
        const char *name;
        bool first_launch;
        std::optional<std::string> stored_level;
        bool profiles_left;
        // The level in g_lLogLevel after the launch; expected_stored is the keychain's text for
        // it. They are checked apart because a launch could set one and leave the other.
        long expected_level;
        std::optional<std::string> expected_stored;
        bool expected_profiles;
    };
    const std::vector<Case> cases = {
        // An earlier install left profiles and level 4: none of it stays.
        {"first launch with leftovers", true, "4", true, 3, "3", false},
        {"first launch, empty keychain", true, std::nullopt, false, 3, "3", false},
        {"later launch keeps level 4", false, "4", true, 4, "4", true},
        {"later launch keeps level 1", false, "1", true, 1, "1", true},
        {"later launch, no level", false, std::nullopt, true, 3, "3", true},
        // No level at all: the default is used and stored in its place.
        {"level out of range high", false, "9", true, 3, "3", true},
        {"level 0", false, "0", true, 3, "3", true},
        {"level not a number", false, "debug", true, 3, "3", true},
        {"level with a blank", false, " 4", true, 3, "3", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The app knows a first launch by the missing marker and sets it while starting. Removing
        // it makes this launch a first one again, whatever the rows before have done.
        if (c.first_launch) {
            defaults().remove_object(kNotFirstTimeInstallKey);
        } else {
            defaults().set_object(kNotFirstTimeInstallKey, ios::Value(true));
        }
        // The keychain still holds what the previous row left, such as the "3" its launch stored.
        // Without these deletions the rows with no level would not start from an empty item.
        ext::KeyChainManager::getInstance().deleteItem(ext::kVpnInfoKey);
        ext::KeyChainManager::getInstance().deleteItem(ext::kLogLevelKey);
        if (c.stored_level) {
            ext::KeyChainManager::getInstance().save(ext::kLogLevelKey,
                                                     ios::Value(*c.stored_level));
        }
        if (c.profiles_left) {
            storeProfiles();
        }
        // No row expects level 2, so a match below shows that the launch itself set the level.
        ext::WriteLog::setLogLevel(2);

        launch();

        EXPECT_EQ(ext::g_lLogLevel.load(), c.expected_level);
        EXPECT_EQ(storedLogLevel(), c.expected_stored);
        EXPECT_EQ(ext::KeyChainManager::getInstance().load(ext::kVpnInfoKey).has_value(),
                  c.expected_profiles);
        EXPECT_TRUE(defaults().bool_for_key(kNotFirstTimeInstallKey));
        // Every launch leaves a hand-over key for the login form.
        EXPECT_TRUE(ext::LoadHandOverKey().has_value());
    }
}

TEST_F(StartUp, TheHandOverKeyOfAnEarlierLaunchIsKept) {
    launch();
    const std::optional<ext::HandOverKey> first = ext::LoadHandOverKey();
    // Two empty optionals compare equal, so without this check the comparison below would also
    // pass if neither launch had stored a key.
    ASSERT_TRUE(first);
    launch();
    EXPECT_EQ(ext::LoadHandOverKey(), first);
}

// The launch settles on one of two languages: zh_CN and zh_SG give "zh-Hans", and the other
// locales in the table give "en", traditional Chinese included. A picked language wins over the
// locale in either direction.
TEST_F(StartUp, TheLanguageFollowsTheSystemUntilTheUserPicksOne) {
    struct Case {
        const char *name;
        const char *variable;
        const char *locale;
        std::optional<std::string> picked;  // boolIsSelectUILanguage and appLanguage
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"simplified Chinese", "LC_ALL", "zh_CN.UTF-8", std::nullopt, "zh-Hans"},
        {"Chinese of Singapore", "LANG", "zh_SG.UTF-8", std::nullopt, "zh-Hans"},
        {"traditional Chinese", "LC_ALL", "zh_TW.UTF-8", std::nullopt, "en"},
        {"Hong Kong", "LANG", "zh_HK.UTF-8", std::nullopt, "en"},
        {"Japanese", "LC_ALL", "ja_JP.UTF-8", std::nullopt, "en"},
        {"British English", "LANG", "en_GB.UTF-8", std::nullopt, "en"},
        {"the C locale", "LANG", "C", std::nullopt, "en"},
        {"a language list", "LANGUAGE", "zh_CN:en_US", std::nullopt, "zh-Hans"},
        {"English picked on a Chinese system", "LC_ALL", "zh_CN.UTF-8", "en", "en"},
        {"Chinese picked on an English system", "LANG", "en_US.UTF-8", "zh-Hans", "zh-Hans"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // LC_ALL outranks LANG, so an LC_ALL left from one row would hide the LANG of the next. In
        // the last row a leftover zh_CN would stand in for the English system.
        for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            ::unsetenv(v);
        }
        ::setenv(c.variable, c.locale, 1);
        defaults().remove_object(kBoolIsSelectUILanguageKey);
        // No row expects "none", so the check after the launch proves that the start wrote the
        // language it chose.
        defaults().set_object(kAppLanguageKey, ios::Value("none"));
        if (c.picked) {
            defaults().set_object(kBoolIsSelectUILanguageKey, ios::Value("1"));
            defaults().set_object(kAppLanguageKey, ios::Value(*c.picked));
        }
        launch();
        EXPECT_EQ(defaults().string_for_key(kAppLanguageKey), c.expected);
        EXPECT_EQ(current_language(), c.expected);
    }
    // A choice that was taken back ("0") lets the system decide again.
    ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
    // The last row left LANG at en_US, but LC_ALL comes before it. With the flag at "0" the stored
    // "en" is not taken as a choice, and the launch overwrites it with "zh-Hans".
    defaults().set_object(kBoolIsSelectUILanguageKey, ios::Value("0"));
    defaults().set_object(kAppLanguageKey, ios::Value("en"));
    launch();
    EXPECT_EQ(defaults().string_for_key(kAppLanguageKey), "zh-Hans");
}

TEST_F(StartUp, StartsTheLogFileAsksForNoticesAndShowsTheMainScreen) {
    launch();
    EXPECT_TRUE(ConsoleCapture::has("startTunnelWithOptions docDir : " + log_folder_))
        << ::testing::PrintToString(ConsoleCapture::all());
    EXPECT_TRUE(ConsoleCapture::has("requestAuthorizationWithOptions success"));
    EXPECT_TRUE(ios::UNUserNotificationCenter::current().authorized());
    EXPECT_EQ(ios::UNUserNotificationCenter::current().delegate(), delegate_.get());
    // Nothing is stored in this test's fresh state, so the level written to the log is the
    // default, 3.
    EXPECT_TRUE(logText().find("setLogLevel : 3") != std::string::npos) << logText();

    ASSERT_TRUE(delegate_->window());
    EXPECT_TRUE(delegate_->window()->is_key_window());
    // The main screen comes wrapped in a navigation controller. The cast gives null for any other
    // type, hence the assertion before its stack is read; one entry means nothing lies above the
    // main screen.
    auto nav = std::dynamic_pointer_cast<BaseNavigationViewController>(
        delegate_->window()->root_view_controller());
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->view_controllers().size(), 1u);
    EXPECT_EQ(driver.title(), "Main");
}

TEST_F(StartUp, ARefusedAuthorisationIsOnlyWrittenToTheConsole) {
    // The answer has to be in place before launch(), because the app asks for the authorisation
    // while it starts.
    ios::UNUserNotificationCenter::current().set_authorization_answer(false);
    launch();
    EXPECT_TRUE(ConsoleCapture::has(
        "requestAuthorizationWithOptions failed : Notifications are not allowed"))
        << ::testing::PrintToString(ConsoleCapture::all());
    EXPECT_EQ(driver.title(), "Main");
    // The pending notice cannot be added: it stays pending for the next try.
    VPNManager::shareInstance()->sendLocalNotification("vpn1");
    delegate_->applicationDidEnterBackground();
    driver.settle();
    EXPECT_TRUE(VPNManager::shareInstance()->isNeedPresentNoti());
    EXPECT_TRUE(ios::UNUserNotificationCenter::current().pending_notification_requests().empty());
    EXPECT_NE(logText().find("present notification failed : Notifications are not allowed"),
              std::string::npos)
        << logText();
}

// sendLocalNotification() only marks a notice as pending; applicationDidEnterBackground() hands it
// to the centre with a 3 s trigger and clears the mark. The test follows one notice through both
// steps, its delivery and its opening.
TEST_F(StartUp, TheConnectedNoticeShowsThreeSecondsAfterTheAppGoesToTheBackground) {
    launch();
    ios::UNUserNotificationCenter &center = ios::UNUserNotificationCenter::current();
    std::vector<std::string> shown;
    // The sink holds a reference to the local vector, while the centre lives on after the test. It
    // is therefore taken out again at the end.
    center.set_delivery_sink(
        [&](const ios::UNNotification &n) { shown.push_back(n.request.content.body); });

    // Nothing pending: going to the background twice shows nothing.
    delegate_->applicationDidEnterBackground();
    delegate_->applicationDidEnterBackground();
    // Five seconds is well past the 3 s delay, so a notice scheduled by mistake would have shown
    // by now.
    driver.advance_seconds(5);
    EXPECT_TRUE(center.pending_notification_requests().empty());
    EXPECT_TRUE(shown.empty());

    VPNManager::shareInstance()->sendLocalNotification("vpn1");
    delegate_->applicationDidEnterBackground();
    driver.settle();
    EXPECT_FALSE(VPNManager::shareInstance()->isNeedPresentNoti());
    const std::vector<ios::UNNotificationRequest> pending = center.pending_notification_requests();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].identifier, "cnemNotification");
    EXPECT_EQ(pending[0].content.body, VPNManager::connectedNoticeText("vpn1"));
    EXPECT_EQ(pending[0].content.badge, 1);
    EXPECT_EQ(pending[0].content.category_identifier, "cnemID");
    ASSERT_TRUE(pending[0].trigger);
    EXPECT_EQ(pending[0].trigger->time_interval, 3.0);
    EXPECT_FALSE(pending[0].trigger->repeats);
    EXPECT_NE(logText().find("present notification success"), std::string::npos);

    // The two steps stand on either side of the trigger: at 2.9 s nothing has shown and the badge
    // is still 0, at 3.1 s both have changed. The badge in the request thus counts only from
    // delivery.
    driver.advance_seconds(2.9);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
    driver.advance_seconds(0.2);
    EXPECT_EQ(shown, std::vector<std::string>{VPNManager::connectedNoticeText("vpn1")});
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 1);

    // Shown once: the next time in the background adds nothing.
    delegate_->applicationDidEnterBackground();
    driver.advance_seconds(5);
    EXPECT_EQ(shown.size(), 1u);

    // Opening it clears the badge.
    ASSERT_TRUE(center.open("cnemNotification"));
    driver.settle();
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
    center.set_delivery_sink(nullptr);
}

// Below the centre's version the older interface serves: settings for
// badge, sound and alert at start, and the connected notice shown at once
// in place of the earlier one, nothing when the app goes to the background.
TEST_F(StartUp, BelowTheCentresVersionTheOlderNoticeInterfaceServes) {
    ui::DeviceConfig older;
    older.system_version = "9.3";
    // The notification centre came with iOS 10, so 9.3 takes the older path. The version must be
    // set before launch(), which picks the interface.
    ui::Device::configure(older);
    launch();
    ios::UNUserNotificationCenter &center = ios::UNUserNotificationCenter::current();
    EXPECT_TRUE(center.authorized());
    EXPECT_EQ(center.delegate(), nullptr);
    // This is the beginning shared by the success and the failure message, so neither may have
    // been written.
    EXPECT_FALSE(ConsoleCapture::has("requestAuthorizationWithOptions"));
    std::vector<std::string> shown;
    center.set_delivery_sink(
        [&](const ios::UNNotification &n) { shown.push_back(n.request.content.body); });

    // The second name shows the replacement: after "vpn2" two notices have been shown in all, but
    // one is still delivered and the badge stays at 1 instead of rising to 2.
    for (const char *name : {"vpn1", "vpn2"}) {
        SCOPED_TRACE(name);
        VPNManager::shareInstance()->sendLocalNotification(name);
        driver.settle();
        EXPECT_FALSE(VPNManager::shareInstance()->isNeedPresentNoti());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), VPNManager::connectedNoticeText(name));
        const std::vector<ios::UNNotification> delivered = center.delivered_notifications();
        ASSERT_EQ(delivered.size(), 1u) << "the earlier notice is withdrawn";
        EXPECT_EQ(delivered[0].request.content.body, VPNManager::connectedNoticeText(name));
        EXPECT_EQ(ui::Application::shared().icon_badge_number(), 1);
    }
    delegate_->applicationDidEnterBackground();
    driver.advance_seconds(5);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_TRUE(center.pending_notification_requests().empty());
    EXPECT_EQ(logText().find("present noti begin"), std::string::npos);

    VPNManager::shareInstance()->cancelLocalNotification();
    EXPECT_TRUE(center.delivered_notifications().empty());
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
    center.set_delivery_sink(nullptr);
    // The device configuration is shared by the whole process, so the default goes back for the
    // tests that run after this one.
    ui::Device::configure(ui::DeviceConfig{});
}

// The whole text must be a number from 1 to 4. "04" passes because its value is 4, while "4 " and
// "4a" fail for what follows the digit. A number too large for a long must be refused too, not cut
// down to some level in range.
TEST_F(StartUp, TheLogLevelTextIsReadStrictly) {
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"1", 1},
        {"2", 2},
        {"3", 3},
        {"4", 4},
        {"0", std::nullopt},
        {"5", std::nullopt},
        {"-4", std::nullopt},
        {"04", 4},
        {"4 ", std::nullopt},
        {"", std::nullopt},
        {"4a", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto &[text, level] : cases) {
        // The quotes in the message make an empty text or a trailing blank visible when a row
        // fails.
        EXPECT_EQ(parseLogLevel(text), level) << "\"" << text << "\"";
    }
}

}  // namespace
}  // namespace pelk::app::test
