/*
 * Carries clock ticks from the counting pass to the hooks. vosVclkPass turns the CPU tick into
 * clock ticks, adds them to g_uiTickPass, runs the two VCLK hooks and raises g_uiTickIsrFlag.
 * vosTickPass takes the sum and sends it as milliseconds through the tick-generator hooks, where
 * vosTickISR turns it back into ticks for the hook slots and vos_timer_callback feeds the timer
 * hooks. g_TickPassLock guards the count the two passes share. VOS_TickInit must run before
 * VOS_TimerInit, since it empties the hook slots and would drop vos_timer_callback.
 */
#include "platform/clock/vos_tick.h"

#include <new>

#include "platform/clock/vos_clock_math.h"
#include "platform/base/vos_errno.h"

uint32_t g_uiTickPass = 0;
uint32_t g_ulCpuTickPass = 0;
std::atomic<uint32_t> g_uiTickIsrFlag{0};
std::mutex g_TickPassLock;
VosCpuTick m_stCpuTickPrev{VOS_CPUTICK_PREV_MAGIC, 0, 0};

std::atomic<uint32_t> m_uiRollingTick[2];
std::atomic<uint32_t> m_uiRollingTickHigh[2];
std::atomic<uint32_t> m_uiTickIndex{0};

namespace {

// Counting state of VCLK, guarded by g_TickPassLock.
pelk::clock::VclkCountState g_vclk_state;

// Single slots: a new registration replaces the old hook, and null switches it off, as vosVclkPass
// tests before calling.
std::atomic<VosTickHook> g_pfnRelTmrUpdateTickPassHook{nullptr};
std::atomic<VosTickGenHook> g_pfnRollingTickHook{nullptr};

// Tick-generator hooks: nodes are pushed at the front and never removed, so
// TICK walks the list without a lock while a registration publishes a new head.
struct TickGenNode {
    VosTickGenHook hook;
    TickGenNode *next;
};
std::atomic<TickGenNode *> m_TickGenHookList{nullptr};
std::mutex m_TickgenHookLock;

std::atomic<VosTickHook> m_apfnTickHook[VOS_TICK_HOOK_MAX];
std::atomic<uint32_t> m_uiTickHookNum{0};
std::mutex m_TickHookLock;

// Timer hooks run oldest first; appends publish the new node through the
// predecessor's atomic link so that a walk on TICK never sees a half-built node.
struct TimerHookNode {
    VosTickHook hook;
    uint32_t interval;
    uint32_t gathered;  // written by TICK only
    std::atomic<TimerHookNode *> next{nullptr};
};
struct TimerHookList {
    std::atomic<TimerHookNode *> head{nullptr};
    TimerHookNode *tail = nullptr;
};
TimerHookList m_ISRHookPerTick;
TimerHookList m_ISRHookInterval;
// All timer hooks are registered during start-up; the lock only makes two
// registrations from different threads safe.
std::mutex g_timer_hook_reg_lock;

bool g_tick_started = false;
bool g_timer_started = false;
std::mutex g_init_lock;

uint32_t MsToTicks(uint32_t elapsed_ms) {
    const uint32_t per_tick = g_ulMillsecondPerTick.load(std::memory_order_relaxed);
    // A zero tick length yields no ticks instead of a division by zero. A part tick is dropped: at
    // 10 ms per tick, 35 ms gives 3.
    return per_tick == 0 ? 0 : elapsed_ms / per_tick;
}

// The caller fills the node first and holds g_timer_hook_reg_lock; the release store then makes a
// complete node visible to TICK's acquire load.
void AppendTimerHook(TimerHookList &list, TimerHookNode *node) {
    if (list.tail == nullptr) {
        list.head.store(node, std::memory_order_release);
    } else {
        list.tail->next.store(node, std::memory_order_release);
    }
    list.tail = node;
}

void FreeTimerHooks(TimerHookList &list) {
    TimerHookNode *node = list.head.load();
    while (node != nullptr) {
        TimerHookNode *next = node->next.load();
        delete node;
        node = next;
    }
    list.head.store(nullptr);
    list.tail = nullptr;
}

}  // namespace

