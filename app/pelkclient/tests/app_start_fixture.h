// The app as its start-up and scripts see it, one test at a time in one
// process: besides the state folder of its own (AppKeychainTest), each test
// starts from, and leaves behind, the same process-wide state. The standard
// user defaults are made once per process and bound to the folder they were
// made in, so they live in a folder that lasts as long as the process and are
// emptied for each test; the notification centre, the device, the badge and
// the locale variables are put back to how a fresh process has them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/tests/app_keychain_fixture.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/user_notifications/user_notifications.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {

class AppStartTest : public AppKeychainTest {
public:
    void SetUp() override {
        (void)localeAtStart();
        bindDefaults();
        AppKeychainTest::SetUp();
        resetProcessState();
    }

    void TearDown() override {
        resetProcessState();
        AppKeychainTest::TearDown();
    }

private:
    // The folder the standard defaults are made in, for the whole process.
    static const pelk_test::TempDir &defaultsHome() {
        static const pelk_test::TempDir home{"pelk-app-defaults"};
        return home;
    }

    // Makes the standard defaults under defaultsHome() when nothing has made
    // them yet; a test's own folder would be gone after that test.
    static void bindDefaults() {
        const std::string &home = defaultsHome().path();
        ASSERT_FALSE(home.empty());
        const char *before = ::getenv("PELK_HOME");
        const std::optional<std::string> saved =
            before != nullptr ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("PELK_HOME", home.c_str(), 1);
        const std::string path = ios::UserDefaults::standard().path();
        if (saved) {
            ::setenv("PELK_HOME", saved->c_str(), 1);
        } else {
            ::unsetenv("PELK_HOME");
        }
        ASSERT_EQ(path.rfind(home + "/", 0), 0u)
            << "the standard defaults were made elsewhere first: " << path;
    }

    static void resetProcessState() {
        ios::UserDefaults &defaults = ios::UserDefaults::standard();
        std::vector<std::string> keys;
        for (const auto &entry : defaults.dictionary_representation()) {
            keys.push_back(entry.first);
        }
        for (const std::string &key : keys) {
            defaults.remove_object(key);
        }
        ios::UNUserNotificationCenter &center = ios::UNUserNotificationCenter::current();
        center.set_authorization_answer(true);
        center.set_delegate(nullptr);
        center.set_delivery_sink(nullptr);
        center.remove_all_pending_notification_requests();
        center.remove_all_delivered_notifications();
        ui::Device::configure(ui::DeviceConfig{});
        ui::Application::shared().set_icon_badge_number(0);
        for (const auto &[name, value] : localeAtStart()) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // The locale variables as the process was started with them.
    static const std::vector<std::pair<std::string, std::optional<std::string>>> &localeAtStart() {
        static const auto saved = [] {
            std::vector<std::pair<std::string, std::optional<std::string>>> out;
            for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
                const char *value = ::getenv(v);
                out.emplace_back(
                    v, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            }
            return out;
        }();
        return saved;
    }
};

}  // namespace pelk::app::test
