// Notification centre: observers register for a name and are called for every
// notification posted under that name.
//
// Delivery is synchronous on the posting thread. Posts from different threads
// are delivered one at a time, each to all its observers before the next post
// starts, so observers see notifications in post order and never concurrently.
// An observer may post or remove observers from inside its call (the nested
// post is delivered at once). Observers must not wait for another thread that
// is itself posting or removing: they hand slow work to a queue of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

struct Notification {
    std::string name;
    // No object travels with our notifications; observers filter by name.
    Dictionary user_info;
};

using NotificationObserver = std::function<void(const Notification &)>;

// Identifies one registration; 0 is never handed out.
using ObserverToken = uint64_t;

class NotificationCenter {
public:
    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    // The process's centre, on which engine results are posted.
    static NotificationCenter &default_center();

    // Registers fn for notifications named name; 0 for an empty name or fn.
    ObserverToken add_observer(std::string_view name, NotificationObserver fn);

    // Ends a registration. Once this returns the observer is not called again
    // and no call of it is running on another thread. Called from inside any
    // observer's call it returns at once: the running delivery skips the
    // removed observer. An unknown token is ignored.
    void remove_observer(ObserverToken token);

    // Calls every observer registered for name (in registration order) on the
    // calling thread, and returns when all have returned.
    void post(std::string_view name, Dictionary user_info = {});

    // Number of registrations for name, for diagnostics.
    size_t observer_count(std::string_view name) const;

private:
    struct Entry {
        ObserverToken token;
        std::string name;
        NotificationObserver fn;
        // Cleared by remove_observer; a delivery already holding the entry
        // checks it before each call.
        std::atomic<bool> active{true};
    };

    // Serialises deliveries; recursive so that an observer may post and
    // remove. Always taken before list_mu_.
    std::recursive_mutex deliver_mu_;
    mutable std::mutex list_mu_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverToken next_token_ = 1;
};

}  // namespace pelk::ios
