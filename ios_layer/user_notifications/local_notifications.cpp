#include "ios_layer/user_notifications/local_notifications.h"

#include <atomic>

namespace pelk::ios {
namespace {

// The older interface names no notice: each gets an identifier of its own,
// so that a second one never replaces the first.
constexpr const char *kLocalNoticePrefix = "UILocalNotification.";
std::atomic<uint64_t> g_next_notice{1};

}  // namespace

void register_user_notification_settings(UNUserNotificationCenter &center,
                                         const UIUserNotificationSettings &settings) {
    const uint32_t known =
        kUIUserNotificationTypeBadge | kUIUserNotificationTypeSound | kUIUserNotificationTypeAlert;
    // The type bits are those of the centre's options.
    center.request_authorization(settings.types & known, nullptr);
}

void schedule_local_notification(UNUserNotificationCenter &center,
                                 const UILocalNotification &notice) {
    UNNotificationRequest request;
    request.identifier = kLocalNoticePrefix + std::to_string(g_next_notice.fetch_add(1));
    request.content.body = notice.alert_body;
    request.content.badge = notice.application_icon_badge_number;
    if (notice.fire_after_seconds) {
        request.trigger = UNTimeIntervalNotificationTrigger{*notice.fire_after_seconds, false};
    }
    center.add(request, nullptr);
}

void cancel_all_local_notifications(UNUserNotificationCenter &center) {
    center.remove_all_pending_notification_requests();
}

}  // namespace pelk::ios
