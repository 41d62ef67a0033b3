// The local-notification centre of the app: authorisation, requests with a
// time-interval trigger, withdrawal of pending and delivered notices, and
// the delegate that hears when the user opens one.
//
// A notice is delivered on the centre's queue (the main queue for the
// process's centre) when its trigger fires: it joins the delivered list, its
// badge (when it carries one) becomes the application's icon badge, and the
// delivery sink sees it (the terminal shows it as a banner, tests read it).
// Nothing leaves the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/queue.h"

namespace pelk::ios {

// Authorisation options (bit values of the platform).
inline constexpr uint32_t kUNAuthorizationOptionBadge = 1;
inline constexpr uint32_t kUNAuthorizationOptionSound = 2;
inline constexpr uint32_t kUNAuthorizationOptionAlert = 4;

struct UNNotificationContent {
    std::string title;
    std::string body;
    std::optional<long> badge;
    std::string category_identifier;
};

// Fires time_interval seconds after the request was added. A repeating
// trigger needs at least 60 seconds.
struct UNTimeIntervalNotificationTrigger {
    double time_interval = 0;
    bool repeats = false;
};

struct UNNotificationRequest {
    std::string identifier;
    UNNotificationContent content;
    // None: delivered at once.
    std::optional<UNTimeIntervalNotificationTrigger> trigger;
};

struct UNNotification {
    UNNotificationRequest request;
    Clock::TimePoint date;
};

struct UNError {
    std::string domain;
    int code = 0;
    std::string description;
};

inline constexpr std::string_view kUNErrorDomain = "UNErrorDomain";
inline constexpr int kUNErrorCodeNotificationsNotAllowed = 1;
inline constexpr int kUNErrorCodeNotificationInvalidNoDate = 101;

class UNUserNotificationCenterDelegate {
public:
    virtual ~UNUserNotificationCenterDelegate() = default;
    // The user opened notification; call completion when done.
    virtual void did_receive_notification_response(const UNNotification &notification,
                                                   std::function<void()> completion) {
        (void)notification;
        completion();
    }
};

class UNUserNotificationCenter {
public:
    using AuthorizationHandler = std::function<void(bool granted, std::optional<UNError> error)>;
    using AddHandler = std::function<void(std::optional<UNError> error)>;
    using Sink = std::function<void(const UNNotification &)>;

    // A centre delivering on queue, timed by clock.
    UNUserNotificationCenter(Queue &queue, std::shared_ptr<Clock> clock);
    ~UNUserNotificationCenter();
    UNUserNotificationCenter(const UNUserNotificationCenter &) = delete;
    UNUserNotificationCenter &operator=(const UNUserNotificationCenter &) = delete;

    // The process's centre, on the main queue and the process clock.
    static UNUserNotificationCenter &current();

    // Not owned; must outlive its use. Null removes it.
    void set_delegate(UNUserNotificationCenterDelegate *delegate);
    UNUserNotificationCenterDelegate *delegate() const;

    // Asks for the right to show notices with options. The answer is the
    // centre's setting (granted unless a test turned it off); completion
    // runs on the centre's queue.
    void request_authorization(uint32_t options, AuthorizationHandler completion);
    void set_authorization_answer(bool granted);
    bool authorized() const;

    // Schedules request, replacing a pending one of the same identifier;
    // completion (may be empty) runs on the centre's queue with an error for
    // a refused request (not authorised, a bad trigger).
    void add(const UNNotificationRequest &request, AddHandler completion);

    void remove_all_pending_notification_requests();
    void remove_pending_notification_requests(const std::vector<std::string> &identifiers);
    void remove_all_delivered_notifications();

    std::vector<UNNotificationRequest> pending_notification_requests() const;
    std::vector<UNNotification> delivered_notifications() const;

    // Where delivered notices go besides the delivered list.
    void set_delivery_sink(Sink sink);

    // The user opens the delivered notice identifier: the delegate hears of
    // it on the centre's queue. false when no such notice was delivered.
    bool open(const std::string &identifier);

private:
    struct Pending {
        UNNotificationRequest request;
        uint64_t generation;
    };
    void deliver(const std::string &identifier, uint64_t generation);

    Queue &queue_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::shared_ptr<bool> alive_;
    UNUserNotificationCenterDelegate *delegate_ = nullptr;
    bool grant_ = true;
    bool authorized_ = false;
    uint64_t next_generation_ = 1;
    std::vector<Pending> pending_;
    std::vector<UNNotification> delivered_;
    Sink sink_;
};

}  // namespace pelk::ios
