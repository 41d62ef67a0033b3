#include "ios_layer/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelk::ios {
namespace {

// Records (observer tag, "n" of the user info) per call.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> calls;

    NotificationObserver observer(std::string tag) {
        return [this, tag](const Notification &note) {
            const std::string *n = string_for_key(note.user_info, "n");
            std::lock_guard<std::mutex> lock(mu);
            calls.push_back(tag + ":" + (n != nullptr ? *n : "-"));
        };
    }
};

Dictionary Numbered(int n) {
    return Dictionary{{"n", Value(std::to_string(n))}};
}

TEST(NotificationCenter, DeliversByNameInRegistrationAndPostOrder) {
    NotificationCenter center;
    Recorder rec;
    ASSERT_NE(center.add_observer("a", rec.observer("A1")), 0u);
    ASSERT_NE(center.add_observer("b", rec.observer("B")), 0u);
    ASSERT_NE(center.add_observer("a", rec.observer("A2")), 0u);
    center.post("a", Numbered(1));
    center.post("c", Numbered(2));
    center.post("b", Numbered(3));
    center.post("a", Numbered(4));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"A1:1", "A2:1", "B:3", "A1:4", "A2:4"}));
}

TEST(NotificationCenter, RefusesEmptyRegistrationsAndIgnoresUnknownTokens) {
    NotificationCenter center;
    Recorder rec;
    EXPECT_EQ(center.add_observer("", rec.observer("X")), 0u);
    EXPECT_EQ(center.add_observer("a", NotificationObserver()), 0u);
    center.remove_observer(0);
    center.remove_observer(12345);
    center.post("a");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(center.observer_count("a"), 0u);
}

TEST(NotificationCenter, RemovedObserverIsNotCalled) {
    NotificationCenter center;
    Recorder rec;
    const ObserverToken a = center.add_observer("a", rec.observer("A"));
    center.add_observer("a", rec.observer("B"));
    center.post("a", Numbered(1));
    center.remove_observer(a);
    center.remove_observer(a);  // twice is harmless
    center.post("a", Numbered(2));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"A:1", "B:1", "B:2"}));
    EXPECT_EQ(center.observer_count("a"), 1u);
}

TEST(NotificationCenter, ObserverMayRemoveAndPostFromInsideItsCall) {
    NotificationCenter center;
    Recorder rec;
    ObserverToken later = 0;
    ObserverToken self = 0;
    // The first observer removes itself and the one after it, then posts a
    // nested notification that is delivered before the outer post returns.
    self = center.add_observer("a", [&](const Notification &) {
        center.remove_observer(self);
        center.remove_observer(later);
        center.post("b", Numbered(9));
    });
    later = center.add_observer("a", rec.observer("Later"));
    center.add_observer("b", rec.observer("B"));
    center.post("a", Numbered(1));
    center.post("a", Numbered(2));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"B:9"}));
}

TEST(NotificationCenter, PostsFromManyThreadsAreDeliveredOneAtATime) {
    NotificationCenter center;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    int delivered = 0;  // guarded by the centre's serialisation alone
    center.add_observer("tick", [&](const Notification &) {
        if (inside.fetch_add(1) != 0) {
            overlap = true;
        }
        ++delivered;
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                center.post("tick");
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(delivered, kThreads * kPosts);
}

TEST(NotificationCenter, ObserverIsQuietOnceRemoveReturnsWhilePostsRun) {
    NotificationCenter center;
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop.load()) {
            center.post("tick");
        }
    });
    for (int round = 0; round < 200; ++round) {
        // The observer's state dies right after removal: a call that ran past
        // remove_observer would touch freed memory (ASan) or race (TSan).
        auto state = std::make_unique<int>(0);
        int *raw = state.get();
        const ObserverToken token =
            center.add_observer("tick", [raw](const Notification &) { ++*raw; });
        std::this_thread::yield();
        center.remove_observer(token);
        state.reset();
    }
    stop = true;
    poster.join();
    EXPECT_EQ(center.observer_count("tick"), 0u);
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
    EXPECT_EQ(&NotificationCenter::default_center(), &NotificationCenter::default_center());
}

}  // namespace
}  // namespace pelk::ios
