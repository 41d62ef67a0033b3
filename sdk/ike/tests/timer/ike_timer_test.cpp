// The IKE's event list on the manual clock: order, firing by second,
// changes from inside callbacks, moving an SA's hard expiry, cancelling an
// exchange's retransmissions; and a tick thread against a receive thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;

// Filled by the callbacks in firing order and cleared in SetUp. It has no lock, so the thread test
// counts with an atomic instead.
std::vector<std::string> g_fired;

void Record(void *arg) {
    // The argument must be a C string that outlives the event, since the text is copied only when
    // the event fires.
    g_fired.emplace_back(static_cast<const char *>(arg));
}

class IkeTimer : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        // Taken before timer_init, so TearDown has to free the remaining events before it
        // compares.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        timer_init();
        g_fired.clear();
    }
    void TearDown() override {
        timer_events_free();
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_);
    }
    ke_timeval In(uint32_t seconds) {
        ke_timeval now{};
        EXPECT_EQ(ke_gettimeofday(&now), 0);
        // The fraction is dropped, so events fall on whole seconds of the manual clock: In(1) is
        // due after Advance(1000).
        return ke_timeval{now.tv_sec + seconds, 0};
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    uint64_t free_before_ = 0;
};

TEST_F(IkeTimer, FiresInExpiryThenInsertionOrder) {
    ke_timeval t2 = In(2);
    ke_timeval t1 = In(1);
    timer_add_event("b", Record, const_cast<char *>("2a"), &t2);
    timer_add_event("a", Record, const_cast<char *>("1a"), &t1);
    timer_add_event("c", Record, const_cast<char *>("2b"), &t2);
    timer_add_event("d", Record, const_cast<char *>("1b"), &t1);
    EXPECT_EQ(timer_event_count(), 4u);
    timer_handle_expirations();
    EXPECT_TRUE(g_fired.empty());
    clock_.Advance(1000);
    timer_handle_expirations();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"1a", "1b"}));
    // This brings the clock to 1999 ms, still within second 1, so the events for second 2 must
    // wait for the last millisecond.
    clock_.Advance(999);
    timer_handle_expirations();
    EXPECT_EQ(g_fired.size(), 2u);
    clock_.Advance(1);
    timer_handle_expirations();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"1a", "1b", "2a", "2b"}));
    EXPECT_EQ(timer_event_count(), 0u);
}

TEST_F(IkeTimer, CurrentSecondFiresAtNextTick) {
    ke_timeval now = In(0);
    timer_add_event("now", Record, const_cast<char *>("now"), &now);
    timer_handle_expirations();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"now"}));
    // Without an expiry no event is created, so Record is not called with the null argument.
    EXPECT_EQ(timer_add_event("x", Record, nullptr, nullptr), nullptr);
    EXPECT_EQ(ke_gettimeofday(nullptr), -1);
}

// A global because the callback is a plain function pointer, so the lambda that removes the event
// cannot capture it.
event *g_victim = nullptr;

TEST_F(IkeTimer, CallbackRemovesAnotherAndRearmsItself) {
    ke_timeval now = In(0);
    auto remover = [](void *) {
        g_fired.emplace_back("remover");
        // Both events are due in the same second and the remover was added first, so it runs while
        // the victim is still pending.
        timer_remove_event(g_victim);
        g_victim = nullptr;
        ke_timeval again{};
        (void)ke_gettimeofday(&again);
        // Due in the current second, so it still fires in the pass that is running; the test calls
        // the handler only once.
        timer_add_event("again", Record, const_cast<char *>("again"), &again);
    };
    timer_add_event("remover", remover, nullptr, &now);
    g_victim = timer_add_event("victim", Record, const_cast<char *>("victim"), &now);
    timer_handle_expirations();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"remover", "again"}));
    EXPECT_EQ(timer_event_count(), 0u);
}