vos_errcode vosRollingTickHookReg(VosTickGenHook hook) {
    g_pfnRollingTickHook.store(hook, std::memory_order_release);
    return VOS_OK;
}

vos_errcode vosRelTmrUpdateHookReg(VosTickHook hook) {
    g_pfnRelTmrUpdateTickPassHook.store(hook, std::memory_order_release);
    return VOS_OK;
}

vos_errcode VOS_TickGenRegHook(VosTickGenHook hook) {
    if (hook == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    auto *node = new (std::nothrow) TickGenNode{hook, nullptr};
    if (node == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        return VOS_ERRNO_NOMEM;
    }
    std::lock_guard<std::mutex> guard(m_TickgenHookLock);
    // The link must be set before the head is published, or a walk on TICK could stop short and
    // miss the older hooks.
    node->next = m_TickGenHookList.load(std::memory_order_relaxed);
    m_TickGenHookList.store(node, std::memory_order_release);
    return VOS_OK;
}

vos_errcode VOS_TickHookReg(VosTickHook hook) {
    if (hook == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    std::lock_guard<std::mutex> guard(m_TickHookLock);
    const uint32_t count = m_uiTickHookNum.load(std::memory_order_relaxed);
    if (count >= VOS_TICK_HOOK_MAX) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_NOMEM;
    }
    // Slot first, count second: the release on the count makes the stored hook visible to
    // vosTickISR, which reads the count with acquire.
    m_apfnTickHook[count].store(hook, std::memory_order_relaxed);
    m_uiTickHookNum.store(count + 1, std::memory_order_release);
    return VOS_OK;
}

vos_errcode VOS_TimerRegHook(VosTickHook hook, uint32_t interval) {
    if (hook == nullptr || interval == 0) {
        VOS_ErrorNoSet(VOS_ERRNO_INVAL);
        return VOS_ERRNO_INVAL;
    }
    auto *node = new (std::nothrow) TimerHookNode;
    if (node == nullptr) {
        VOS_ErrorNoSet(VOS_ERRNO_NOMEM);
        return VOS_ERRNO_NOMEM;
    }
    node->hook = hook;
    node->interval = interval;
    node->gathered = 0;
    std::lock_guard<std::mutex> guard(g_timer_hook_reg_lock);
    // Per-tick hooks get the count of each delivery, which can exceed one; the others wait until
    // their gathered ticks reach the interval.
    AppendTimerHook(interval == 1 ? m_ISRHookPerTick : m_ISRHookInterval, node);
    return VOS_OK;
}

vos_errcode VOS_TickInit() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_tick_started) {
        return VOS_OK;
    }
    {
        std::lock_guard<std::mutex> hooks(m_TickHookLock);
        for (auto &slot : m_apfnTickHook) {
            slot.store(nullptr, std::memory_order_relaxed);
        }
        m_uiTickHookNum.store(0, std::memory_order_release);
    }
    vosRollingTickHookReg(vosRollingTickISR);
    const vos_errcode rc = VOS_TickGenRegHook(vosTickISR);
    if (rc != VOS_OK) {
        return rc;
    }
    // Set only after the hook is registered, so a failed call can be repeated, while a call after
    // success cannot push vosTickISR twice and deliver the ticks double.
    g_tick_started = true;
    return VOS_OK;
}

vos_errcode VOS_TimerInit() {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_timer_started) {
        return VOS_OK;
    }
    const vos_errcode rc = VOS_TickHookReg(vos_timer_callback);
    if (rc != VOS_OK) {
        return rc;
    }
    g_timer_started = true;
    return VOS_OK;
}

