/*
 * Checks the thin layer that turns task requests into host threads. Most tests call it directly
 * and pass a small probe to the new thread, which records what it sees of itself and raises a flag
 * that the test polls. The last test goes through the task kernel instead, because it looks at the
 * signal stack a task finds installed when its entry runs. Probes outlive the polling, and results
 * are stored before the flag is raised.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/kernel/kernel_test_util.h"
#include "platform/kernel/osal_task.h"

namespace {

using kernel_test::eventually;

// Lives on the stack of the test, which therefore waits for ran before it leaves the scope. A
// detach_state of -1 means that the attributes could not be read.
struct ThreadProbe {
    std::atomic<bool> ran{false};
    std::atomic<int> detach_state{-1};
};

void *probe_entry(void *arg) {
    auto *probe = static_cast<ThreadProbe *>(arg);
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not those requested at creation, so the test
    // sees what really took effect. A successful call fills an attribute object that has to be
    // destroyed again.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        int state = -1;
        pthread_attr_getdetachstate(&attr, &state);
        probe->detach_state = state;
        pthread_attr_destroy(&attr);
    }
    // Set last, so that a test which sees ran also sees the final detach_state.
    probe->ran = true;
    return nullptr;
}

// A freshly initialised attribute object carries the default size, so the expected value is taken
// from the host and not fixed in the test.
size_t host_default_stack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(OsalTask, InitReadsTheHostSettings) {
    ASSERT_EQ(OS_TaskInit(), 0u);
    EXPECT_GE(m_uiTaskCpuNum.load(), 1u);
    EXPECT_LE(m_uiTaskCpuNum.load(), VOS_TASK_MAX_CPU);
    EXPECT_EQ(g_uiAltSigStackSize.load(), 0x20000u);
    EXPECT_EQ(g_bAltSigStackSwitch.load(), 0u);
}

// Priority 255 is the highest accepted and 256 is refused. The stack reference is required even
// when the default size is wanted, because the real size is written back through it.
TEST(OsalTask, CreateChecksPriorityAndStackReference) {
    ThreadProbe probe;
    pthread_t thread{};
    uint64_t stack = 0;
    EXPECT_EQ(OSAL_TaskCreate("p", probe_entry, 256, 0, &stack, &probe, &thread), 22u);
    EXPECT_EQ(OSAL_TaskCreate("p", probe_entry, 1, 0, nullptr, &probe, &thread), 22u);
    EXPECT_EQ(OSAL_TaskCreate("p", nullptr, 1, 0, &stack, &probe, &thread), 22u);
    // A thread started by mistake gets time to run, otherwise the check that nothing ran could
    // pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(probe.ran.load());
    EXPECT_EQ(OSAL_TaskCreate("p", probe_entry, 255, 0, &stack, &probe, &thread), 0u);
    EXPECT_TRUE(eventually([&] { return probe.ran.load(); }));
}

TEST(OsalTask, StackSizeIsReadBack) {
    const size_t host_default = host_default_stack();
    struct Case {
        const char *name;
        uint64_t asked;
        uint64_t want;
    };
    const std::vector<Case> cases = {
        {"zero gives the host default", 0, host_default},
        {"explicit size", 0x40000, 0x40000},
        {"below the host minimum falls back to the default", 100, host_default},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadProbe probe;
        pthread_t thread{};
        // Used in both directions: the requested size goes in and the size in effect comes out. A
        // request of 100 bytes is replaced by the default instead of failing.
        uint64_t stack = c.asked;
        ASSERT_EQ(OSAL_TaskCreate("s", probe_entry, 10, 0, &stack, &probe, &thread), 0u);
        kernel_test::expect_stack_read_back(stack, c.want);
        EXPECT_TRUE(eventually([&] { return probe.ran.load(); }));
    }
}

// Bit 0x40 alone decides: 0x23 sets other bits and still gives a detached thread.
TEST(OsalTask, DetachStateFollowsModeBit0x40) {
    struct Case {
        const char *name;
        uint32_t mode;
        int want;
    };
    const std::vector<Case> cases = {
        {"detached", 0, PTHREAD_CREATE_DETACHED},
        {"detached with other bits", 0x23, PTHREAD_CREATE_DETACHED},
        {"joinable", 0x40, PTHREAD_CREATE_JOINABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadProbe probe;
        pthread_t thread{};
        uint64_t stack = 0;
        ASSERT_EQ(OSAL_TaskCreate("d", probe_entry, 10, c.mode, &stack, &probe, &thread), 0u);
        EXPECT_TRUE(eventually([&] { return probe.ran.load(); }));
        EXPECT_EQ(probe.detach_state.load(), c.want);
        // A joinable thread holds its resources until it is joined, whereas joining a detached one
        // is not allowed.
        if (c.want == PTHREAD_CREATE_JOINABLE) {
            EXPECT_EQ(pthread_join(thread, nullptr), 0);
        }
    }
}

TEST(OsalTask, SmallOperations) {
    struct PrioCase {
        uint32_t priority;
        uint32_t want;
    };
    // The pairs fit priority / 3 + 1 in whole numbers: 2 gives 1, 3 gives 2, 180 gives 61 and 255
    // gives 86.
    for (const PrioCase &c : std::vector<PrioCase>{{0, 1}, {2, 1}, {3, 2}, {180, 61}, {255, 86}}) {
        EXPECT_EQ(OSAL_TaskPrio2OsalPrio(c.priority), c.want) << "priority " << c.priority;
    }
    // Neighbouring values on both sides of the limit: adding 0x40 to the first wraps to 0 in 64
    // bits, adding it to the second gives exactly the largest value.
    const uint64_t too_big = 0xFFFFFFFFFFFFFFC0ULL;
    const uint64_t largest = 0xFFFFFFFFFFFFFFBFULL;
    EXPECT_EQ(OS_TaskStackSizeUpdate(&too_big), 22u);
    EXPECT_EQ(OS_TaskStackSizeUpdate(&largest), 0u);
    EXPECT_EQ(OS_TaskIdSet(5), 0xFFFFFFFFu);
    EXPECT_EQ(OS_IsTaskStackGuard(), 0u);
    EXPECT_EQ(OSAL_PtStartAddrGet(3), nullptr);
    EXPECT_EQ(OS_TaskCurrentStackBaseGet(), nullptr);
    EXPECT_EQ(OSAL_TaskLock(), 0u);
    EXPECT_EQ(OSAL_TaskUnlock(), 0u);
    // Reports success without ending the calling thread, which goes on to the next line.
    EXPECT_EQ(OSAL_TaskDelete(pthread_self()), 0u);
    EXPECT_TRUE(pthread_equal(OSAL_TaskTidGet(), pthread_self()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(VOS_TaskSchedulePolicySet(1, 2, 3), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\r\nSorry, Mac don't support. VOS_TaskSchedulePolicySet 158 !\r\n");
}

// Permissions of the mapping that holds address, from /proc/self/maps.
std::string mapping_permissions(const void *address) {
    const auto where = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        char perms[5] = {};
        // A line starts like "low-high rw-p". The width in %4s leaves room for the terminator in
        // perms[5], and the end address is exclusive, so an address equal to high belongs to a
        // later mapping.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &low, &high, perms) == 3 &&
            where >= low && where < high) {
            return perms;
        }
    }
    // An empty result cannot match the expected permissions, so an address that is not found fails
    // the test.
    return "";
}

struct AltStackProbe {
    std::atomic<bool> done{false};
    std::atomic<bool> installed{false};
    std::string permissions;
};
AltStackProbe g_alt_probe;

void alt_stack_entry(uint64_t, uint64_t, uint64_t, uint64_t) {
    stack_t current{};
    // With a null first argument the call changes nothing and just reports the calling thread's
    // current alternate stack.
    sigaltstack(nullptr, &current);
    g_alt_probe.installed = (current.ss_flags & SS_DISABLE) == 0 && current.ss_sp != nullptr &&
                            current.ss_size == VOS_TASK_SIG_STACK_SIZE;
    if (current.ss_sp != nullptr) {
        g_alt_probe.permissions = mapping_permissions(current.ss_sp);
    }
    g_alt_probe.done = true;
}

TEST(OsalTask, AlternateSignalStackIsNeverExecutable) {
    kernel_test::start_kernel();
    // Off after initialisation, so it is switched on before the task is created; without it the
    // entry would find no stack of the expected size.
    g_bAltSigStackSwitch = 1;
    vos_task_id id = 0;
    const uint64_t args[4] = {};
    ASSERT_EQ(VOS_TaskCreate("ALTS", &id, alt_stack_entry, 10, 0, 0, args), 0u);
    ASSERT_TRUE(eventually([] { return g_alt_probe.done.load(); }));
    EXPECT_TRUE(g_alt_probe.installed.load());
    // The fourth character tells private from shared mappings and does not matter here. A dash in
    // third place means that code on this stack cannot be executed.
    EXPECT_EQ(g_alt_probe.permissions.substr(0, 3), "rw-");
    EXPECT_TRUE(kernel_test::task_gone(id));
}

}  // namespace
