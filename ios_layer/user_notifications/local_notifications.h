// The platform's older notice interface, from before the notification
// centre: notice settings registered with the application, and local
// notices the application schedules itself. On a system whose version is
// below kNotificationCenterVersion code takes this interface instead of the
// centre's requests.
//
// The notices go through a centre all the same (the process's in the
// program), so that they are delivered, badge the icon and are withdrawn
// as the centre's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ios_layer/user_notifications/user_notifications.h"

namespace pelk::ios {

// The platform version from which notices go through the centre.
inline constexpr double kNotificationCenterVersion = 10.0;

// Notice types of the older interface (bit values of the platform).
inline constexpr uint32_t kUIUserNotificationTypeBadge = 1;
inline constexpr uint32_t kUIUserNotificationTypeSound = 2;
inline constexpr uint32_t kUIUserNotificationTypeAlert = 4;

struct UIUserNotificationSettings {
    uint32_t types = 0;
};

struct UILocalNotification {
    std::string alert_body;
    // Becomes the application's icon badge when the notice is delivered.
    std::optional<long> application_icon_badge_number;
    // Seconds from now; none: delivered at once.
    std::optional<double> fire_after_seconds;
};

// Asks for the right to show notices of settings' types.
void register_user_notification_settings(UNUserNotificationCenter &center,
                                         const UIUserNotificationSettings &settings);

// Schedules notice. Without the right to show notices it is dropped, as the
// platform drops it.
void schedule_local_notification(UNUserNotificationCenter &center,
                                 const UILocalNotification &notice);

// Withdraws every notice scheduled and not yet shown.
void cancel_all_local_notifications(UNUserNotificationCenter &center);

}  // namespace pelk::ios