// Does the same as Record but has its own address, which is what timer_move_event is given to find
// the event.
void HardExpire(void *arg) {
    Record(arg);
}

TEST_F(IkeTimer, MoveEventOnlyWithPendingHardExpiry) {
    char sa[] = "sa";
    char other[] = "other";
    event *slot = nullptr;
    ke_timeval far = In(3600);
    timer_add_event("sa_hard_expire", Record, sa, &far);  // another callback
    timer_move_event(sa, HardExpire, &slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(timer_event_count(), 1u);

    event *hard = timer_add_event("sa_hard_expire", HardExpire, sa, &far);
    timer_add_event("sa_hard_expire", HardExpire, other, &far);
    // Now callback and argument both match. The event due in 3600 seconds gives way to one due in
    // 10, so the count stays at 3 and the other two are untouched.
    timer_move_event(sa, HardExpire, &slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, hard);
    EXPECT_STREQ(slot->name, "sa_replace_expire_1");
    EXPECT_EQ(slot->expiration.tv_sec, In(10).tv_sec);
    EXPECT_EQ(timer_event_count(), 3u);
    clock_.Advance(10000);
    timer_handle_expirations();
    EXPECT_EQ(g_fired, (std::vector<std::string>{"sa"}));
}

void Resend(void *) {
    ADD_FAILURE() << "a cancelled retransmission fired";
}

TEST_F(IkeTimer, DeleteByExchangeFreesMessagesOnce) {
    exchange ex{};
    exchange other{};
    ke_timeval t = In(5);
    auto arm = [&](exchange *e) {
        // Message and event refer to each other: the message names its exchange and its pending
        // resend, and the event carries the message as argument.
        message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
        m->exchange = e;
        m->resend_event = timer_add_event(TIMER_MESSAGE_SEND, Resend, m, &t);
        return m;
    };
    arm(&ex);
    arm(&ex);
    message *kept = arm(&other);
    EXPECT_EQ(timer_event_count(), 3u);
    // The two messages of ex are freed along with their events, which is why their pointers were
    // not kept; the memory check in TearDown would show one left over.
    timer_delete_by_exchange(&ex);
    EXPECT_EQ(timer_event_count(), 1u);
    ASSERT_NE(kept->resend_event, nullptr);
    message_free(kept);  // removes its own pending resend
    EXPECT_EQ(timer_event_count(), 0u);
}

std::atomic<int> g_count{0};

void Count(void *) {
    g_count.fetch_add(1);
}

// The tick thread fires while the receive thread arms and cancels events.
TEST(IkeTimerThreads, TickAndReceiveThreads) {
    pelk::ipsc::StartMemoryForTest();
    pelk::ipsc::ManualClock clock;
    pelk::ipsc::ScopedClock use(&clock);
    timer_init();
    g_count = 0;
    constexpr int kEvents = 2000;
    std::atomic<bool> done{false};
    std::thread tick([&] {
        while (!done.load()) {
            timer_handle_expirations();
        }
        // A last pass after done is seen, for events added after the loop's final pass had gone
        // through the list.
        timer_handle_expirations();
    });
    std::thread receive([&] {
        ke_timeval now{};
        (void)ke_gettimeofday(&now);
        // The manual clock stands still here, so these events do not come due. The tick thread
        // cannot fire one before it is removed, and ev stays valid until then.
        ke_timeval later{now.tv_sec + 100, 0};
        for (int i = 0; i < kEvents; i++) {
            timer_add_event("due", Count, nullptr, &now);
            event *ev = timer_add_event("cancelled", Count, nullptr, &later);
            timer_remove_event(ev);
        }
        // Set only after the last event is added, so the tick thread's final pass finds all that
        // remain and the count reaches kEvents exactly.
        done.store(true);
    });
    receive.join();
    tick.join();
    EXPECT_EQ(g_count.load(), kEvents);
    EXPECT_EQ(timer_event_count(), 0u);
}

}  // namespace
