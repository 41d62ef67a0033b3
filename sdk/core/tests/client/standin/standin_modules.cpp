/*
 * Supplies modules whose answers are written by the tests. Install hooks the register functions,
 * one shared Proc and the task entries into the scheduler's tables; loading then fills the request
 * table from the constant arrays. For each request Proc records a Call, takes the script for that
 * module and request, reports its events, waits, and returns the scripted result. Tests and task
 * threads share the scripts and calls under g_lock, while the sequence counter is atomic and needs
 * no lock.
 */
#include "sdk/core/tests/client/standin/standin_modules.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "sdk/core/client/cadm.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/tskm.h"

namespace standin {
namespace {

struct Registration {
    uint32_t ioctl;
    uint32_t allowed;
};

constexpr uint32_t kInit = SCHED_STATE_INIT;
constexpr uint32_t kLogin = SCHED_STATE_LOGIN;
constexpr uint32_t kBiz = SCHED_STATE_BIZ;
constexpr uint32_t kLogout = SCHED_STATE_LOGOUT;

constexpr Registration kPref[] = {
    {WSDK_IOCTL_FIRSTCONN, kInit}, {WSDK_IOCTL_ALL_SITES, kInit}, {WSDK_IOCTL_LINK_SEL, kInit}};
constexpr Registration kAuth[] = {
    {WSDK_IOCTL_LOGIN, kLogin},    {WSDK_IOCTL_LOGOUT, kInit | kBiz | kLogout},
    {WSDK_IOCTL_SMS, kLogin},      {WSDK_IOCTL_MODIFY_PWD, kInit | kBiz},
    {WSDK_IOCTL_CERT_INFO, kInit},
};
constexpr Registration kCnem[] = {{WSDK_IOCTL_CNEM_START, kBiz}, {WSDK_IOCTL_CNEM_STOP, kBiz}};
constexpr Registration kIpsc[] = {{WSDK_IOCTL_IPSC_START, kBiz},
                                  {WSDK_IOCTL_IPSC_STOP, kBiz | kLogout}};

// Guards g_scripts and g_calls. Never hold it while calling into the scheduler or sleeping.
std::mutex g_lock;
std::map<std::pair<uint32_t, uint32_t>, Script> g_scripts;
std::vector<Call> g_calls;
std::atomic<uint64_t> g_sequence{0};

// Ignores refusals, so a row the scheduler rejects doesn't stop the load but simply stays empty in
// the table.
template <size_t N>
int32_t RegisterAll(uint32_t module, const Registration (&rows)[N]) {
    for (const Registration &row : rows) {
        (void)sched_ioctl_register(module, row.ioctl, row.allowed);
    }
    return 0;
}

int32_t PrefRegister(const mreg_mod * /*row*/) {
    return RegisterAll(SCHED_MOD_PREF, kPref);
}
int32_t AuthRegister(const mreg_mod * /*row*/) {
    return RegisterAll(SCHED_MOD_AUTH, kAuth);
}
int32_t CnemRegister(const mreg_mod * /*row*/) {
    return RegisterAll(SCHED_MOD_CNEM, kCnem);
}
int32_t IpscRegister(const mreg_mod * /*row*/) {
    return RegisterAll(SCHED_MOD_IPSC, kIpsc);
}

// Serves all four modules and tells them apart by the module field of the message.
int32_t Proc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    uint32_t kind = 0;
    std::memcpy(&kind, message, sizeof kind);
    // The first word gives the kind of message. Other kinds are accepted with 0 and leave no Call,
    // so tests count requests only.
    if (kind != SCHED_MSG_RPC) {
        return 0;
    }
    sched_rpc_msg request;
    std::memcpy(&request, message, sizeof request);
    Script script;
    // Remembered because other threads may append calls while the lock is released below.
    size_t index = 0;
    {
        const std::lock_guard lock(g_lock);
        index = g_calls.size();
        // done stays 0 until the module is about to return, which marks a call still in progress.
        g_calls.push_back({request.module, request.ioctl, tskm_get_selftype(),
                           std::this_thread::get_id(), NextSequence(), 0});
        const auto found = g_scripts.find({request.module, request.ioctl});
        if (found != g_scripts.end()) {
            script = found->second;
        }
    }
    // Runs on a copy of the script and without the lock: a callback may call Calls() or
    // NextSequence(), and std::mutex can't be locked twice by one thread.
    for (const Event &event : script.events) {
        (void)cadm_bizmsg_callback(request.client_id, request.module, event.type, event.code);
    }
    if (script.delay_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
    }
    {
        const std::lock_guard lock(g_lock);
        // Reset may have emptied the list in the meantime, and the index would then point past its
        // end.
        if (index < g_calls.size()) {
            g_calls[index].done = NextSequence();
        }
    }
    return script.result;
}

// Binds the task's messages to the scheduler's own handlers, so that only the module behind them
// is scripted.
int32_t CnemTaskInit(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    (void)tskm_syncmsg_register(TSKM_TYPE_CNEM, SCHED_SYNC_RPC, &sched_ioctl_syncresp);
    (void)tskm_asyncmsg_register(TSKM_TYPE_CNEM, SCHED_MSG_CNEM_STATUS, &sched_bizctl_dispatch);
    (void)tskm_asyncmsg_register(TSKM_TYPE_CNEM, SCHED_MSG_BIZCTL, &sched_bizctl_dispatch);
    return 0;
}

int32_t IpscTaskInit(uint32_t /*task_id*/, uint32_t /*queue_id*/) {
    (void)tskm_syncmsg_register(TSKM_TYPE_IPSC, SCHED_SYNC_RPC, &sched_ioctl_syncresp);
    (void)tskm_asyncmsg_register(TSKM_TYPE_IPSC, SCHED_MSG_IPSC_STEP, &sched_bizctl_dispatch);
    return 0;
}

void TaskUninit(uint32_t /*task_id*/) {}

}  // namespace

// PREF and AUTH get no task entries, since their requests run on the CADM task.
void Install() {
    (void)sched_module_entries_set(SCHED_MOD_PREF, &PrefRegister, &Proc);
    (void)sched_module_entries_set(SCHED_MOD_AUTH, &AuthRegister, &Proc);
    (void)sched_module_entries_set(SCHED_MOD_CNEM, &CnemRegister, &Proc);
    (void)sched_module_entries_set(SCHED_MOD_IPSC, &IpscRegister, &Proc);
    (void)sched_task_entries_set(TSKM_TYPE_CNEM, &CnemTaskInit, nullptr, &TaskUninit);
    (void)sched_task_entries_set(TSKM_TYPE_IPSC, &IpscTaskInit, nullptr, &TaskUninit);
}

// Leaves the sequence counter running, so tests may compare sequence numbers but not expect fixed
// values.
void Reset() {
    const std::lock_guard lock(g_lock);
    g_scripts.clear();
    g_calls.clear();
}

// Replaces an earlier script for the same pair. A script isn't used up by a request; it answers
// until it is replaced or Reset.
void SetScript(uint32_t module, uint32_t ioctl, const Script &script) {
    const std::lock_guard lock(g_lock);
    g_scripts[{module, ioctl}] = script;
}

std::vector<Call> Calls() {
    const std::lock_guard lock(g_lock);
    return g_calls;
}

// The first number is 1, so it can't be confused with the 0 of an unfinished call.
uint64_t NextSequence() {
    return g_sequence.fetch_add(1) + 1;
}

}  // namespace standin
