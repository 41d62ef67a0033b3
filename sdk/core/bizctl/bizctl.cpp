/*
 * Drives a client's logout through control messages and supplies the functions that build and post
 * them. bizctl_logout sends the request and then queues a settle message; cadm_bizctl_proc passes
 * each incoming code to its handler. An exit start notifies the modules, records those reached in
 * exit_set and arms the timer; their status updates or the expiry lead to ExitGoOn, and the final
 * message or the settle leads to EndExit. The handlers change the client and the wait generation
 * without a lock, so they depend on running on the CADM thread. The start counters, the hook and
 * the wait bound are atomics because other threads may use them.
 */
#include "sdk/core/bizctl/bizctl.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "sdk/core/client/cadm.h"
#include "sdk/core/client/client_log.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/tskm/tskm.h"
#include "platform/core/vos_compat_mem.h"

namespace {

constexpr uint32_t kBizctlMid = 0;
// Modules told to end at a logout, in this order.
constexpr uint32_t kExitModules[] = {SCHED_MOD_CNEM, SCHED_MOD_EXIT_SPARE};
// Largest payload a business-control message carries.
constexpr uint32_t kMaxPayload = 1024;

std::atomic<bizctl_exit_end_fn> g_exit_end{nullptr};
std::atomic<uint32_t> g_exit_wait_ms{BIZCTL_EXIT_WAIT_MS};
// Exits started (code 40 handled) per client slot; written on the CADM thread,
// read by the logout entry before its request.
std::array<std::atomic<uint32_t>, WSDK_CLIENT_NUM> g_exit_starts{};

// The timer of the wait for the modules' 43s: one thread per wait that posts
// code 45 to CADM when the wait runs out, unless cancelled first.
class ExitTimer {
public:
    // Replaces a wait that is still running. The old thread must be joined first: assigning to a
    // joinable std::thread terminates the process, and clearing cancelled_ too early could hide
    // the cancellation from it.
    void start(uint32_t client_id, uint32_t generation, uint32_t wait_ms) {
        stop();
        const std::lock_guard lock(mu_);
        cancelled_ = false;
        thread_ = std::thread([this, client_id, generation, wait_ms] {
            std::unique_lock wait_lock(mu_);
            // The predicate is tested before sleeping, so a cancellation that comes before the
            // wait begins is not lost. True means cancelled, false means that the time ran out.
            if (cv_.wait_for(wait_lock, std::chrono::milliseconds(wait_ms),
                             [this] { return cancelled_; })) {
                return;
            }
            // Released before posting so that stop() can take the mutex meanwhile; stop() then
            // waits in join until the post is done.
            wait_lock.unlock();
            PostExpired(client_id, generation);
        });
    }

    // Moves the thread out under the lock but joins it outside, because the waiting thread needs
    // mu_ to wake up and a join under the lock would deadlock. A repeated call finds no joinable
    // thread and does nothing. An expiry posted just before the stop can still arrive;
    // OnExitExpired sorts it out by generation.
    void stop() {
        std::thread finished;
        {
            const std::lock_guard lock(mu_);
            cancelled_ = true;
            finished = std::move(thread_);
        }
        cv_.notify_all();
        if (finished.joinable()) {
            finished.join();
        }
    }

private:
    // The generation follows the header directly, so cadm_bizctl_proc finds it at BIZCTL_HEAD: 24
    // header bytes, then 4 payload bytes.
    static void PostExpired(uint32_t client_id, uint32_t generation) {
        struct {
            bizctl_msg head;
            uint32_t generation;
        } message{{SCHED_MSG_BIZCTL, SCHED_MOD_CADM, client_id, SCHED_MOD_CADM, BIZCTL_EXIT_EXPIRED,
                   sizeof(uint32_t)},
                  generation};
        (void)tskm_task_asyncsend(TSKM_TYPE_CADM, &message, sizeof message);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_, as is thread_.
    bool cancelled_ = false;
    std::thread thread_;
};

ExitTimer g_timer;
// Generation of the current wait; CADM thread only.
uint32_t g_wait_generation = 0;

// Client ids start at 1, so id 1 uses slot 0; the modulo keeps the index inside the array.
std::atomic<uint32_t> &ExitStarts(const wsdk_client &client) {
    return g_exit_starts[(client.id - 1) % WSDK_CLIENT_NUM];
}

// Common end of both logout routes. The hook is called last, so it finds the client already in
// Init with normal status and an empty exit_set.
void EndExit(wsdk_client *client) {
    g_timer.stop();
    if (sched_stable_curstate(client) != SCHED_STATE_INIT) {
        fsm_movestate(client->stable, SCHED_STATE_INIT);
    }
    client->status = WSDK_CLIENT_NORMAL;
    client->exit_set = 0;
    const bizctl_exit_end_fn exit_end = g_exit_end.load(std::memory_order_acquire);
    if (exit_end != nullptr) {
        exit_end(client, BIZCTL_EXIT_END);
    }
}

// 42 to the module that started the exit.
void ExitGoOn(wsdk_client *client) {
    // On the expiry route the timer thread has already posted, so this only joins it.
    g_timer.stop();
    const int32_t ret =
        cadm_bizctl_send(client, SCHED_MOD_CADM, client->exit_source, BIZCTL_EXIT_OK);
    DDM_LOG(kCadm, kInfo,
            "[%lu][cadm bizctl process][the notice has been send to src biz %d EXIT OK ret %d]",
            client->exit_source, ret);
}

void OnExitStart(wsdk_client *client, uint32_t source) {
    // Counted even if no module can be notified, since the exit then still goes on with 42 and
    // OnLogoutSettle must leave it alone.
    ExitStarts(*client).fetch_add(1, std::memory_order_acq_rel);
    client->exit_set = 0;
    for (const uint32_t module : kExitModules) {
        DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][the biz start to exit biztype %d]",
                module);
        // Only a module whose message was posted enters exit_set. Sending fails for a context that
        // is none or ended, and such a module has nothing left to end.
        if (cadm_bizctl_send(client, SCHED_MOD_CADM, module, BIZCTL_EXIT_NOTICE) == 0) {
            client->exit_set |= sched_module_bit(module);
            DDM_LOG(kCadm, kInfo,
                    "[%lu][cadm bizctl process][the biztype %d exit msg is sending. notice_biz "
                    "%x]",
                    module, client->exit_set);
        }
    }
    // Set before either way out, because ExitGoOn uses it as the target of the 42.
    client->exit_source = source;
    if (client->exit_set != 0) {
        client->status = WSDK_CLIENT_EXITING;
        DDM_LOG(kCadm, kInfo,
                "[%lu][cadm bizctl process][the notice has been send to src biz %d--EXIT WAIT]",
                source);
        // The increment comes first, so the timer carries the new generation and an older expiry
        // still in the queue no longer matches.
        g_timer.start(client->id, ++g_wait_generation,
                      g_exit_wait_ms.load(std::memory_order_acquire));
        return;
    }
    // No module was reached, so there is nothing to wait for and the status never becomes EXITING
    // here.
    ExitGoOn(client);
}

