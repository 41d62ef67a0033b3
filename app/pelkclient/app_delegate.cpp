#include "app/pelkclient/app_delegate.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "app/screens/connection/modify_password_view_controller.h"
#include "app/screens/profiles/form_keys.h"
#include "app/screens/profiles/password_change_hook.h"
#include "app/services/localized_text.h"
#include "app/services/screen_foundation.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/crash_handler.h"
#include "extension/shared/documents.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/log_service.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/bundle.h"
#include "ios_layer/foundation/preferred_languages.h"
#include "ios_layer/foundation/user_defaults.h"
#include "ios_layer/uikit/screen.h"
#include "ios_layer/user_notifications/local_notifications.h"

namespace pelk::app {

std::optional<long> parseLogLevel(std::string_view text) {
    long level = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, level);
    if (text.empty() || ec != std::errc() || ptr != end || level < kLowestLogLevel ||
        level > kHighestLogLevel) {
        return std::nullopt;
    }
    return level;
}

AppDelegate::AppDelegate(RootScreenFactory root, ios::UNUserNotificationCenter &center)
    : root_(std::move(root)), center_(center) {}

AppDelegate::~AppDelegate() {
    if (center_.delegate() == this) {
        center_.set_delegate(nullptr);
    }
}

bool AppDelegate::didFinishLaunchingWithOptions() {
    setLangueage();
    requestNotificationAuthorization();

    ext::CrashReportTexts texts;
    if (const ios::Value *v =
            ios::Bundle::main_bundle()->object_for_info_key("CFBundleShortVersionString")) {
        if (const std::string *s = v->as_string()) {
            texts.bundle_version = *s;
        }
    }
    ext::SetCrashReportTexts(std::move(texts));
    ext::InstallUncaughtExceptionHandler();

    const std::string docDir = ext::applicationDocumentsDirectory();
    ext::console("startTunnelWithOptions docDir : %s", docDir.c_str());
    if (ext::PelkClient_Service_Init(docDir.c_str(), ext::kAppLogFileName, ext::kAppLogType) != 0) {
        ext::console("the log file cannot be started in %s", docDir.c_str());
    }

    ios::UserDefaults &defaults = ios::UserDefaults::standard();
    ext::KeyChainManager &keychain = ext::KeyChainManager::getInstance();
    if (!defaults.bool_for_key(kNotFirstTimeInstallKey)) {
        defaults.set_object(kNotFirstTimeInstallKey, ios::Value(true));
        // Profiles and the level left by an earlier install are not this
        // install's: the keychain outlives the app's own files.
        keychain.deleteItem(ext::kVpnInfoKey);
        keychain.deleteItem(ext::kLogLevelKey);
        PELK_WRITE_LOG(ext::kLogLevelNotice, "first launch: vpnInfo and logLevel removed");
    }
    bool created = false;
    if (!ext::LoadOrCreateHandOverKey(&created)) {
        PELK_WRITE_LOG(ext::kLogLevelErr, "no password hand-over key: passwords cannot be sent");
    } else if (created) {
        PELK_WRITE_LOG(ext::kLogLevelNotice, "password hand-over key made");
    }
    applyStoredLogLevel();

    setModifyPasswordFactory(&newModifyPasswordViewController);
    if (!window_) {
        window_ = std::make_shared<ui::Window>();
        window_->make_key_and_visible();
    }
    std::shared_ptr<ui::ViewController> root = root_ ? root_() : nullptr;
    if (!root) {
        root = std::make_shared<BaseViewController>();
    }
    window_->set_root_view_controller(
        BaseNavigationViewController::initWithRootViewController(root));
    return true;
}

void AppDelegate::setLangueage() {
    ios::UserDefaults &defaults = ios::UserDefaults::standard();
    if (defaults.integer_for_key(kBoolIsSelectUILanguageKey) == 1) {
        return;
    }
    const std::vector<std::string> languages = ios::preferred_languages();
    const std::string first = languages.empty() ? std::string() : languages.front();
    const bool chinese = first.rfind(kLanguageChinese, 0) == 0;
    defaults.set_object(kAppLanguageKey, ios::Value(chinese ? kLanguageChinese : kLanguageEnglish));
}

void AppDelegate::requestNotificationAuthorization() {
    if (ui::Device::current().system_version_value() < ios::kNotificationCenterVersion) {
        ios::register_user_notification_settings(center_,
                                                 ios::UIUserNotificationSettings{kNoticeTypes});
        return;
    }
    center_.set_delegate(this);
    center_.request_authorization(
        kNoticeAuthorizationOptions, [](bool, std::optional<ios::UNError> error) {
            if (error) {
                ext::console("requestAuthorizationWithOptions failed : %s",
                             error->description.c_str());
            } else {
                ext::console("requestAuthorizationWithOptions success");
            }
        });
}

void AppDelegate::applyStoredLogLevel() {
    ext::KeyChainManager &keychain = ext::KeyChainManager::getInstance();
    const std::optional<ios::Value> stored = keychain.load(ext::kLogLevelKey);
    std::optional<long> level;
    if (stored && stored->as_string()) {
        level = parseLogLevel(*stored->as_string());
        if (!level) {
            PELK_WRITE_LOG(ext::kLogLevelWarn, "logLevel holds no level; %ld is used",
                           kDefaultAppLogLevel);
        }
    }
    if (level) {
        ext::WriteLog::setLogLevel(*level);
        return;
    }
    ext::WriteLog::setLogLevel(kDefaultAppLogLevel);
    // A failed save changes nothing for this process: its level is set.
    (void)keychain.save(ext::kLogLevelKey, ios::Value(std::to_string(kDefaultAppLogLevel)));
}

void AppDelegate::applicationDidEnterBackground() {
    // Below the centre's version the notice was shown when the tunnel came up.
    if (ui::Device::current().system_version_value() < ios::kNotificationCenterVersion) {
        return;
    }
    std::shared_ptr<VPNManager> manager = VPNManager::shareInstance();
    if (!manager->isNeedPresentNoti()) {
        return;
    }
    PELK_WRITE_LOG(ext::kLogLevelNotice, "present noti begin");
    ios::UNNotificationRequest request;
    request.identifier = std::string(kConnectedNoticeIdentifier);
    request.content.body =
        VPNManager::connectedNoticeText(manager->presentNotificationConnectionName());
    request.content.badge = kConnectedNoticeBadge;
    request.content.category_identifier = std::string(kConnectedNoticeCategory);
    request.trigger = ios::UNTimeIntervalNotificationTrigger{kConnectedNoticeDelaySeconds, false};
    std::weak_ptr<VPNManager> weak = manager;
    center_.add(request, [weak](std::optional<ios::UNError> error) {
        if (error) {
            // The flag stays set: the next time in the background tries again.
            PELK_WRITE_LOG(ext::kLogLevelErr, "present notification failed : %s",
                           error->description.c_str());
            return;
        }
        if (auto m = weak.lock()) {
            m->setIsNeedPresentNoti(false);
        }
        PELK_WRITE_LOG(ext::kLogLevelNotice, "present notification success");
    });
}

void AppDelegate::didReceiveLocalNotification() {
    ui::Application::shared().set_icon_badge_number(0);
}

void AppDelegate::did_receive_notification_response(const ios::UNNotification &,
                                                    std::function<void()> completion) {
    ui::Application::shared().set_icon_badge_number(0);
    if (completion) {
        completion();
    }
}

}  // namespace pelk::app
