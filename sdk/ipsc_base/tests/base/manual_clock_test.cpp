// What tests of the path rely on beyond the shared contract: exact expiry
// order on the manual clock, remaining time across a pause, chains of timers
// created from callbacks, and time differences that ignore the calendar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"

namespace {

using pelk::ipsc::ManualClock;
using pelk::ipsc::ScopedClock;

// Carries the clock beside the event list, because a timer callback receives only one pointer and
// has to stamp each event with the time at which it runs.
struct Trace {
    ManualClock *clock;
    std::vector<std::string> events;
};

struct Tagged {
    Trace *trace;
    std::string name;
};

// Appends name@time to the shared trace. The time is read inside the callback, so the stamps show
// that the clock stands at each timer's own expiry while an advance is under way, not at the
// advance's target. The Tagged object must outlive its timer.
void Note(void *arg) {
    auto *t = static_cast<Tagged *>(arg);
    t->trace->events.push_back(t->name + "@" + std::to_string(t->trace->clock->MonotonicMs()));
}

class ManualClockTest : public ::testing::Test {
protected:
    // Starting at 0 makes each stamp equal to the milliseconds advanced. The scope is declared
    // after the clock and so is destroyed before it; swapping the two members would leave the
    // scope pointing at a dead clock.
    ManualClockTest() : clock_(0), scope_(&clock_) { trace_.clock = &clock_; }
    ManualClock clock_;
    ScopedClock scope_;
    Trace trace_;
};

TEST_F(ManualClockTest, TimersFireInOrderOfExpiryThenCreation) {
    Tagged a{&trace_, "a"};
    Tagged b{&trace_, "b"};
    Tagged c{&trace_, "c"};
    Tagged p{&trace_, "p"};
    ASSERT_EQ(IPSC_Timer_Create(30, Note, &a, nullptr, IPSC_TIMER_ONESHOT), 0u);
    ASSERT_EQ(IPSC_Timer_Create(10, Note, &b, nullptr, IPSC_TIMER_ONESHOT), 0u);
    ASSERT_EQ(IPSC_Timer_Create(30, Note, &c, nullptr, IPSC_TIMER_ONESHOT), 0u);
    kzqs_timer_id periodic = 0;
    ASSERT_EQ(IPSC_Timer_Create(15, Note, &p, &periodic, IPSC_TIMER_PERIODIC), 0u);
    // At 30 three timers are due: a and c fire in creation order, then p's second expiry, as p was
    // created last. The end of the advance is included, which gives p@45.
    clock_.Advance(45);
    const std::vector<std::string> want = {"b@10", "p@15", "a@30", "c@30", "p@30", "p@45"};
    EXPECT_EQ(trace_.events, want);
    // One-shot timers are gone once they have fired; a periodic one counts as live until it is
    // deleted.
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    EXPECT_EQ(IPSC_Timer_Delete(periodic), 0u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(ManualClockTest, PauseKeepsTheRemainingTime) {
    Tagged a{&trace_, "a"};
    kzqs_timer_id id = 0;
    ASSERT_EQ(IPSC_Timer_Create(100, Note, &a, &id, IPSC_TIMER_ONESHOT), 0u);
    // Pausing at 40 leaves 60 of the 100 ms. The 1000 ms that pass while paused count for nothing,
    // so after the resume at 1040 the timer is still silent at 1099 and fires at 1100.
    clock_.Advance(40);
    ASSERT_EQ(IPSC_Timer_Pause(id), 0u);
    clock_.Advance(1000);
    EXPECT_TRUE(trace_.events.empty());
    ASSERT_EQ(IPSC_Timer_Resume(id), 0u);
    clock_.Advance(59);
    EXPECT_TRUE(trace_.events.empty());
    clock_.Advance(1);
    EXPECT_EQ(trace_.events, std::vector<std::string>{"a@1100"});
}

// A retransmission chain: each expiry arms the next, with a doubled wait, as
// the IKE and L2TP do; the whole chain runs inside one advance.
struct Backoff {
    Trace *trace;
    uint32_t wait;
    int left;
};

void Retransmit(void *arg) {
    auto *b = static_cast<Backoff *>(arg);
    b->trace->events.push_back(std::to_string(b->trace->clock->MonotonicMs()));
    // The count includes the expiry now running, so a start value of 4 gives four events and three
    // further timers.
    if (--b->left > 0) {
        b->wait *= 2;
        // The new wait runs from the current expiry: 1000, then +2000 = 3000, +4000 = 7000 and
        // +8000 = 15000. The same Backoff is passed on, so it must outlive the whole chain.
        ASSERT_EQ(IPSC_Timer_Create(b->wait, Retransmit, b, nullptr, IPSC_TIMER_ONESHOT), 0u);
    }
}

TEST_F(ManualClockTest, CallbacksArmFurtherTimersWithinOneAdvance) {
    Backoff b{&trace_, 1000, 4};
    ASSERT_EQ(IPSC_Timer_Create(b.wait, Retransmit, &b, nullptr, IPSC_TIMER_ONESHOT), 0u);
    clock_.Advance(3600000);
    EXPECT_EQ(trace_.events, (std::vector<std::string>{"1000", "3000", "7000", "15000"}));
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(ManualClockTest, CalendarStepsTouchNeitherTimersNorDifferences) {
    Tagged a{&trace_, "a"};
    ASSERT_EQ(IPSC_Timer_Create(5000, Note, &a, nullptr, IPSC_TIMER_ONESHOT), 0u);
    const uint64_t mono = IPSC_Tm_NowMs();
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_EQ(IPSC_Tm_Now(&high, &low), 0u);
    // The wall time comes as two 32-bit halves of one millisecond count; they must be joined
    // before subtracting, or a carry into the high half would be lost.
    const uint64_t wall = (uint64_t{high} << 32) | low;
    clock_.StepWall(-86400000);  // the calendar goes back a day
    clock_.Advance(4999);
    EXPECT_TRUE(trace_.events.empty());
    clock_.StepWall(2 * 86400000);  // and forward two
    clock_.Advance(1);
    EXPECT_EQ(trace_.events, std::vector<std::string>{"a@5000"});
    EXPECT_EQ(IPSC_Tm_NowMs() - mono, 5000u);
    ASSERT_EQ(IPSC_Tm_Now(&high, &low), 0u);
    // The steps of -1 and +2 days leave the calendar one day ahead, and the 5000 ms advanced come
    // on top.
    EXPECT_EQ(((uint64_t{high} << 32) | low) - wall, 86400000u + 5000u);
    uint32_t sec = 0;
    uint32_t usec = 0;
    ASSERT_EQ(IPSC_Tm_BootInSec(&sec, &usec), 0u);
    EXPECT_EQ(sec, 5u);
    EXPECT_EQ(usec, 0u);
}

TEST_F(ManualClockTest, PeriodicPausedFromItsCallbackStaysPaused) {
    struct Self {
        Trace *trace;
        kzqs_timer_id id;
    } self{&trace_, 0};
    auto pause_self = [](void *arg) {
        auto *s = static_cast<Self *>(arg);
        s->trace->events.push_back(std::to_string(s->trace->clock->MonotonicMs()));
        // The pause must hold although the timer is just being served. If it were armed again
        // after the callback returned, the advance to 100 would also record 20, 30 and so on.
        EXPECT_EQ(IPSC_Timer_Pause(s->id), 0u);
    };
    ASSERT_EQ(IPSC_Timer_Create(10, pause_self, &self, &self.id, IPSC_TIMER_PERIODIC), 0u);
    clock_.Advance(100);
    EXPECT_EQ(trace_.events, std::vector<std::string>{"10"});
    ASSERT_EQ(IPSC_Timer_Resume(self.id), 0u);
    // The resume at 100 starts a full period of 10, hence 110; the periods missed during the pause
    // are not made up.
    clock_.Advance(10);
    EXPECT_EQ(trace_.events, (std::vector<std::string>{"10", "110"}));
    EXPECT_EQ(IPSC_Timer_Delete(self.id), 0u);
}

TEST(ClockSeam, SetClockReturnsThePreviousAndNullRestoresThePlatform) {
    ManualClock clock;
    pelk::ipsc::Clock *before = pelk::ipsc::SetClock(&clock);
    EXPECT_EQ(before, &pelk::ipsc::PlatformClock());
    EXPECT_EQ(IPSC_Tm_NowMs(), ManualClock::kDefaultStartMs);
    // The local clock must be taken out before it goes out of scope. The second null call returns
    // the platform clock, which proves that the first one put it back.
    EXPECT_EQ(pelk::ipsc::SetClock(nullptr), &clock);
    EXPECT_EQ(pelk::ipsc::SetClock(nullptr), &pelk::ipsc::PlatformClock());
}

}  // namespace
