/*
 * Checks the VOS_Timer_* calls against a wheel that moves only when the tests trigger it,
 * comparing return codes, timer ids and the tick of each expiry. A Fired record travels through a
 * timer as its callback argument; OnFire notes m_ulLastTick in it and then runs an optional
 * action, which lets a test call the timer API from inside an expiry. The first fixture brings up
 * the services, the clock, the wheel and the timers in that order, and its tests create a timer,
 * advance, and read the record. The derived fixture gives timers an owner task and a one-message
 * queue, so there an expiry is read as a message and an event bit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <functional>
#include <vector>

#include "platform/tests/compat/kzq_test_util.h"
#include "platform/clock/vos_clock_math.h"
#include "platform/compat/vos_kzq_timer.h"
#include "platform/clock/vos_reltmr.h"

// The timers on a wheel that the test advances itself, one tick at a time, so
// that every expiry lands on a known tick and runs on the test's thread.
namespace {

// The placeholder task id the IPsec and IKE code passes with callback timers.
constexpr vos_task_id kAnyTask = 1234567;

// Timers hold a bare pointer to this record, so it must stay alive for as long as the wheel may
// still advance with the timer armed.
struct Fired {
    int count = 0;
    std::vector<uint32_t> ticks;   // wheel tick of each expiry
    std::function<void()> action;  // run inside the callback
};

void OnFire(void *arg) {
    auto *fired = static_cast<Fired *>(arg);
    // Counted before the action runs, so an action can test count to learn which expiry it is in:
    // it reads 1 during the first.
    ++fired->count;
    fired->ticks.push_back(m_ulLastTick);
    // An empty std::function throws when it is called, so records without an action skip this.
    if (fired->action) {
        fired->action();
    }
}

class KzqTimerTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a half-started
    // wheel.
    void SetUp() override {
        kzq_test::StartServices();
        ASSERT_EQ(vosOSTimeInit(), 0u);
        ASSERT_EQ(vosRelTmKnlInit(), 0u);
        ASSERT_EQ(KZQ_TimerInit(nullptr), 0u);
    }

    static void Advance(uint32_t ticks) {
        for (uint32_t i = 0; i < ticks; ++i) {
            vosRelTmTrigger(1);
        }
    }

    // A task that only sleeps, to own queued timers.
    static void Sleeper(uint64_t, uint64_t, uint64_t, uint64_t) {
        for (;;) {
            (void)VOS_T_Delay(1000);
        }
    }
    // EXPECT is used in the helpers that return a value, because the ASSERT macros return nothing
    // and compile only in void functions. After a failed creation the caller gets id 0.
    static vos_task_id CreateOwner() {
        vos_task_id id = 0;
        EXPECT_EQ(VOS_T_Create("OWNR", 100, 0, 0, nullptr, Sleeper, &id), 0u);
        return id;
    }

    static kzqs_timer_id Create(uint32_t ms, Fired *fired, uint32_t flags = 0) {
        kzqs_timer_id id = 0;
        EXPECT_EQ(VOS_Timer_Create(kAnyTask, 0, ms, OnFire, fired, &id, flags), 0u) << ms;
        return id;
    }
};

TEST_F(KzqTimerTest, FallsDueAfterWholeTicks) {
    struct Case {
        uint32_t ms;
        uint32_t ticks;
    };
    // A tick is 10 ms and the period is rounded down to whole ticks, with one tick as the least:
    // 25 ms gives 2, 19 ms gives 1, and both 5 ms and 0 ms are raised to 1.
    const std::vector<Case> cases = {
        {25, 2}, {5, 1}, {0, 1}, {10, 1}, {19, 1}, {1000, 100}, {10240, 1024}, {20000, 2000},
    };
    for (const Case &c : cases) {
        Fired fired;
        // Ticks are compared as differences from this start, since the wheel keeps its position
        // from one case to the next.
        const uint32_t start = m_ulLastTick;
        Create(c.ms, &fired);
        // The three extra ticks let a late or repeated expiry show up in the count.
        Advance(c.ticks + 3);
        ASSERT_EQ(fired.count, 1) << c.ms << " ms";
        EXPECT_EQ(fired.ticks[0] - start, c.ticks) << c.ms << " ms";
    }
}

TEST_F(KzqTimerTest, IdsCarrySlotGroupAndGeneration) {
    Fired fired;
    const kzqs_timer_id first = Create(100, &fired);
    // The id has the generation from bit 20 up and the group and slot in the low twenty bits.
    // 0x100001 is therefore generation 1, group 0, slot 1; slot numbers start at 1, which keeps
    // index 0 free to mean no timer.
    EXPECT_EQ(first, 0x100001u);
    EXPECT_EQ(Create(100, &fired), 0x100002u);
    // IsValid answers with a status and not a boolean: 0 means the id names a timer, VOS_KZQ_FAIL
    // means it does not.
    EXPECT_EQ(VOS_Timer_IsValid(first), 0u);
    ASSERT_EQ(VOS_Timer_Delete(first), 0u);
    EXPECT_EQ(VOS_Timer_IsValid(first), VOS_KZQ_FAIL);
    // A freed record keeps its generation until it is handed out again, so a second delete can
    // still be told apart and gets its own code. Once the record is reused, the same id gets plain
    // 22, as checked further down.
    EXPECT_EQ(VOS_Timer_Delete(first), VOS_ERRNO_KZQS_TIMER_DELETED) << "deleted twice";
    EXPECT_EQ(errno, static_cast<int>(VOS_ERRNO_KZQS_TIMER_DELETED));

    // The record goes to the tail of the free list: hand out the rest of
    // group 0 until it comes back with the next generation.
    kzqs_timer_id again = 0;
    // Stops as soon as the index part is 1 again, and gives up after 1022 creations so that a
    // record that never returns fails the check below instead of looping on.
    for (int i = 0; i < 1022 && (again & KZQS_TIMER_INDEX_MASK) != 1; ++i) {
        again = Create(100000, &fired);
    }
    // Same slot and group, generation one higher: 0x100001 comes back as 0x200001.
    EXPECT_EQ(again, first + KZQS_TIMER_GENERATION);
    // The stale id names nothing now.
    EXPECT_EQ(VOS_Timer_Delete(first), 22u);
    EXPECT_EQ(VOS_Timer_Pause(first), 22u);
    EXPECT_EQ(VOS_Timer_Resume(first), 22u);
    EXPECT_EQ(VOS_Timer_Resize(first, 10), 22u);
    EXPECT_EQ(VOS_Timer_IsValid(first), VOS_KZQ_FAIL);
    EXPECT_EQ(VOS_Timer_IsValid(again), 0u);
}

TEST_F(KzqTimerTest, TheLowTwentyBitsZeroNameNoTimer) {
    // The first three ids have an index of zero under different generations. The last two have all
    // twenty index bits set, an index at which no timer has been created.
    const std::vector<kzqs_timer_id> ids = {0, 0x100000, 0xFFF00000, 0xFFFFF, 0x3FFFFF};
    for (kzqs_timer_id id : ids) {
        EXPECT_EQ(VOS_Timer_Delete(id), 22u) << std::hex << id;
        EXPECT_EQ(VOS_Timer_IsValid(id), VOS_KZQ_FAIL) << std::hex << id;
    }
}

// A refused creation must return 22 and leave the caller's id variable alone. The task id is
// looked up only for queued delivery: kAnyTask is accepted with queue 0 but refused together with
// a real queue, while task 0 is refused even for a callback timer.
TEST_F(KzqTimerTest, CreateRefusesBadArguments) {
    Fired fired;
    const vos_task_id owner = CreateOwner();
    vos_que_id queue = 0;
    ASSERT_EQ(VOS_Que_Create("TMRQ", 4, 10, &queue), 0u);
    struct Case {
        const char *what;
        vos_task_id task;
        vos_que_id queue;
        kzqs_timer_fn callback;
        uint32_t flags;
    };
    const std::vector<Case> cases = {
        {"null callback", kAnyTask, 0, nullptr, 0},
        {"no calling task", 0, 0, OnFire, 0},
        {"queue with a task that does not exist", kAnyTask, queue, OnFire, 0},
        {"queue that does not exist", owner, 777, OnFire, 0},
        {"flags 2", kAnyTask, 0, OnFire, 2},
        {"flags 8", kAnyTask, 0, OnFire, 8},
        {"flags 0x80000001", kAnyTask, 0, OnFire, 0x80000001},
    };
    for (const Case &c : cases) {
        // A marker value, so that any write to the id by a refused call is seen.
        kzqs_timer_id id = 0xABCDEF;
        EXPECT_EQ(VOS_Timer_Create(c.task, c.queue, 100, c.callback, &fired, &id, c.flags), 22u)
            << c.what;
        EXPECT_EQ(id, 0xABCDEFu) << c.what;
    }
    // Bits 1 and 4 are the accepted ones, alone or together. In the refused cases above,
    // 0x80000001 shows that a known bit does not excuse an unknown one.
    const std::vector<uint32_t> good_flags = {0, 1, 4, 5};
    for (uint32_t flags : good_flags) {
        // The id pointer may be null; the timer is then created without its id being reported.
        EXPECT_EQ(VOS_Timer_Create(kAnyTask, 0, 100, OnFire, &fired, nullptr, flags), 0u)
            << "flags " << flags;
    }
}

// 30 ms is 3 ticks, so ten ticks hold expiries at 3, 6 and 9, and the tenth tick adds none.
TEST_F(KzqTimerTest, PeriodicTimerRepeatsFromEachExpiry) {
    Fired fired;
    const uint32_t start = m_ulLastTick;
    Create(30, &fired, KZQS_TIMER_PERIODIC);
    Advance(10);
    ASSERT_EQ(fired.count, 3);
    EXPECT_EQ(fired.ticks[0] - start, 3u);
    EXPECT_EQ(fired.ticks[1] - start, 6u);
    EXPECT_EQ(fired.ticks[2] - start, 9u);
}

TEST_F(KzqTimerTest, DeleteFromInsideTheCallback) {
    for (uint32_t flags : {0u, KZQS_TIMER_PERIODIC}) {
        Fired fired;
        kzqs_timer_id id = 0;
        uint32_t rc = 99;
        // The lambda captures id by reference because the timer is created only after the action
        // is set; by the first expiry the variable holds the real id.
        fired.action = [&] { rc = VOS_Timer_Delete(id); };
        id = Create(20, &fired, flags);
        // Twenty ticks are ten periods of 2 ticks, enough to show that the periodic timer is not
        // armed again after its callback deleted it.
        Advance(20);
        EXPECT_EQ(rc, 0u) << "flags " << flags;
        EXPECT_EQ(fired.count, 1) << "flags " << flags;
        EXPECT_EQ(VOS_Timer_IsValid(id), VOS_KZQ_FAIL) << "freed after the callback";
        EXPECT_EQ(VOS_Timer_Delete(id), VOS_ERRNO_KZQS_TIMER_DELETED);
    }
}

TEST_F(KzqTimerTest, OneShotTimerCannotBePausedWhileItFires) {
    Fired fired;
    kzqs_timer_id id = 0;
    // Each result starts at a value the call is not expected to return, so a callback that never
    // ran cannot pass the checks.
    uint32_t pause_rc = 0;
    uint32_t resize_rc = 99;
    fired.action = [&] {
        pause_rc = VOS_Timer_Pause(id);
        resize_rc = VOS_Timer_Resize(id, 50);
    };
    id = Create(20, &fired);
    Advance(20);
    EXPECT_EQ(pause_rc, 22u);
    EXPECT_EQ(resize_rc, 0u) << "applies at a next arming that never comes";
    EXPECT_EQ(fired.count, 1);
    EXPECT_EQ(VOS_Timer_IsValid(id), VOS_KZQ_FAIL);
}

TEST_F(KzqTimerTest, PeriodicTimerPausedInItsCallbackResumesWithItsFullPeriod) {
    Fired fired;
    kzqs_timer_id id = 0;
    uint32_t pause_rc = 99;
    fired.action = [&] {
        // Only the first expiry pauses the timer; the one after the resume must run through
        // normally.
        if (fired.count == 1) {
            pause_rc = VOS_Timer_Pause(id);
        }
    };
    id = Create(50, &fired, KZQS_TIMER_PERIODIC);
    Advance(5);
    ASSERT_EQ(fired.count, 1);
    EXPECT_EQ(pause_rc, 0u);
    // Forty periods of 5 ticks pass without an expiry while the timer is paused.
    Advance(200);
    EXPECT_EQ(fired.count, 1) << "not re-armed while paused";
    EXPECT_EQ(VOS_Timer_Pause(id), 22u) << "already paused";
    const uint32_t resumed = m_ulLastTick;
    ASSERT_EQ(VOS_Timer_Resume(id), 0u);
    EXPECT_EQ(VOS_Timer_Resume(id), 22u) << "armed, not paused";
    Advance(5);
    ASSERT_EQ(fired.count, 2);
    // The pause came at the moment of expiry, so nothing of the old period was used up and the
    // whole 5 ticks count from the resume.
    EXPECT_EQ(fired.ticks[1] - resumed, 5u);
}

// The pair must cancel out: with a period of 2 ticks, six ticks still give exactly three expiries,
// neither delayed nor armed twice.
TEST_F(KzqTimerTest, PauseAndResumeInsideTheCallbackKeepsItRunning) {
    Fired fired;
    kzqs_timer_id id = 0;
    fired.action = [&] {
        EXPECT_EQ(VOS_Timer_Pause(id), 0u);
        EXPECT_EQ(VOS_Timer_Resume(id), 0u);
    };
    id = Create(20, &fired, KZQS_TIMER_PERIODIC);
    Advance(6);
    EXPECT_EQ(fired.count, 3);
}

TEST_F(KzqTimerTest, OneShotPausedKeepsWhatIsLeftOfItsTime) {
    struct Case {
        uint32_t ms;
        uint32_t run_before_pause;
        // Ticks still to run at the pause, which is the period in ticks less those already run:
        // 1000 ms is 100 ticks, and after 30 of them 70 are left. The 25 ms case is paused before
        // its first tick and keeps both of its 2 ticks.
        uint32_t left;
    };
    // Long timers sit on the wheel's long lists: the revolutions count too.
    const std::vector<Case> cases = {
        {1000, 30, 70}, {1000, 99, 1}, {30000, 1500, 1500}, {30000, 10, 2990}, {25, 0, 2},
    };
    for (const Case &c : cases) {
        Fired fired;
        const kzqs_timer_id id = Create(c.ms, &fired);
        Advance(c.run_before_pause);
        ASSERT_EQ(VOS_Timer_Pause(id), 0u) << c.ms;
        // 3000 ticks cover the longest period in the table, so a timer left on the wheel by
        // mistake would have fired by now.
        Advance(3000);
        ASSERT_EQ(fired.count, 0) << c.ms;
        const uint32_t resumed = m_ulLastTick;
        ASSERT_EQ(VOS_Timer_Resume(id), 0u) << c.ms;
        Advance(c.left + 2);
        ASSERT_EQ(fired.count, 1) << c.ms;
        EXPECT_EQ(fired.ticks[0] - resumed, c.left) << c.ms;
    }
}

// The time left must count from the clock and not from the wheel, which may lag behind it: 100
// ticks less 30 on the wheel less 5 pending leaves 65.
TEST_F(KzqTimerTest, PauseCountsTheBacklogNotYetOnTheWheel) {
    Fired fired;
    const kzqs_timer_id id = Create(1000, &fired);
    Advance(30);
    // Five ticks counted by the clock and not yet handed to the wheel.
    m_ulTmTickPass.store(5);
    ASSERT_EQ(VOS_Timer_Pause(id), 0u);
    // Cleared before the resume, so that from here on the clock and the wheel agree and the 65
    // ticks can be measured on the wheel alone.
    m_ulTmTickPass.store(0);
    const uint32_t resumed = m_ulLastTick;
    ASSERT_EQ(VOS_Timer_Resume(id), 0u);
    // 70 ticks are enough for a timer that ignored the backlog to fire as well, so such an error
    // shows as 70 against 65 and not as a missing expiry.
    Advance(70);
    ASSERT_EQ(fired.count, 1);
    EXPECT_EQ(fired.ticks[0] - resumed, 65u);
}

TEST_F(KzqTimerTest, ResizeCountsTheNewPeriodFromNow) {
    Fired fired;
    const kzqs_timer_id id = Create(1000, &fired);
    Advance(40);
    const uint32_t resized = m_ulLastTick;
    // 40 of 100 ticks have passed, and they are not taken off the new period: the expiry comes 10
    // ticks after this call.
    ASSERT_EQ(VOS_Timer_Resize(id, 100), 0u);
    Advance(20);
    ASSERT_EQ(fired.count, 1);
    EXPECT_EQ(fired.ticks[0] - resized, 10u);
    EXPECT_EQ(VOS_Timer_Resize(id, 100), 22u) << "freed after firing";

    // A paused timer takes the new period at its next arming.
    Fired paused_fired;
    const kzqs_timer_id paused = Create(1000, &paused_fired, KZQS_TIMER_PERIODIC);
    ASSERT_EQ(VOS_Timer_Pause(paused), 0u);
    // Accepted while paused and leaves the timer paused; the time left from the old 1000 ms is
    // given up for 3 ticks counted from the resume.
    ASSERT_EQ(VOS_Timer_Resize(paused, 30), 0u);
    const uint32_t resumed = m_ulLastTick;
    ASSERT_EQ(VOS_Timer_Resume(paused), 0u);
    Advance(4);
    ASSERT_EQ(paused_fired.count, 1);
    EXPECT_EQ(paused_fired.ticks[0] - resumed, 3u);
}

TEST_F(KzqTimerTest, DeleteOfArmedAndPausedTimers) {
    Fired fired;
    const kzqs_timer_id armed = Create(50, &fired);
    const kzqs_timer_id paused = Create(50, &fired, KZQS_TIMER_PERIODIC);
    ASSERT_EQ(VOS_Timer_Pause(paused), 0u);
    EXPECT_EQ(VOS_Timer_Delete(armed), 0u);
    EXPECT_EQ(VOS_Timer_Delete(paused), 0u);
    Advance(100);
    EXPECT_EQ(fired.count, 0);
    // Resume gives 22 for a deleted timer; the separate deleted code is seen only from a second
    // delete.
    EXPECT_EQ(VOS_Timer_Resume(paused), 22u);
}

TEST_F(KzqTimerTest, TheSecondGroupIsAddedOnDemand) {
    Fired fired;
    std::vector<kzqs_timer_id> ids;
    // 1100 timers are more than group 0 can hold, so some ids must come from group 1, while group
    // 2 must stay unallocated.
    for (int i = 0; i < 1100; ++i) {
        kzqs_timer_id id = 0;
        ASSERT_EQ(VOS_Timer_Create(kAnyTask, 0, 60000, OnFire, &fired, &id, 0), 0u) << i;
        ids.push_back(id);
    }
    ASSERT_NE(g_ppKzqsTimerGrp[1], nullptr);
    EXPECT_EQ(g_ppKzqsTimerGrp[2], nullptr);
    int in_group_1 = 0;
    for (kzqs_timer_id id : ids) {
        const uint32_t group = (id >> KZQS_TIMER_SLOT_BITS) & KZQS_TIMER_SLOT_MASK;
        ASSERT_LE(group, 1u);
        in_group_1 += group == 1 ? 1 : 0;
        // No record has been reused yet, so each id still has the first generation.
        EXPECT_EQ(id & 0xFFF00000, KZQS_TIMER_GENERATION);
        EXPECT_EQ(VOS_Timer_IsValid(id), 0u);
    }
    EXPECT_GT(in_group_1, 0);
    for (kzqs_timer_id id : ids) {
        ASSERT_EQ(VOS_Timer_Delete(id), 0u);
    }
    // 60000 ms is 6000 ticks, so this runs past the moment at which any timer left on the wheel
    // would fire.
    Advance(6100);
    EXPECT_EQ(fired.count, 0);
}

// Queued delivery: the expiry is a message in the owner's queue and the
// owner's timer event.
class KzqQueuedTimerTest : public KzqTimerTest {
protected:
    // gtest calls only the most derived SetUp, so the base one has to be called here, and first,
    // because the task and the queue need the started services.
    void SetUp() override {
        KzqTimerTest::SetUp();
        owner_ = CreateOwner();
        // Room for one message only, so a single unread expiry already makes the queue full;
        // several tests below depend on that.
        ASSERT_EQ(VOS_Que_Create("TMRQ", 1, 10, &queue_), 0u);
    }

    // Reads and clears the owner's event bits under their lock, so a later call reports only what
    // was raised since this one.
    uint32_t TakeEvents() {
        vos_tcb *tcb = TSK_TaskCbGet(owner_);
        std::lock_guard<std::mutex> guard(tcb->event_lock);
        const uint32_t events = tcb->events;
        tcb->events = 0;
        return events;
    }

    // Reads one expiry message; false when the queue is empty.
    bool ReadExpiry(kzqs_timer_msg *msg) {
        vos_que_msg raw{};
        if (VOS_Que_Read(queue_, &raw, 0, 0) != 0) {
            return false;
        }
        // The payload is plain bytes in the raw message; copying it avoids reading it through a
        // pointer of another type. On a failed read msg keeps its old content.
        std::memcpy(msg, raw.data, sizeof *msg);
        return true;
    }

    // OnFire and fired_ are only carried in the message here, and none of these tests calls the
    // function.
    kzqs_timer_id CreateQueued(uint32_t ms, uint32_t flags) {
        kzqs_timer_id id = 0;
        EXPECT_EQ(VOS_Timer_Create(owner_, queue_, ms, OnFire, &fired_, &id, flags), 0u);
        return id;
    }

    vos_task_id owner_ = 0;
    vos_que_id queue_ = 0;
    Fired fired_;
};

TEST_F(KzqQueuedTimerTest, ExpiryIsAMessageAndTheTimerEvent) {
    const kzqs_timer_id id = CreateQueued(30, 0);
    Advance(3);
    EXPECT_EQ(fired_.count, 0) << "the callback is the owner's to run";
    kzqs_timer_msg msg{};
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_EQ(msg.zero, 0u);
    EXPECT_EQ(msg.id, id);
    EXPECT_EQ(msg.callback, &OnFire);
    EXPECT_EQ(msg.arg, &fired_);
    const uint8_t zeros[8] = {};
    EXPECT_EQ(std::memcmp(msg.reserved, zeros, sizeof zeros), 0);
    EXPECT_EQ(TakeEvents() & VOS_EVENT_TIMER, VOS_EVENT_TIMER);
    EXPECT_EQ(VOS_Timer_IsValid(id), VOS_KZQ_FAIL) << "a one-shot timer is freed";
}

TEST_F(KzqQueuedTimerTest, OneShotExpiryWaitsForRoomInTheQueue) {
    // An all-zero message reads back as timer id 0, which no real timer has, so it cannot be
    // mistaken for an expiry.
    const vos_que_msg filler{};
    ASSERT_EQ(VOS_Que_Write(queue_, &filler, 0, 0), 0u);
    const kzqs_timer_id id = CreateQueued(30, 0);
    Advance(3);
    EXPECT_EQ(TakeEvents() & VOS_EVENT_TIMER, 0u) << "nothing written";
    EXPECT_EQ(VOS_Timer_IsValid(id), 0u) << "kept for the retry";
    kzqs_timer_msg msg{};
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_EQ(msg.id, 0u) << "the filler";
    // The retry is due 100 ticks after the failed write at tick 3. Emptying the queue does not
    // bring it forward: at tick 102 there is still nothing, at 103 the message arrives.
    Advance(99);
    EXPECT_FALSE(ReadExpiry(&msg)) << "retried a whole second later";
    Advance(1);
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_EQ(msg.id, id);
    EXPECT_EQ(TakeEvents() & VOS_EVENT_TIMER, VOS_EVENT_TIMER);
}

// Unlike a one-shot timer, a periodic one does not retry. The expiry at tick 3 is written, the one
// at 6 finds the queue full and raises no event, and the one at 9 is written again because the
// queue was read in between.
TEST_F(KzqQueuedTimerTest, PeriodicExpirySkipsAFullQueue) {
    const kzqs_timer_id id = CreateQueued(30, KZQS_TIMER_PERIODIC);
    Advance(3);
    EXPECT_EQ(TakeEvents() & VOS_EVENT_TIMER, VOS_EVENT_TIMER);
    Advance(3);  // the queue still holds the first expiry
    EXPECT_EQ(TakeEvents() & VOS_EVENT_TIMER, 0u);
    kzqs_timer_msg msg{};
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_FALSE(ReadExpiry(&msg)) << "the second expiry was dropped";
    Advance(3);
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_EQ(msg.id, id);
}

TEST_F(KzqQueuedTimerTest, PausedPeriodicTimerWritesNothingUntilResumed) {
    const kzqs_timer_id id = CreateQueued(30, KZQS_TIMER_PERIODIC);
    Advance(3);
    kzqs_timer_msg msg{};
    // The first expiry has to be read out here, or the check after the pause would find this old
    // message.
    ASSERT_TRUE(ReadExpiry(&msg));
    ASSERT_EQ(VOS_Timer_Pause(id), 0u);
    Advance(30);
    EXPECT_FALSE(ReadExpiry(&msg));
    ASSERT_EQ(VOS_Timer_Resume(id), 0u);
    Advance(3);
    EXPECT_TRUE(ReadExpiry(&msg));
}

// With KZQS_TIMER_KEEP a one-shot record is not freed at expiry, nor by the delete that follows.
// IsValid therefore still gives 0 for a deleted timer, and only the results of Delete and Resize
// show that it is gone.
TEST_F(KzqQueuedTimerTest, KeptRecordStaysOutOfUseAfterDelete) {
    const kzqs_timer_id id = CreateQueued(30, KZQS_TIMER_KEEP);
    Advance(3);
    kzqs_timer_msg msg{};
    ASSERT_TRUE(ReadExpiry(&msg));
    EXPECT_EQ(VOS_Timer_IsValid(id), 0u) << "kept while its message is outstanding";
    EXPECT_EQ(VOS_Timer_Pause(id), 22u) << "a one-shot timer past its expiry";
    EXPECT_EQ(VOS_Timer_Delete(id), 0u);
    EXPECT_EQ(VOS_Timer_IsValid(id), 0u) << "deleted, not freed";
    EXPECT_EQ(VOS_Timer_Delete(id), VOS_ERRNO_KZQS_TIMER_DELETED);
    EXPECT_EQ(VOS_Timer_Resize(id, 10), 22u);
}

}  // namespace