vos_errcode VOS_TickGet(uint32_t *high, uint32_t *low) {
    if (high == nullptr || low == nullptr) {
        return VOS_ERRNO_INVAL;
    }
    // Seqlock read of the copy that the index marks stable; retried when VCLK
    // moved the index while the two halves were read. The halves are read with
    // acquire: a half written by a later update makes that update's index
    // change visible to the check below.
    uint32_t index = 0;
    uint32_t value_low = 0;
    uint32_t value_high = 0;
    do {
        index = m_uiTickIndex.load(std::memory_order_acquire);
        value_high = m_uiRollingTickHigh[index & 1].load(std::memory_order_acquire);
        value_low = m_uiRollingTick[index & 1].load(std::memory_order_acquire);
    } while (m_uiTickIndex.load(std::memory_order_relaxed) != index);
    *high = value_high;
    *low = value_low;
    return VOS_OK;
}

void vosRollingTickISR(uint32_t elapsed_ms) {
    // Only VCLK writes the counter. While the index is even readers use copy 0:
    // refresh copy 1 from it, switch readers to copy 1 (odd), update copy 0,
    // and switch back (even). Every half is stored with release, so a reader
    // that sees a half of this update also sees the index change before it.
    const uint32_t ticks = MsToTicks(elapsed_ms);
    const uint32_t index = m_uiTickIndex.load(std::memory_order_relaxed);
    const uint32_t low = m_uiRollingTick[0].load(std::memory_order_relaxed);
    const uint32_t high = m_uiRollingTickHigh[0].load(std::memory_order_relaxed);
    // Copy 1 may change now because the index is even; a reader still working from an older odd
    // index fails its recheck and retries.
    m_uiRollingTick[1].store(low, std::memory_order_release);
    m_uiRollingTickHigh[1].store(high, std::memory_order_release);
    m_uiTickIndex.store(index + 1, std::memory_order_release);
    const uint32_t new_low = low + ticks;
    m_uiRollingTick[0].store(new_low, std::memory_order_release);
    // An unsigned sum smaller than its start has wrapped: low 0xFFFFFFFE plus 3 ticks gives 1, so
    // high goes up by one.
    m_uiRollingTickHigh[0].store(new_low < low ? high + 1 : high, std::memory_order_release);
    m_uiTickIndex.store(index + 2, std::memory_order_release);
}

void vosTickISR(uint32_t elapsed_ms) {
    const uint32_t ticks = MsToTicks(elapsed_ms);
    uint32_t count = 0;
    {
        // The lock covers only the count. Hooks run outside it, so a hook may itself call
        // VOS_TickHookReg; one added meanwhile runs from the next delivery.
        std::lock_guard<std::mutex> guard(m_TickHookLock);
        count = m_uiTickHookNum.load(std::memory_order_acquire);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const VosTickHook hook = m_apfnTickHook[i].load(std::memory_order_relaxed);
        if (hook != nullptr) {
            hook(ticks);
        }
    }
}

void vosTickGenISR(uint32_t elapsed_ms) {
    for (TickGenNode *node = m_TickGenHookList.load(std::memory_order_acquire); node != nullptr;
         node = node->next) {
        node->hook(elapsed_ms);
    }
}

void vos_timer_callback(uint32_t ticks) {
    for (TimerHookNode *node = m_ISRHookPerTick.head.load(std::memory_order_acquire);
         node != nullptr; node = node->next.load(std::memory_order_acquire)) {
        node->hook(ticks);
    }
    for (TimerHookNode *node = m_ISRHookInterval.head.load(std::memory_order_acquire);
         node != nullptr; node = node->next.load(std::memory_order_acquire)) {
        // Ticks beyond the interval are passed on, not carried over: with interval 10 and
        // deliveries of 4, the hook is called on the third with 12 and counting restarts at zero.
        // One delivery spanning several intervals still makes one call.
        node->gathered += ticks;
        if (node->gathered >= node->interval) {
            const uint32_t gathered = node->gathered;
            node->gathered = 0;
            node->hook(gathered);
        }
    }
}

