// The timer contract of sdk/ipsc_base/base/ipsc_clock.h, run once on the
// platform's timers and once on the manual clock: what one does the other
// must do, or tests on the manual clock prove nothing about the product.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using pelk::ipsc::ManualClock;
using pelk::ipsc::ScopedClock;

// Runs the same timer tests against two clocks by putting each behind a driver whose Until lets
// time pass until a condition holds. A test creates a timer with Count as callback and a Counter
// as argument, waits through the driver, and then checks what the callback recorded and how the
// timer id answers. The Counter lives on the test's stack, so a test must see its timer fire or be
// deleted before it returns. The last test needs no driver and reads the product clock directly.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// Lets time pass until pred holds: the manual clock is advanced 1 ms at a
// time, the platform's is waited for with a generous bound.
class Driver {
public:
    virtual ~Driver() = default;
    virtual bool Until(const std::function<bool()> &pred) = 0;
};

class PlatformDriver : public Driver {
public:
    PlatformDriver() { pelk::ipsc::StartPlatformForTest(); }
    bool Until(const std::function<bool()> &pred) override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            // The condition is tested before the limit, so one that already holds succeeds however
            // late it is.
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

class ManualDriver : public Driver {
public:
    ManualDriver() : scope_(&clock_) {}
    bool Until(const std::function<bool()> &pred) override {
        // At most 600000 steps, or ten minutes of manual time; the check after the loop covers the
        // last step.
        for (int ms = 0; ms < 600000; ++ms) {
            if (pred()) {
                return true;
            }
            clock_.Advance(1);
        }
        return pred();
    }

private:
    // Must stay declared before scope_, which is given its address: members are destroyed in
    // reverse order, so the clock outlives the scope that uses it.
    ManualClock clock_;
    ScopedClock scope_;
};

// Atomic results let the test poll while the callback may run on another thread. The two results
// start at kInvalid, so a callback that never ran is not mistaken for one that got 0.
struct Counter {
    std::atomic<int> fired{0};
    kzqs_timer_id id = 0;
    bool delete_self = false;
    std::atomic<uint32_t> delete_result{kInvalid};
    std::atomic<uint32_t> valid_inside{kInvalid};
};

void Count(void *arg) {
    auto *c = static_cast<Counter *>(arg);
    c->valid_inside = IPSC_Timer_IsValid(c->id);
    if (c->delete_self) {
        c->delete_result = IPSC_Timer_Delete(c->id);
    }
    // Counted last: a test that sees the new count also finds the results above stored, and Count
    // no longer touches the Counter.
    ++c->fired;
}

// The fixture is built anew for each test, so each test on the manual clock starts with its own
// clock.
template <typename D>
class ClockContract : public ::testing::Test {
protected:
    D driver_;
};

using Drivers = ::testing::Types<PlatformDriver, ManualDriver>;
TYPED_TEST_SUITE(ClockContract, Drivers);

TYPED_TEST(ClockContract, OneShotFiresOnceAndItsIdGoesStale) {
    Counter c;
    ASSERT_EQ(IPSC_Timer_Create(30, Count, &c, &c.id, IPSC_TIMER_ONESHOT), 0u);
    EXPECT_EQ(IPSC_Timer_IsValid(c.id), 0u);
    ASSERT_TRUE(this->driver_.Until([&] { return c.fired == 1; }));
    EXPECT_EQ(c.valid_inside, 0u) << "the id names the timer while its callback runs";
    // Waited for separately, because the id is still valid during the callback and the count rises
    // before the callback returns.
    ASSERT_TRUE(this->driver_.Until([&] { return IPSC_Timer_IsValid(c.id) == kInvalid; }));
    const uint32_t again = IPSC_Timer_Delete(c.id);
    EXPECT_NE(again, 0u) << "a released one-shot timer cannot be deleted";
    EXPECT_EQ(c.fired, 1);
}

TYPED_TEST(ClockContract, PeriodicRefiresUntilDeleted) {
    Counter c;
    ASSERT_EQ(IPSC_Timer_Create(20, Count, &c, &c.id, IPSC_TIMER_PERIODIC), 0u);
    // At least 3, not exactly 3, since a periodic timer may fire again between two polls.
    ASSERT_TRUE(this->driver_.Until([&] { return c.fired >= 3; }));
    EXPECT_EQ(IPSC_Timer_IsValid(c.id), 0u);
    EXPECT_EQ(IPSC_Timer_Delete(c.id), 0u);
    EXPECT_EQ(IPSC_Timer_IsValid(c.id), kInvalid);
    EXPECT_NE(IPSC_Timer_Delete(c.id), 0u);
}

// In both modes the delete made inside the callback must succeed and the id must then go stale.
// For the periodic timer, a count still at 1 shows that the deletion stopped it.
TYPED_TEST(ClockContract, TimerMayDeleteItselfFromItsCallback) {
    for (uint32_t mode : {IPSC_TIMER_ONESHOT, IPSC_TIMER_PERIODIC}) {
        Counter c;
        c.delete_self = true;
        ASSERT_EQ(IPSC_Timer_Create(10, Count, &c, &c.id, mode), 0u);
        ASSERT_TRUE(this->driver_.Until([&] { return c.fired == 1; })) << "mode " << mode;
        EXPECT_EQ(c.delete_result, 0u) << "mode " << mode;
        ASSERT_TRUE(this->driver_.Until([&] { return IPSC_Timer_IsValid(c.id) == kInvalid; }));
        EXPECT_EQ(c.fired, 1) << "mode " << mode;
    }
}

TYPED_TEST(ClockContract, CreateRefusesMissingCallbackAndUnknownModes) {
    Counter c;
    struct Case {
        kzqs_timer_fn callback;
        uint32_t mode;
    };
    const Case cases[] = {{nullptr, 0}, {Count, 2}, {Count, 8}, {Count, 0x10}};
    for (const Case &k : cases) {
        // A recognisable start value shows whether a refused call wrote to the id.
        kzqs_timer_id id = 0x1234;
        EXPECT_EQ(IPSC_Timer_Create(10, k.callback, &c, &id, k.mode), 22u) << "mode " << k.mode;
        EXPECT_EQ(id, 0x1234u) << "the id is written only on success";
    }
    // Id 0 names no timer, which also makes it a fitting start value for Counter.
    EXPECT_EQ(IPSC_Timer_Delete(0), 22u);
    EXPECT_EQ(IPSC_Timer_IsValid(0), kInvalid);
    EXPECT_EQ(IPSC_Timer_Pause(0), 22u);
    EXPECT_EQ(IPSC_Timer_Resume(0), 22u);
    EXPECT_EQ(IPSC_Timer_Resize(0, 10), 22u);
}

// Pausing keeps the id valid, and each of the two calls is accepted only in the opposite state.
TYPED_TEST(ClockContract, PausedTimerFiresAfterResume) {
    Counter c;
    ASSERT_EQ(IPSC_Timer_Create(50, Count, &c, &c.id, IPSC_TIMER_ONESHOT), 0u);
    ASSERT_EQ(IPSC_Timer_Pause(c.id), 0u);
    EXPECT_EQ(IPSC_Timer_Pause(c.id), 22u) << "a paused timer cannot be paused again";
    EXPECT_EQ(IPSC_Timer_IsValid(c.id), 0u);
    ASSERT_EQ(IPSC_Timer_Resume(c.id), 0u);
    EXPECT_EQ(IPSC_Timer_Resume(c.id), 22u) << "a running timer cannot be resumed";
    ASSERT_TRUE(this->driver_.Until([&] { return c.fired == 1; }));
}

TYPED_TEST(ClockContract, ResizeRestartsWithTheNewLength) {
    Counter c;
    // An hour is never waited for: only the shorter length lets it fire.
    ASSERT_EQ(IPSC_Timer_Create(3600000, Count, &c, &c.id, IPSC_TIMER_ONESHOT), 0u);
    // The original hour exceeds both drivers' limits, 20 seconds and ten minutes, so a resize
    // without effect makes Until return false.
    ASSERT_EQ(IPSC_Timer_Resize(c.id, 20), 0u);
    ASSERT_TRUE(this->driver_.Until([&] { return c.fired == 1; }));
}

TEST(PlatformClock, MonotonicTimeNeverGoesBack) {
    uint64_t last = IPSC_Tm_NowMs();
    uint32_t sec = 0;
    uint32_t usec = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = IPSC_Tm_NowMs();
        // Equal readings are allowed, as many calls can fall within one millisecond.
        ASSERT_GE(now, last);
        last = now;
    }
    ASSERT_EQ(IPSC_Tm_BootInSec(&sec, &usec), 0u);
    EXPECT_LT(usec, 1000000u);
    EXPECT_EQ(IPSC_Tm_BootInSec(nullptr, &usec), 1u);
    EXPECT_EQ(IPSC_Tm_BootInSec(&sec, nullptr), 1u);
    uint32_t high = 0;
    uint32_t low = 0;
    ASSERT_EQ(IPSC_Tm_Now(&high, &low), 0u);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_GT((uint64_t{high} << 32) | low, ManualClock::kDefaultWallMs)
        << "calendar time of the product clock is the host's";
    EXPECT_EQ(IPSC_Tm_Now(nullptr, &low), 1u);
}

}  // namespace
