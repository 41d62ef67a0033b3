#include "ios_layer/user_notifications/user_notifications.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/uikit/window.h"

namespace pelk::ios {
namespace {

UNError Refusal(int code, std::string description) {
    return UNError{std::string(kUNErrorDomain), code, std::move(description)};
}

}  // namespace

UNUserNotificationCenter::UNUserNotificationCenter(Queue &queue, std::shared_ptr<Clock> clock)
    : queue_(queue), clock_(std::move(clock)), alive_(std::make_shared<bool>(true)) {}

UNUserNotificationCenter::~UNUserNotificationCenter() = default;

UNUserNotificationCenter &UNUserNotificationCenter::current() {
    static UNUserNotificationCenter *center =
        new UNUserNotificationCenter(main_queue(), process_clock());
    return *center;
}

void UNUserNotificationCenter::set_delegate(UNUserNotificationCenterDelegate *delegate) {
    std::lock_guard lock(mu_);
    delegate_ = delegate;
}

UNUserNotificationCenterDelegate *UNUserNotificationCenter::delegate() const {
    std::lock_guard lock(mu_);
    return delegate_;
}

void UNUserNotificationCenter::set_authorization_answer(bool granted) {
    std::lock_guard lock(mu_);
    grant_ = granted;
}

bool UNUserNotificationCenter::authorized() const {
    std::lock_guard lock(mu_);
    return authorized_;
}

void UNUserNotificationCenter::request_authorization(uint32_t options,
                                                     AuthorizationHandler completion) {
    bool granted = false;
    {
        std::lock_guard lock(mu_);
        granted = grant_ && options != 0;
        authorized_ = granted;
    }
    if (!completion) {
        return;
    }
    std::optional<UNError> error;
    if (!granted) {
        error = Refusal(kUNErrorCodeNotificationsNotAllowed, "Notifications are not allowed");
    }
    queue_.async(
        [completion = std::move(completion), granted, error] { completion(granted, error); });
}

void UNUserNotificationCenter::add(const UNNotificationRequest &request, AddHandler completion) {
    std::optional<UNError> error;
    Clock::Duration delay{0};
    uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        if (!authorized_) {
            error = Refusal(kUNErrorCodeNotificationsNotAllowed, "Notifications are not allowed");
        } else if (request.trigger &&
                   (!std::isfinite(request.trigger->time_interval) ||
                    request.trigger->time_interval <= 0 ||
                    (request.trigger->repeats && request.trigger->time_interval < 60))) {
            error = Refusal(kUNErrorCodeNotificationInvalidNoDate,
                            "time interval must be positive, and at least 60 when repeating");
        } else {
            pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                          [&](const Pending &p) {
                                              return p.request.identifier == request.identifier;
                                          }),
                           pending_.end());
            generation = next_generation_++;
            pending_.push_back(Pending{request, generation});
            if (request.trigger) {
                delay = std::chrono::duration_cast<Clock::Duration>(
                    std::chrono::duration<double>(request.trigger->time_interval));
            }
        }
    }
    if (generation != 0) {
        std::weak_ptr<bool> alive = alive_;
        queue_.after(delay, [this, alive, id = request.identifier, generation] {
            if (alive.lock()) {
                deliver(id, generation);
            }
        });
    }
    if (completion) {
        queue_.async([completion = std::move(completion), error] { completion(error); });
    }
}

void UNUserNotificationCenter::deliver(const std::string &identifier, uint64_t generation) {
    UNNotification notification;
    Sink sink;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
            return p.generation == generation && p.request.identifier == identifier;
        });
        if (it == pending_.end()) {
            return;  // withdrawn or replaced meanwhile
        }
        notification = UNNotification{it->request, clock_->now()};
        const bool repeats = it->request.trigger && it->request.trigger->repeats;
        if (repeats) {
            it->generation = next_generation_++;
            std::weak_ptr<bool> alive = alive_;
            const auto delay = std::chrono::duration_cast<Clock::Duration>(
                std::chrono::duration<double>(it->request.trigger->time_interval));
            queue_.after(delay, [this, alive, identifier, g = it->generation] {
                if (alive.lock()) {
                    deliver(identifier, g);
                }
            });
        } else {
            pending_.erase(it);
        }
        delivered_.erase(std::remove_if(delivered_.begin(), delivered_.end(),
                                        [&](const UNNotification &n) {
                                            return n.request.identifier == identifier;
                                        }),
                         delivered_.end());
        delivered_.push_back(notification);
        sink = sink_;
    }
    if (notification.request.content.badge) {
        ui::Application::shared().set_icon_badge_number(*notification.request.content.badge);
    }
    if (sink) {
        sink(notification);
    }
}

void UNUserNotificationCenter::remove_all_pending_notification_requests() {
    std::lock_guard lock(mu_);
    pending_.clear();
}

void UNUserNotificationCenter::remove_pending_notification_requests(
    const std::vector<std::string> &identifiers) {
    std::lock_guard lock(mu_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Pending &p) {
                                      return std::find(identifiers.begin(), identifiers.end(),
                                                       p.request.identifier) != identifiers.end();
                                  }),
                   pending_.end());
}

void UNUserNotificationCenter::remove_all_delivered_notifications() {
    std::lock_guard lock(mu_);
    delivered_.clear();
}

std::vector<UNNotificationRequest> UNUserNotificationCenter::pending_notification_requests() const {
    std::lock_guard lock(mu_);
    std::vector<UNNotificationRequest> out;
    for (const Pending &p : pending_) {
        out.push_back(p.request);
    }
    return out;
}

std::vector<UNNotification> UNUserNotificationCenter::delivered_notifications() const {
    std::lock_guard lock(mu_);
    return delivered_;
}

void UNUserNotificationCenter::set_delivery_sink(Sink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

bool UNUserNotificationCenter::open(const std::string &identifier) {
    UNNotification notification;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(delivered_.begin(), delivered_.end(), [&](const UNNotification &n) {
            return n.request.identifier == identifier;
        });
        if (it == delivered_.end()) {
            return false;
        }
        notification = *it;
    }
    std::weak_ptr<bool> alive = alive_;
    queue_.async([this, alive, notification] {
        if (!alive.lock()) {
            return;
        }
        UNUserNotificationCenterDelegate *d = delegate();
        if (d != nullptr) {
            d->did_receive_notification_response(notification, [] {});
        }
    });
    return true;
}

}  // namespace pelk::ios