bool vosVclkPass() {
    const uint32_t base = m_stCpuTickBase.base.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> guard(g_TickPassLock);
        uint32_t low = 0;
        uint32_t high = 0;
        vosGetCpuTick(&low, &high);
        const pelk::clock::VclkCountResult counted =
            pelk::clock::VclkCount(g_vclk_state, base, low, high);
        // Leaves before the pending count, the hooks and the flag are touched, so a counter that
        // went back delivers nothing to TICK.
        if (counted.went_back) {
            return false;
        }
        m_stCpuTickPrev.low = g_vclk_state.prev_low;
        m_stCpuTickPrev.high = g_vclk_state.prev_high;
        // The pending count and the relative timers' backlog grow under one hold of the lock, so
        // vosRelTmKnlInit can copy one into the other without splitting a pass.
        g_uiTickPass += counted.ticks;
        // Runs with g_TickPassLock held: the hook must not take it again, nor m_ReltmrResLock,
        // which vosRelTmTrigger holds while it takes this one.
        if (const VosTickHook hook = g_pfnRelTmrUpdateTickPassHook.load(std::memory_order_acquire);
            hook != nullptr) {
            hook(counted.ticks);
        }
        g_ulCpuTickPass = g_vclk_state.remainder;
        if (const VosTickGenHook hook = g_pfnRollingTickHook.load(std::memory_order_acquire);
            hook != nullptr) {
            hook(counted.ticks * g_ulMillsecondPerTick.load(std::memory_order_relaxed));
        }
    }
    // Raised after the count is stored, so TICK finds the ticks when it sees 1.
    g_uiTickIsrFlag.store(1, std::memory_order_release);
    return true;
}

void vosTickPass() {
    // The flag is cleared before the count is taken. A VCLK pass finishing in between raises it
    // again, which costs at worst an empty pass; clearing it afterwards would wipe that signal and
    // leave the new ticks waiting.
    if (g_uiTickIsrFlag.exchange(0, std::memory_order_acq_rel) != 1) {
        return;
    }
    uint32_t taken = 0;
    {
        // The lock is dropped before the hooks run, because vosRelTmTrigger takes g_TickPassLock
        // itself and the mutex is not recursive. The sum may come from several VCLK passes and is
        // delivered in one go.
        std::lock_guard<std::mutex> guard(g_TickPassLock);
        taken = g_uiTickPass;
        g_uiTickPass = 0;
    }
    if (taken != 0) {
        vosTickGenISR(taken * g_ulMillsecondPerTick.load(std::memory_order_relaxed));
    }
}

namespace pelk::clock::testing {

// TICK walks the lists without the locks taken here, so no pass may be running while the nodes are
// freed. The wheel's trigger is dropped with them, and vosRelTmKnlInit registers it again only
// after ResetRelTimers.
void ResetTicks() {
    {
        std::lock_guard<std::mutex> guard(g_TickPassLock);
        g_vclk_state = VclkCountState{};
        g_uiTickPass = 0;
        g_ulCpuTickPass = 0;
        m_stCpuTickPrev = VosCpuTick{VOS_CPUTICK_PREV_MAGIC, 0, 0};
    }
    g_uiTickIsrFlag.store(0);
    g_pfnRelTmrUpdateTickPassHook.store(nullptr);
    g_pfnRollingTickHook.store(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_TickgenHookLock);
        TickGenNode *node = m_TickGenHookList.exchange(nullptr);
        while (node != nullptr) {
            TickGenNode *next = node->next;
            delete node;
            node = next;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_TickHookLock);
        for (auto &slot : m_apfnTickHook) {
            slot.store(nullptr);
        }
        m_uiTickHookNum.store(0);
    }
    {
        std::lock_guard<std::mutex> guard(g_timer_hook_reg_lock);
        FreeTimerHooks(m_ISRHookPerTick);
        FreeTimerHooks(m_ISRHookInterval);
    }
    for (int i = 0; i < 2; ++i) {
        m_uiRollingTick[i].store(0);
        m_uiRollingTickHigh[i].store(0);
    }
    m_uiTickIndex.store(0);
    std::lock_guard<std::mutex> guard(g_init_lock);
    g_tick_started = false;
    g_timer_started = false;
}

}  // namespace pelk::clock::testing
