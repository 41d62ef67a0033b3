/*
 * Checks a timer wheel of 1024 slots that is advanced tick by tick and hands due records to an
 * expiry function. Each slot keeps a short list for timers due within one revolution and a long
 * list for later ones. The fixture resets wheel and tick counter, installs an expiry function that
 * logs id and tick, and the tests compare that log with computed due ticks. Adding and removing
 * records is done under m_ReltmrResLock, which expiry functions take themselves. The last tests
 * compare random operations with a model and run owner threads against a ticking thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/vos_handle.h"
#include "platform/clock/vos_reltmr.h"
#include "platform/clock/vos_tick.h"

namespace {

// The wheel links the embedded record by address, so a timer must stay in place from arming until
// it expires or is disarmed. Since the record is the first member, the expiry function can cast
// its pointer back to the whole timer.
struct TestTimer {
    RelTimerRecord record;  // first, as the owner's records place it
    int id;
    uint32_t rearm_period;  // armed again from its expiry when not 0
    int rearms_left;
};

// Values are copied at delivery because re-arming changes the record afterwards.
struct Expiry {
    int id;
    uint32_t tick;  // m_ulLastTick when delivered
    uint8_t state;
};
std::vector<Expiry> g_expiries;

// Takes the wheel lock itself, so it must be called without that lock held: std::mutex is not
// recursive. The entry is logged before any re-arming so that it shows the state at expiry.
void RecordExpiry(RelTimerRecord *record) {
    auto *timer = reinterpret_cast<TestTimer *>(record);
    std::lock_guard<std::mutex> guard(m_ReltmrResLock);
    g_expiries.push_back({timer->id, m_ulLastTick, record->state});
    if (timer->rearms_left > 0) {
        --timer->rearms_left;
        // The period has to be set before the record is added, as the due tick is worked out from
        // it on arming.
        record->period = timer->rearm_period;
        vosRelTmAddToHash(record);
    }
}

class RelTmrTest : public ::testing::Test {
protected:
    // Table-driven tests also call this directly to give each case a fresh wheel. Reset comes
    // first so that the start-up builds on an empty state, and clearing the log keeps results of
    // one case out of the next.
    void SetUp() override {
        pelk::clock::testing::ResetTicks();
        pelk::clock::testing::ResetRelTimers();
        ASSERT_EQ(vosHandleInit(nullptr), 0u);
        ASSERT_EQ(vosRelTmKnlInit(), 0u);
        m_pfnKzqTimerTrig = RecordExpiry;
        g_expiries.clear();
    }
    void TearDown() override {
        pelk::clock::testing::ResetRelTimers();
        pelk::clock::testing::ResetTicks();
    }

    static TestTimer MakeTimer(int id, uint32_t period) {
        // Value initialisation leaves the links null and the re-arm fields 0, so by default a
        // timer fires once. Returning a copy works because the record is not armed yet.
        TestTimer timer{};
        timer.record.kind = VOS_RELTMR_KIND_KZQ;
        timer.record.period = period;
        timer.id = id;
        return timer;
    }
    static void Arm(TestTimer &timer) {
        std::lock_guard<std::mutex> guard(m_ReltmrResLock);
        vosRelTmAddToHash(&timer.record);
    }
    static void Disarm(TestTimer &timer) {
        std::lock_guard<std::mutex> guard(m_ReltmrResLock);
        vosRelTmDelFromHash(&timer.record);
    }
    // Advances one tick at a time up to tick `until`, returning (id, tick) pairs.
    static std::vector<std::pair<int, uint32_t>> RunUntil(uint32_t until) {
        // The comparison is != and not <, so a target past the 32-bit wrap is reached as well. The
        // target must lie ahead, or the loop runs nearly the whole counter range.
        while (m_ulLastTick != until) {
            vosRelTmTrigger(1);
        }
        std::vector<std::pair<int, uint32_t>> out;
        // The log is not cleared here, so the result covers everything delivered since SetUp.
        // Repeated calls in one test therefore see earlier expiries again.
        for (const auto &e : g_expiries) {
            out.emplace_back(e.id, e.tick);
        }
        return out;
    }
};

using Fired = std::vector<std::pair<int, uint32_t>>;

TEST_F(RelTmrTest, StartupIsIdempotent) {
    EXPECT_EQ(vosRelTmKnlInit(), 0u);
    uint32_t index = 0;
    // Registering the same name again fails with 0xFFFFFFFF, which shows that the start-up had
    // already done it.
    EXPECT_EQ(VOS_HandleModReg("Reltmr Handle Stat", &index), 0xFFFFFFFFu)
        << "statistics module registered by the start-up";
    EXPECT_EQ(m_ulTmHashLen, 1024u);
    // With 1024 slots the low ten bits of a position select the slot, and the inverse mask keeps
    // the part that counts whole revolutions.
    EXPECT_EQ(m_ulTmHashMask, 1023u);
    EXPECT_EQ(m_ulTmTmLenMask, ~1023u);
}

TEST_F(RelTmrTest, SingleTimerFallsDueAtItsTick) {
    struct Case {
        std::string name;
        uint32_t start_tick;
        uint32_t backlog;
        uint32_t period;
        uint8_t list_kind;
        uint32_t due;  // absolute tick
    };
    // The due tick is start + backlog + period, with period 0 counted as 1: 10 + 3 + 5 gives 18.
    // The list depends on backlog and period together, so 10 + 1020 = 1030 exceeds 1024 and goes
    // to the long list. Sums wrap at 32 bits: 0xFFFFFFF0 + 100 is 0x54.
    const std::vector<Case> cases = {
        {"period 0 is the next tick", 0, 0, 0, VOS_RELTMR_LIST_SHORT, 1},
        {"period 1", 0, 0, 1, VOS_RELTMR_LIST_SHORT, 1},
        {"period 1024 stays on the short list", 0, 0, 1024, VOS_RELTMR_LIST_SHORT, 1024},
        {"period 1025 takes one revolution", 0, 0, 1025, VOS_RELTMR_LIST_LONG, 1025},
        {"period 5000", 77, 0, 5000, VOS_RELTMR_LIST_LONG, 5077},
        {"backlog 3 and period 5: 8 more ticks", 10, 3, 5, VOS_RELTMR_LIST_SHORT, 18},
        {"backlog makes a long timer", 0, 10, 1020, VOS_RELTMR_LIST_LONG, 1030},
        {"tick counter wraps", 0xFFFFFFF0u, 0, 100, VOS_RELTMR_LIST_SHORT, 0x54},
        {"long timer across the wrap", 0xFFFFFF00u, 0, 3000, VOS_RELTMR_LIST_LONG, 0xAB8},
    };
    for (const auto &c : cases) {
        SetUp();
        {
            std::lock_guard<std::mutex> guard(m_ReltmrResLock);
            // The start tick and the backlog must be in place before arming, because both enter
            // the due tick.
            m_ulLastTick = c.start_tick;
        }
        {
            std::lock_guard<std::mutex> guard(g_TickPassLock);
            vosRelTmUpdateTickPass(c.backlog);
        }
        TestTimer timer = MakeTimer(1, c.period);
        Arm(timer);
        EXPECT_EQ(timer.record.state, VOS_RELTMR_STATE_ARMED) << c.name;
        EXPECT_EQ(timer.record.list_kind, c.list_kind) << c.name;
        // Stopping one tick short proves the timer is not early. The run to the due tick then has
        // exactly one step left in which to deliver it.
        EXPECT_EQ(RunUntil(c.due - 1), Fired{}) << c.name << ": fired early";
        EXPECT_EQ(RunUntil(c.due), (Fired{{1, c.due}})) << c.name;
        EXPECT_EQ(g_expiries.back().state, VOS_RELTMR_STATE_EXPIRED) << c.name;
        EXPECT_EQ(timer.record.next, nullptr) << c.name;
        // Another 3000 ticks pass the timer's slot at least twice more, so a record left on the
        // wheel would be delivered again.
        EXPECT_EQ(RunUntil(c.due + 3000), (Fired{{1, c.due}})) << c.name << ": fired twice";
        EXPECT_EQ(m_ulTmTickPass.load(), 0u) << c.name;
    }
}

// Three timers in one slot (2124, 3148 and 1100 ticks: 2, 3 and 1 revolutions)
// armed in every order, with none or one of them disarmed before it falls due.
TEST_F(RelTmrTest, LongListOrderAndDisarm) {
    // Each period leaves 76 after whole revolutions: 1100 = 1024 + 76, 2124 = 2048 + 76, 3148 =
    // 3072 + 76. All three therefore share slot 76 and its long list.
    const std::vector<uint32_t> periods = {1100, 2124, 3148};
    // Must start in ascending order for next_permutation to visit all six orders. With four disarm
    // choices each, that makes 24 runs.
    std::vector<int> order = {0, 1, 2};
    do {
        for (int disarmed = -1; disarmed < 3; ++disarmed) {
            SetUp();
            const std::string name = "order " + std::to_string(order[0]) +
                                     std::to_string(order[1]) + std::to_string(order[2]) +
                                     " disarm " + std::to_string(disarmed);
            // The vector is filled completely before the first Arm, since growing it later would
            // move records the wheel already points to.
            std::vector<TestTimer> timers;
            for (int i = 0; i < 3; ++i) {
                timers.push_back(MakeTimer(i, periods[i]));
            }
            for (const int i : order) {
                Arm(timers[i]);
                EXPECT_EQ(timers[i].record.position & 1023u, 76u) << name;
            }
            EXPECT_EQ(m_pTmHash[76].long_count, 3u) << name;
            // By tick 500 the wheel has passed slot 76 once without anything falling due, so the
            // disarm hits a list that has already been visited.
            RunUntil(500);
            if (disarmed >= 0) {
                Disarm(timers[disarmed]);
                EXPECT_EQ(m_pTmHash[76].long_count, 2u) << name;
            }
            Fired expected;
            for (int i = 0; i < 3; ++i) {
                if (i != disarmed) {
                    expected.emplace_back(i, periods[i]);
                }
            }
            EXPECT_EQ(RunUntil(5000), expected) << name;
            EXPECT_EQ(m_pTmHash[76].long_count, 0u) << name;
            EXPECT_EQ(m_pTmHash[76].long_list, nullptr) << name;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(RelTmrTest, OneTriggerDeliversSeveralTicksInOrder) {
    std::vector<TestTimer> timers;
    for (int i = 0; i < 5; ++i) {
        // Timer i gets period 5 - i, so the last one armed is due first. A single trigger of 5
        // must still deliver tick 1 before tick 2 and so on, giving ids 4 down to 0.
        timers.push_back(MakeTimer(i, static_cast<uint32_t>(5 - i)));
    }
    for (auto &t : timers) {
        Arm(t);
    }
    vosRelTmTrigger(5);
    std::vector<int> ids;
    for (const auto &e : g_expiries) {
        ids.push_back(e.id);
    }
    EXPECT_EQ(ids, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(m_ulLastTick, 5u);
}

TEST_F(RelTmrTest, WithinATickShortListFirstThenLongList) {
    // All due at tick 2050 (slot 2): long timers armed first, short ones later.
    // A long timer due no later than the list's head becomes the new head, so
    // of two long timers with the same due tick the later one comes first.
    TestTimer long_a = MakeTimer(1, 2050);
    TestTimer long_b = MakeTimer(2, 2050);
    Arm(long_a);
    Arm(long_b);
    // At tick 1030 a period of 1020 reaches the same due tick, 2050, but is below one revolution
    // and so lands on the short list. Short timers come out in arming order.
    RunUntil(1030);
    TestTimer short_a = MakeTimer(3, 1020);
    TestTimer short_b = MakeTimer(4, 1020);
    Arm(short_a);
    Arm(short_b);
    EXPECT_EQ(RunUntil(2050), (Fired{{3, 2050}, {4, 2050}, {2, 2050}, {1, 2050}}));
}

TEST_F(RelTmrTest, RearmFromInsideExpiry) {
    TestTimer timer = MakeTimer(7, 3);
    timer.rearm_period = 1500;  // lands on a long list from inside the expiry
    timer.rearms_left = 2;
    Arm(timer);
    // Each new period counts from the tick of the expiry: 3, then 3 + 1500 = 1503, then 3003. The
    // run goes on to 5000 to show that no fourth expiry follows.
    EXPECT_EQ(RunUntil(5000), (Fired{{7, 3}, {7, 1503}, {7, 3003}}));
}

TEST_F(RelTmrTest, ExpiryMayDisarmAnotherTimer) {
    // Static so that the lambda below can reach it without a capture.
    static TestTimer *victim = nullptr;
    TestTimer killer = MakeTimer(1, 10);
    TestTimer other = MakeTimer(2, 20);
    victim = &other;
    m_pfnKzqTimerTrig = [](RelTimerRecord *record) {
        // RecordExpiry locks and unlocks the wheel before returning. Taking the lock ahead of this
        // call would deadlock, which is why the guard comes after it.
        RecordExpiry(record);
        std::lock_guard<std::mutex> guard(m_ReltmrResLock);
        vosRelTmDelFromHash(&victim->record);
    };
    Arm(killer);
    Arm(other);
    EXPECT_EQ(RunUntil(100), (Fired{{1, 10}}));
}

TEST_F(RelTmrTest, EmptyWheelOnlyMovesTheTick) {
    struct Case {
        std::string name;
        uint32_t backlog;
        uint32_t ticks;
        uint32_t backlog_after;
    };
    // A trigger reduces the backlog by the ticks it delivers, stopping at 0: 10 - 3 leaves 7,
    // while 2 - 9 must not wrap to a huge value. The tick counter moves by the full amount in
    // either case.
    const std::vector<Case> cases = {
        {"no backlog", 0, 5, 0},
        {"backlog larger", 10, 3, 7},
        {"backlog smaller clamps to 0", 2, 9, 0},
        {"equal", 4, 4, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        m_ulTmTickPass = c.backlog;
        vosRelTmTrigger(c.ticks);
        EXPECT_EQ(m_ulLastTick, c.ticks) << c.name;
        EXPECT_EQ(m_ulTmTickPass.load(), c.backlog_after) << c.name;
        EXPECT_TRUE(g_expiries.empty()) << c.name;
    }
}

TEST_F(RelTmrTest, OtherKindsAndMissingOwnerAreNotDelivered) {
    TestTimer foreign = MakeTimer(1, 2);
    // A record of another kind still expires and changes state, but the installed expiry function
    // is not called for it.
    foreign.record.kind = 1;
    Arm(foreign);
    RunUntil(5);
    EXPECT_TRUE(g_expiries.empty());
    EXPECT_EQ(foreign.record.state, VOS_RELTMR_STATE_EXPIRED);

    m_pfnKzqTimerTrig = nullptr;
    TestTimer orphan = MakeTimer(2, 2);
    Arm(orphan);
    RunUntil(10);
    EXPECT_EQ(orphan.record.next, nullptr) << "taken off the wheel all the same";
}

TEST_F(RelTmrTest, ClockTimerHookDrivesTheWheel) {
    // vosRelTmKnlInit registered the wheel as a per-tick timer hook.
    TestTimer timer = MakeTimer(1, 4);
    Arm(timer);
    // Three ticks end one short of the due tick, so the log must still be empty. The next single
    // tick brings the expiry.
    vos_timer_callback(3);
    EXPECT_TRUE(g_expiries.empty());
    vos_timer_callback(1);
    EXPECT_EQ(g_expiries.size(), 1u);
}

// Random arming, disarming and advancing against a model that knows each
// timer's due tick.
TEST_F(RelTmrTest, MatchesModel) {
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    constexpr int kTimers = 400;
    std::vector<TestTimer> timers;
    timers.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(MakeTimer(i, 0));
    }
    std::map<int, uint32_t> due;  // armed timers
    std::multimap<uint32_t, int> expected;
    for (int step = 0; step < 20000; ++step) {
        const int id = static_cast<int>(rng() % kTimers);
        // Values 0 to 3 arm an idle timer, and 0 to 5 disarm an armed one. The remaining
        // combinations, such as 4 with an idle timer, advance the wheel by one tick.
        const uint32_t op = rng() % 10;
        if (op < 4 && !due.count(id)) {
            // A quarter of the periods range up to 5999 and the rest up to 1099, so both lists are
            // used and the border at 1024 is crossed from both sides.
            const uint32_t period = (rng() % 4 == 0) ? rng() % 6000 : rng() % 1100;
            timers[id].record.period = period;
            Arm(timers[id]);
            // Mirrors the wheel's rule that period 0 falls due on the next tick.
            due[id] = m_ulLastTick + std::max<uint32_t>(period, 1);
        } else if (op < 6 && due.count(id)) {
            Disarm(timers[id]);
            due.erase(id);
        } else {
            const size_t before = g_expiries.size();
            vosRelTmTrigger(1);
            std::vector<int> fired;
            for (size_t i = before; i < g_expiries.size(); ++i) {
                fired.push_back(g_expiries[i].id);
            }
            std::vector<int> want;
            for (auto it = due.begin(); it != due.end();) {
                if (it->second == m_ulLastTick) {
                    want.push_back(it->first);
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            // The model yields ids in ascending order, so the delivered ids are sorted to match.
            // Order within a tick is left to the other tests.
            std::sort(fired.begin(), fired.end());
            ASSERT_EQ(fired, want) << "tick " << m_ulLastTick;
        }
    }
}

// Owner threads arm and disarm timers while a TICK thread advances the wheel
// and the expiry function re-arms some of them; afterwards every list must be
// consistent with its counts and every armed record be on its slot.
struct OwnedTimer {
    RelTimerRecord record;
    int fired = 0;
};
// Guards the fired counters. It is always taken before m_ReltmrResLock; reversing the order in one
// place could deadlock the owners and the ticking thread.
std::mutex g_owner_lock;
std::vector<OwnedTimer> *g_owned = nullptr;

void OwnedExpiry(RelTimerRecord *record) {
    std::lock_guard<std::mutex> owner(g_owner_lock);
    std::lock_guard<std::mutex> wheel(m_ReltmrResLock);
    auto *timer = reinterpret_cast<OwnedTimer *>(record);
    // An owner may have armed the record again between its removal from the
    // wheel and this call.
    if (++timer->fired % 2 == 1 && record->next == nullptr) {
        record->period = static_cast<uint32_t>(timer->fired * 37 % 1500);
        vosRelTmAddToHash(record);
    }
}

// The lists are circular: an empty one is a null head, and a walk ends on coming back to the head,
// not at a null link.
uint32_t ListLength(RelTimerRecord *head) {
    if (head == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    RelTimerRecord *r = head;
    do {
        ++n;
        r = r->next;
    } while (r != head);
    return n;
}

bool OnList(RelTimerRecord *head, RelTimerRecord *record) {
    if (head == nullptr) {
        return false;
    }
    RelTimerRecord *r = head;
    do {
        if (r == record) {
            return true;
        }
        r = r->next;
    } while (r != head);
    return false;
}

TEST_F(RelTmrTest, ConcurrentOwnersAndTick) {
    // Value initialisation zeroes the records, so next starts null, which is how both the owners
    // and the expiry function recognise an idle timer. The vector keeps its size while records are
    // armed.
    std::vector<OwnedTimer> timers(64);
    for (auto &t : timers) {
        t.record.kind = VOS_RELTMR_KIND_KZQ;
    }
    g_owned = &timers;
    m_pfnKzqTimerTrig = OwnedExpiry;
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        uint32_t n = 0;
        while (!stop.load()) {
            // Cycles through triggers of 1, 2 and 3 ticks, so owners meet single steps as well as
            // batches.
            vosRelTmTrigger(1 + n++ % 3);
        }
    });
    std::vector<std::thread> owners;
    for (int o = 0; o < 2; ++o) {
        owners.emplace_back([&, o] {
            std::mt19937 rng(o + 1);
            for (int i = 0; i < 20000; ++i) {
                OwnedTimer &t = timers[rng() % timers.size()];
                std::lock_guard<std::mutex> owner(g_owner_lock);
                // Holding the lock across the test and the call keeps the ticking thread from
                // unlinking the record in between.
                std::lock_guard<std::mutex> wheel(m_ReltmrResLock);
                if (t.record.next == nullptr) {
                    t.record.period = rng() % 3000;
                    vosRelTmAddToHash(&t.record);
                } else if (t.record.state == VOS_RELTMR_STATE_ARMED) {
                    vosRelTmDelFromHash(&t.record);
                }
            }
        });
    }
    for (auto &t : owners) {
        t.join();
    }
    // The ticker stops only after the owners have finished, so all their work runs against a
    // moving wheel. Joining it leaves this thread alone to advance the ticks below.
    stop = true;
    ticker.join();
    // Let every timer still armed fall due (periods stay below 3000 ticks).
    for (int i = 0; i < 3100; ++i) {
        vosRelTmTrigger(1);
    }

    std::lock_guard<std::mutex> wheel(m_ReltmrResLock);
    for (uint32_t s = 0; s < m_ulTmHashLen; ++s) {
        EXPECT_EQ(ListLength(m_pTmHash[s].short_list), m_pTmHash[s].short_count) << "slot " << s;
        EXPECT_EQ(ListLength(m_pTmHash[s].long_list), m_pTmHash[s].long_count) << "slot " << s;
    }
    for (auto &t : timers) {
        // Some records may still be armed here, because an expiry during the last ticks can re-arm
        // them. Those must sit on a list of the slot their position selects.
        if (t.record.next != nullptr) {
            const RelTmHashSlot &slot = m_pTmHash[t.record.position & m_ulTmHashMask];
            EXPECT_TRUE(OnList(slot.short_list, &t.record) || OnList(slot.long_list, &t.record));
        }
    }
    int fired = 0;
    for (const auto &t : timers) {
        fired += t.fired;
    }
    // The number of expiries depends on thread scheduling, so the test only requires that some
    // occurred.
    EXPECT_GT(fired, 0);
    g_owned = nullptr;
}

}  // namespace
