#include "ios_layer/user_notifications/user_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/run_loop.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ios {
namespace {

using namespace std::chrono_literals;

UNNotificationRequest Notice(std::string id, double seconds, long badge = 1) {
    UNNotificationRequest r;
    r.identifier = std::move(id);
    r.content.body = "connected";
    r.content.badge = badge;
    r.content.category_identifier = "cnemID";
    r.trigger = UNTimeIntervalNotificationTrigger{seconds, false};
    return r;
}

struct CenterFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{"notices", clock};
    UNUserNotificationCenter center{loop, clock};
    std::vector<std::string> sunk;

    void SetUp() override {
        ui::Application::shared().set_icon_badge_number(0);
        center.set_delivery_sink(
            [this](const UNNotification &n) { sunk.push_back(n.request.identifier); });
    }
    void Authorize() {
        bool answered = false;
        center.request_authorization(kUNAuthorizationOptionBadge | kUNAuthorizationOptionAlert,
                                     [&](bool granted, std::optional<UNError> error) {
                                         EXPECT_TRUE(granted);
                                         EXPECT_FALSE(error);
                                         answered = true;
                                     });
        loop.run_until_idle();
        ASSERT_TRUE(answered);
    }
};

TEST_F(CenterFixture, DeliversWhenTheTriggerFiresAndSetsTheBadge) {
    Authorize();
    std::optional<UNError> add_error{UNError{}};
    center.add(Notice("cnemNotification", 3.0), [&](std::optional<UNError> e) { add_error = e; });
    loop.run_until_idle();
    EXPECT_FALSE(add_error);
    ASSERT_EQ(center.pending_notification_requests().size(), 1u);

    clock->advance(2999ms);
    loop.run_until_idle();
    EXPECT_TRUE(sunk.empty());
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 0);

    clock->advance(1ms);
    loop.run_until_idle();
    EXPECT_EQ(sunk, std::vector<std::string>{"cnemNotification"});
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 1);
    EXPECT_TRUE(center.pending_notification_requests().empty());
    const auto delivered = center.delivered_notifications();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].request.content.body, "connected");
    EXPECT_EQ(delivered[0].request.content.category_identifier, "cnemID");
    EXPECT_EQ(delivered[0].date, clock->now());
}

TEST_F(CenterFixture, WithdrawnOrReplacedRequestsAreNotDelivered) {
    Authorize();
    center.add(Notice("a", 3.0), nullptr);
    center.add(Notice("b", 3.0), nullptr);
    center.remove_pending_notification_requests({"a"});
    center.add(Notice("b", 10.0, 5), nullptr);  // replaces b: only the new trigger counts
    clock->advance(3s);
    loop.run_until_idle();
    EXPECT_TRUE(sunk.empty());
    clock->advance(7s);
    loop.run_until_idle();
    EXPECT_EQ(sunk, std::vector<std::string>{"b"});
    EXPECT_EQ(ui::Application::shared().icon_badge_number(), 5);

    center.add(Notice("c", 1.0), nullptr);
    center.remove_all_pending_notification_requests();
    center.remove_all_delivered_notifications();
    clock->advance(1s);
    loop.run_until_idle();
    EXPECT_EQ(sunk.size(), 1u);
    EXPECT_TRUE(center.delivered_notifications().empty());
}

TEST_F(CenterFixture, RefusesWithoutAuthorisationAndBadTriggers) {
    std::vector<int> codes;
    auto record = [&](std::optional<UNError> e) { codes.push_back(e ? e->code : 0); };
    center.add(Notice("early", 1.0), record);  // before any authorisation
    Authorize();
    UNNotificationRequest repeating = Notice("r", 30.0);
    repeating.trigger->repeats = true;
    center.add(repeating, record);
    center.add(Notice("zero", 0.0), record);
    loop.run_until_idle();
    EXPECT_EQ(codes, (std::vector<int>{kUNErrorCodeNotificationsNotAllowed,
                                       kUNErrorCodeNotificationInvalidNoDate,
                                       kUNErrorCodeNotificationInvalidNoDate}));
    EXPECT_TRUE(center.pending_notification_requests().empty());

    center.set_authorization_answer(false);
    bool granted = true;
    std::optional<UNError> error;
    center.request_authorization(kUNAuthorizationOptionAlert,
                                 [&](bool g, std::optional<UNError> e) {
                                     granted = g;
                                     error = e;
                                 });
    loop.run_until_idle();
    EXPECT_FALSE(granted);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kUNErrorDomain);
}

TEST_F(CenterFixture, OpeningADeliveredNoticeTellsTheDelegate) {
    struct Delegate : UNUserNotificationCenterDelegate {
        std::vector<std::string> opened;
        void did_receive_notification_response(const UNNotification &n,
                                               std::function<void()> completion) override {
            opened.push_back(n.request.identifier);
            completion();
        }
    } delegate;
    center.set_delegate(&delegate);
    Authorize();
    EXPECT_FALSE(center.open("cnemNotification"));
    UNNotificationRequest now = Notice("cnemNotification", 1.0);
    now.trigger.reset();  // delivered at once
    center.add(now, nullptr);
    loop.run_until_idle();
    EXPECT_TRUE(center.open("cnemNotification"));
    loop.run_until_idle();
    EXPECT_EQ(delegate.opened, std::vector<std::string>{"cnemNotification"});
    center.set_delegate(nullptr);
}

}  // namespace
}  // namespace pelk::ios
