#include "ios_layer/foundation/notification_center.h"

#include <algorithm>

namespace pelk::ios {

NotificationCenter &NotificationCenter::default_center() {
    // Never destroyed: engine threads may still post while the process exits.
    static NotificationCenter *center = new NotificationCenter();
    return *center;
}

ObserverToken NotificationCenter::add_observer(std::string_view name, NotificationObserver fn) {
    if (name.empty() || !fn) {
        return 0;
    }
    auto entry = std::make_shared<Entry>();
    entry->name = std::string(name);
    entry->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(list_mu_);
    entry->token = next_token_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::remove_observer(ObserverToken token) {
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [token](const auto &e) { return e->token == token; });
        if (it == entries_.end()) {
            return;
        }
        (*it)->active.store(false);
        entries_.erase(it);
    }
    // Wait for a delivery on another thread that may be inside the observer
    // right now; from inside a delivery on this thread the lock is ours.
    std::lock_guard<std::recursive_mutex> wait(deliver_mu_);
}

void NotificationCenter::post(std::string_view name, Dictionary user_info) {
    std::lock_guard<std::recursive_mutex> deliver(deliver_mu_);
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        for (const auto &e : entries_) {
            if (e->name == name) {
                targets.push_back(e);
            }
        }
    }
    if (targets.empty()) {
        return;
    }
    const Notification note{std::string(name), std::move(user_info)};
    for (const auto &e : targets) {
        if (e->active.load()) {
            e->fn(note);
        }
    }
}

size_t NotificationCenter::observer_count(std::string_view name) const {
    std::lock_guard<std::mutex> lock(list_mu_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [name](const auto &e) { return e->name == name; }));
}

}  // namespace pelk::ios
