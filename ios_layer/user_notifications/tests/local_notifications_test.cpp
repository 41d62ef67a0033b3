#include "ios_layer/user_notifications/local_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ios {
namespace {

using namespace std::chrono_literals;

struct LocalNotices : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{"notices", clock};
    UNUserNotificationCenter center{loop, clock};
    std::vector<std::string> bodies;

    void SetUp() override {
        ui::Application::shared().set_icon_badge_number(0);
        center.set_delivery_sink(
            [this](const UNNotification &n) { bodies.push_back(n.request.content.body); });
    }
};

TEST_F(LocalNotices, RegisteringAsksForTheTypesGiven) {
    struct Case {
        uint32_t types;
        bool granted;
        bool authorized;
    };
    for (const Case &c : std::vector<Case>{{7, true, true},
                                           {kUIUserNotificationTypeBadge, true, true},
                                           {0, true, false},
                                           {7, false, false}}) {
        SCOPED_TRACE(c.types);
        center.set_authorization_answer(c.granted);
        register_user_notification_settings(center, UIUserNotificationSettings{c.types});
        EXPECT_EQ(center.authorized(), c.authorized);
    }
}

TEST_F(LocalNotices, ANoticeWithoutFireDateShowsAtOnceAndBadgesTheIcon) {
    register_user_notification_settings(center, UIUserNotificationSettings{7});
    schedule_local_notification(center, UILocalNotification{"first", 1, std::nullopt});
    schedule_local_notification(center, UILocalNotification{"second", 2, std::nullopt});
    loop.run_until_idle();
    // Two notices of the older interface never replace each other.
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(center.delivered_notifications().size(), 2u);
    EXPECT_NE(center.delivered_notifications()[0].request.identifier,
              center.delivered_notifications()[1].request.identifier);
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 2);
}

TEST_F(LocalNotices, CancellingWithdrawsWhatIsNotShownYet) {
    register_user_notification_settings(center, UIUserNotificationSettings{7});
    schedule_local_notification(center, UILocalNotification{"later", 1, 5.0});
    loop.run_until_idle();
    ASSERT_EQ(center.pending_notification_requests().size(), 1u);
    cancel_all_local_notifications(center);
    clock->advance(10s);
    loop.run_until_idle();
    EXPECT_TRUE(bodies.empty());
    EXPECT_TRUE(center.pending_notification_requests().empty());
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
}

TEST_F(LocalNotices, WithoutTheRightANoticeIsDropped) {
    center.set_authorization_answer(false);
    register_user_notification_settings(center, UIUserNotificationSettings{7});
    schedule_local_notification(center, UILocalNotification{"dropped", 1, std::nullopt});
    loop.run_until_idle();
    EXPECT_TRUE(bodies.empty());
    EXPECT_TRUE(center.pending_notification_requests().empty());
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);
}

}  // namespace
}  // namespace pelk::ios
