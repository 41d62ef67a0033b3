// The application delegate of pelkclient: the start-up sequence, the
// language choice, and the connected notice shown when the app goes to the
// background.
//
// Start-up, in this order: the language choice; notification authorisation
// (badge and alert; below ios::kNotificationCenterVersion the older
// interface's settings for badge, sound and alert); the crash handler; the app's log file
// ("PelkClient_PelkClientUI.log", type 0) in Documents/PelkClient/log; on
// the first launch (user defaults without "NotFirstTimeInstall") the wipe
// of "vpnInfo" and "logLevel"; the password hand-over key, made when
// absent; the log level from "logLevel" ("3" saved when it is missing or
// holds no level); the main screen as the root of the app's navigation
// controller in the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ios_layer/uikit/view_controller.h"
#include "ios_layer/uikit/window.h"
#include "ios_layer/user_notifications/user_notifications.h"

namespace pelk::app {

inline constexpr std::string_view kNotFirstTimeInstallKey = "NotFirstTimeInstall";

// The connected notice.
inline constexpr std::string_view kConnectedNoticeIdentifier = "cnemNotification";
inline constexpr std::string_view kConnectedNoticeCategory = "cnemID";
inline constexpr double kConnectedNoticeDelaySeconds = 3.0;
inline constexpr long kConnectedNoticeBadge = 1;
// Badge and alert.
inline constexpr uint32_t kNoticeAuthorizationOptions =
    ios::kUNAuthorizationOptionBadge | ios::kUNAuthorizationOptionAlert;
// Below the centre's version: badge, sound and alert, without categories.
inline constexpr uint32_t kNoticeTypes = 7;

// The default log level, and the levels a stored "logLevel" may hold.
inline constexpr long kDefaultAppLogLevel = 3;
inline constexpr long kLowestLogLevel = 1;
inline constexpr long kHighestLogLevel = 4;

// Makes the screen the navigation controller starts with.
using RootScreenFactory = std::function<std::shared_ptr<ui::ViewController>()>;

class AppDelegate : public ios::UNUserNotificationCenterDelegate {
public:
    // center: where notices go (the process's centre in the program).
    AppDelegate(RootScreenFactory root, ios::UNUserNotificationCenter &center);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate &) = delete;
    AppDelegate &operator=(const AppDelegate &) = delete;

    // The start-up above; true.
    bool didFinishLaunchingWithOptions();

    // Follows the system's first preferred language ("zh-Hans..." gives
    // "zh-Hans", anything else "en") until the user has picked one.
    void setLangueage();

    // Adds the pending connected notice, due 3 s from now with badge 1
    // (nothing below ios::kNotificationCenterVersion, where the notice was
    // shown at once).
    void applicationDidEnterBackground();
    // Opening a notice clears the icon badge.
    void didReceiveLocalNotification();
    void did_receive_notification_response(const ios::UNNotification &notification,
                                           std::function<void()> completion) override;

    // The window: made (key and visible) at start-up when none was set.
    const std::shared_ptr<ui::Window> &window() const { return window_; }
    void setWindow(std::shared_ptr<ui::Window> window) { window_ = std::move(window); }

private:
    void requestNotificationAuthorization();
    static void applyStoredLogLevel();

    RootScreenFactory root_;
    ios::UNUserNotificationCenter &center_;
    std::shared_ptr<ui::Window> window_;
};

// The log level a stored "logLevel" text stands for: a decimal 1 to 4;
// nothing for anything else.
std::optional<long> parseLogLevel(std::string_view text);

}  // namespace pelk::app