// Looks at the contexts of all notified modules, not just the sender's. With two bits in exit_set,
// the first 43 finds one module still running and changes nothing; the one that finds both ended
// sends the 42. The bits are not cleared on the way, so a repeated 43 from one module cannot count
// for the other.
void OnStatusUpdate(wsdk_client *client, uint32_t source) {
    DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][status update src biztype:%d status:%d]",
            source, ctx_get_status(client, source));
    if (client->status != WSDK_CLIENT_EXITING) {
        return;
    }
    bool all_ended = true;
    for (const uint32_t module : kExitModules) {
        if ((client->exit_set & sched_module_bit(module)) == 0) {
            continue;
        }
        if (ctx_get_status(client, module) == CLIENT_CTX_ENDED) {
            DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][the biz module %d has get notice]",
                    module);
        } else {
            DDM_LOG(kCadm, kInfo, "[%lu]the biz module %d has not get notice", module);
            all_ended = false;
        }
    }
    if (all_ended) {
        ExitGoOn(client);
        DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][all biz module exit successful]");
    }
}

// Drops an expiry that lost the race. If wait 1 posts its expiry just as wait 2 starts, the
// message carries 1 while the current generation is 2.
void OnExitExpired(wsdk_client *client, uint32_t generation) {
    if (client->status != WSDK_CLIENT_EXITING || generation != g_wait_generation) {
        return;
    }
    DDM_LOG(kCadm, kWarn, "[%lu][cadm bizctl process][exit wait timed out, modules not ended:%x]",
            client->exit_set);
    ExitGoOn(client);
}

void OnLogoutSettle(wsdk_client *client, uint32_t starts_before) {
    // If the count was 3 before the request and a 40 has been handled since, it is now 4 and the
    // exit ends by itself. If it is still 3, this call ends the logout. Testing for inequality
    // also holds when the counter wraps.
    if (ExitStarts(*client).load(std::memory_order_acquire) != starts_before) {
        return;  // an exit protocol runs for this logout and ends with its 44
    }
    DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][logout without exit, state:%d]",
            sched_stable_curstate(client));
    EndExit(client);
}

}  // namespace

bizctl_msg *bizctl_new(uint32_t source, uint32_t code, const void *payload, uint32_t length) {
    // A length above 1024 is refused too, before it is added to the header size.
    if (source >= WSDK_MODULE_NUM || length > kMaxPayload || (length != 0 && payload == nullptr)) {
        return nullptr;
    }
    auto *message = static_cast<bizctl_msg *>(VOS_Malloc(kBizctlMid, BIZCTL_HEAD + length));
    if (message == nullptr) {
        return nullptr;
    }
    // Kind, target and client id stay zero until sched_bizctl_send fills them in.
    std::memset(message, 0, BIZCTL_HEAD + length);
    message->source = source;
    message->code = code;
    message->length = length;
    if (length != 0) {
        std::memcpy(reinterpret_cast<unsigned char *>(message) + BIZCTL_HEAD, payload, length);
    }
    return message;
}

void bizctl_free(bizctl_msg *message) {
    if (message != nullptr) {
        (void)VOS_Free(message);
    }
}

// The message stays with the caller, who frees it whether or not the post succeeds.
int32_t sched_bizctl_send(wsdk_client *client, uint32_t target, bizctl_msg *message) {
    if (client == nullptr || message == nullptr || target >= WSDK_MODULE_NUM) {
        return -1;
    }
    // The row maps the module to the task whose queue receives the message.
    const mreg_mod *row = sched_module_lookup(target);
    if (row == nullptr) {
        return -1;
    }
    const uint32_t status = ctx_get_status(client, target);
    if (status == CLIENT_CTX_NONE || status == CLIENT_CTX_ENDED) {
        return -1;
    }
    message->kind = SCHED_MSG_BIZCTL;
    message->target = target;
    message->client_id = client->id;
    return tskm_task_asyncsend(row->task_type, message,
                               static_cast<uint32_t>(BIZCTL_HEAD + message->length));
}

int32_t cadm_bizctl_send(wsdk_client *client, uint32_t source, uint32_t target, uint32_t code) {
    bizctl_msg *message = bizctl_new(source, code, nullptr, 0);
    if (message == nullptr) {
        return -1;
    }
    const int32_t result = sched_bizctl_send(client, target, message);
    bizctl_free(message);
    return result;
}

// Codes without a case, and messages dropped by the checks below, still give 0; the result does
// not tell whether something was done.
int32_t cadm_bizctl_proc(void *message) {
    if (message == nullptr) {
        return -1;
    }
    bizctl_msg head;
    std::memcpy(&head, message, sizeof head);
    wsdk_client *client = env_client_lookup(head.client_id);
    if (client == nullptr) {
        return -1;
    }
    DDM_LOG(kCadm, kDebug, "[%lu][cadm bizctl process][entery bizctl proc srcbiz %d and bizctl %d]",
            head.source, head.code);
    // The payload word of the messages CADM sends itself; their length is
    // checked so that a short message is never read past its end.
    uint32_t word = 0;
    // Needs exactly four payload bytes; with another length word stays 0 and the codes that need
    // it are ignored.
    const bool has_word = head.length == sizeof word;
    if (has_word) {
        std::memcpy(&word, static_cast<const unsigned char *>(message) + BIZCTL_HEAD, sizeof word);
    }
    switch (head.code) {
        case BIZCTL_EXIT_START:
            // The exit answers its source with 42: a source without a module row
            // could never complete it.
            if (sched_module_lookup(head.source) != nullptr) {
                OnExitStart(client, head.source);
            }
            break;
        case BIZCTL_STATUS_UPDATE:
            OnStatusUpdate(client, head.source);
            break;
        case BIZCTL_EXIT_END:
            DDM_LOG(kCadm, kInfo, "[%lu][cadm bizctl process][exit end src biztype:%d]",
                    head.source);
            EndExit(client);
            break;
        case BIZCTL_EXIT_EXPIRED:
            // Only CADM's own timer messages count, so another module cannot cut a wait short with
            // this code.
            if (head.source == SCHED_MOD_CADM && has_word) {
                OnExitExpired(client, word);
            }
            break;
        case BIZCTL_LOGOUT_SETTLE:
            if (head.source == SCHED_MOD_CADM && has_word) {
                OnLogoutSettle(client, word);
            }
            break;
        default:
            break;
    }
    return 0;
}

void bizctl_install(bizctl_exit_end_fn exit_end) {
    // Stored before the handler is published, so an exit that reaches the handler finds the hook
    // in place.
    g_exit_end.store(exit_end, std::memory_order_release);
    cadm_bizctl_proc_set(&cadm_bizctl_proc);
    cadm_bizctl_send_set(&cadm_bizctl_send);
}

void bizctl_exit_wait_set(uint32_t ms) {
    // Read when a wait starts; one already running keeps its old bound.
    g_exit_wait_ms.store(ms == 0 ? BIZCTL_EXIT_WAIT_MS : ms, std::memory_order_release);
}

int32_t bizctl_logout(wsdk_client *client) {
    if (client == nullptr || client->id == 0 || client->id > WSDK_CLIENT_NUM) {
        return -1;
    }
    // Must be read before the request: CADM may handle the 40 while wsdk_client_logout is still
    // running, and a later read would include that start, so the settle would end an exit still in
    // progress.
    const uint32_t starts_before = ExitStarts(*client).load(std::memory_order_acquire);
    const uint32_t client_id = client->id;
    const int32_t result = wsdk_client_logout(client);
    // Posted whatever the request returned, so that a refused logout is settled as well.
    struct {
        bizctl_msg head;
        uint32_t starts;
    } settle{{SCHED_MSG_BIZCTL, SCHED_MOD_CADM, client_id, SCHED_MOD_CADM, BIZCTL_LOGOUT_SETTLE,
              sizeof(uint32_t)},
             starts_before};
    (void)tskm_task_asyncsend(TSKM_TYPE_CADM, &settle, sizeof settle);
    return result;
}

void bizctl_shutdown() {
    // Destroying g_timer with a joinable thread would terminate the process, so a wait must be
    // stopped before static objects are destroyed.
    g_timer.stop();
}
