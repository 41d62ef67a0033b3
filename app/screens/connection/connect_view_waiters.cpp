// The main screen's result waiters: the wait for the results of a
// connection that enters "connecting" (first connect, link selection,
// login, tunnel start) and the reconnection after row 12's button. Both run
// on the global queue, block their thread while they wait, and reach the
// screen only by posting to the main queue with a weak reference; what
// their results lead to is in connect_view_status.cpp (showRow).
#include <utility>

#include "app/screens/connection/connect_view_controller.h"
#include "app/screens/connection/connect_view_internal.h"
#include "app/screens/connection/connection_results.h"
#include "app/services/result_wait.h"
#include "app/services/string_custom.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/thread_pool.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;

// How often a waiter that reads the item notices that it should end.
constexpr std::chrono::milliseconds kReadPause{200};

// Counts a waiter from its start until its worker ends.
struct RunningWaiter {
    // Constructing the guard adds nothing to the count. The code that queues the worker has
    // already added one, so a worker still waiting in the queue is counted too.
    RunningWaiter() = default;
    // A copy would take one off the count a second time for the same waiter.
    RunningWaiter(const RunningWaiter &) = delete;
    RunningWaiter &operator=(const RunningWaiter &) = delete;
    ~RunningWaiter() { g_runningWaiters.fetch_sub(1); }
};

// A bound set for the whole screen wins; without one, the default of the result type applies.
std::chrono::milliseconds boundOf(const std::optional<std::chrono::milliseconds> &bound,
                                  std::string_view type) {
    return bound.value_or(ResultWaitBound(type));
}

// The bound of the type comes first, then the common one, then the type's default. With a common
// bound of 500 ms and an entry of 50 ms for one type, that type waits 50 ms and the others 500 ms.
std::chrono::milliseconds boundOf(const std::optional<std::chrono::milliseconds> &bound,
                                  const ConnectViewController::ResultWaitBounds &byType,
                                  std::string_view type) {
    const auto it = byType.find(type);
    return it != byType.end() ? it->second : boundOf(bound, type);
}

}  // namespace

// Everything the worker needs, gathered before it is queued, so that it never reads the screen's
// members from its own thread. The screen is held weakly, so a long wait doesn't keep it alive;
// the shared state is held strongly, so the cancelled flag outlives the screen.
struct ConnectViewController::WaitJob {
    std::weak_ptr<ConnectViewController> screen;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<TunnelControl> control;
    // Only a starting value: startConnectResultWaiter puts the caller's mark here before the job
    // is queued.
    AppEXResultWait armed = AppEXResultWait::ArmAt(0);
    ConnectionConfiguration config;
    std::optional<std::chrono::milliseconds> bound;
    ResultWaitBounds boundByType;
};

// --- The result waiter ---

void ConnectViewController::startConnectResultWaiter(const AppEXResultWait &mark) {
    WaitJob job;
    job.screen = weak_as<ConnectViewController>();
    job.shared = shared_;
    job.control = control();
    job.armed = mark;
    // The configuration is copied now, so a profile chosen during the wait doesn't change whose
    // credentials are checked or whose stored entry is rewritten.
    job.config =
        currentConfig_ ? *currentConfig_ : selectedProfile().value_or(ConnectionConfiguration());
    job.bound = waitBound_;
    job.boundByType = waitBoundByType_;
    // Added before the dispatch and taken off by the worker's RunningWaiter, so each start needs
    // exactly one run of the block.
    g_runningWaiters.fetch_add(1);
    ios::dispatch_async(ios::global_queue(), [job = std::move(job)]() mutable {
        connectResultWaitBlock(std::move(job));
    });
}

// Walks the stages in order: first connect, link selection, login, tunnel. Each wait is armed at
// the version of the result before it, so a result that arrives between two waits is still found
// and an earlier one isn't taken again.
void ConnectViewController::connectResultWaitBlock(WaitJob job) {
    // Declared before the other locals so that every return below, early or late, takes this
    // waiter off the count.
    const RunningWaiter running;
    const std::weak_ptr<ConnectViewController> screen = job.screen;
    // The weak reference is locked only on the main queue, when the row is about to be shown.
    // messageKey travels as a bare pointer, so it must point to text that outlives the queued
    // block.
    auto post = [screen](ResultRow row, std::optional<ios::Dictionary> record = std::nullopt,
                         const char *messageKey = nullptr) {
        ios::dispatch_async(ios::main_queue(),
                            [screen, row, record = std::move(record), messageKey] {
                                if (auto self = screen.lock()) {
                                    self->showRow(row, record, messageKey);
                                } else {
                                    // No screen to answer: nothing holds the flags any more.
                                    const ResultAlertRow &r = resultAlertRow(row);
                                    if (r.clearFirstConnFailFlag) {
                                        g_firstConnFailAlert.store(false);
                                    }
                                    if (r.clearWaiterFlag) {
                                        g_connectionWaiter.store(false);
                                    }
                                }
                            });
    };
    // The wait is given the address of the cancelled flag, which stays valid because the job holds
    // the shared state until this function ends.
    auto wait = [&job](std::string_view type, const AppEXResultWait &from) {
        return from.Wait(type, boundOf(job.bound, job.boundByType, type), &job.shared->cancelled);
    };
    // Asked after each wait, before its outcome is used, because a cancelled wait may have brought
    // no result. No row is posted on that path, so the waiter flag is released here.
    auto cancelled = [&job] {
        if (!job.shared->cancelled.load()) {
            return false;
        }
        g_connectionWaiter.store(false);
        return true;
    };

    const AppEXResultOutcome first = wait(kResultFirstConnect, job.armed);
    if (cancelled()) {
        return;
    }
    // An empty value matches none of the rows compared below, and the flow goes on to the
    // credentials.
    const std::optional<ResultRow> firstRow = firstConnectRow(first.record);
    if (firstRow == ResultRow::kFirstConnectFailed) {
        PELK_WRITE_LOG(kLogLevelErr, "first connected failed");
        const ios::Dictionary *failure = ios::dictionary_for_key(first.record, "content");
        const std::string *refused =
            failure != nullptr ? ios::string_for_key(*failure, "CertRefused") : nullptr;
        if (refused != nullptr) {
            PELK_WRITE_LOG(kLogLevelErr, "gateway certificate refused: %s", refused->c_str());
        }
        bool shown = false;
        // Only the waiter that turns the flag from false to true posts the alert. If it was
        // already true, this one ends without posting a second.
        if (g_firstConnFailAlert.compare_exchange_strong(shown, true)) {
            post(ResultRow::kFirstConnectFailed, std::nullopt,
                 firstConnectFailureKey(first.record));
        }
        return;
    }
    const ios::Dictionary *content = ios::dictionary_for_key(first.record, "content");
    const std::string *authType =
        content != nullptr ? ios::string_for_key(*content, "CauthType") : nullptr;
    PELK_WRITE_LOG(kLogLevelDebug, "vpn authType = %s",
                   authType != nullptr ? authType->c_str() : "(null)");
    // This case ends with a log line and no row, so the waiter flag is cleared here directly.
    if (firstRow == ResultRow::kNoAuthType) {
        PELK_WRITE_LOG(kLogLevelErr, "first connection error");
        g_connectionWaiter.store(false);
        return;
    }
    if (firstRow == ResultRow::kOtherLoginMethod) {
        PELK_WRITE_LOG(kLogLevelNotice, "vpn other login type");
        post(ResultRow::kOtherLoginMethod);
        return;
    }

    // Both the user name and the password must be usable; with only one of them the user still has
    // to log in by hand.
    const bool saved = isValid(job.config.userName()) && isValid(job.config.password());
    if (!saved) {
        PELK_WRITE_LOG(kLogLevelNotice, "username and secret login");
        // Without stored credentials the waiter ends after link selection. Only kLinkSelectFailed
        // gives the failure row; any other result opens the login form.
        const AppEXResultOutcome link = wait(kResultLinkSel, AppEXResultWait::ArmAt(first.version));
        if (cancelled()) {
            return;
        }
        post(link.result() == kLinkSelectFailed ? ResultRow::kLinkSelFailedNoSaved
                                                : ResultRow::kOpenLogin);
        return;
    }
    const AppEXResultOutcome link = wait(kResultLinkSel, AppEXResultWait::ArmAt(first.version));
    if (cancelled()) {
        return;
    }
    // Only this code stops the flow; with any other result the waiter goes on to wait for the
    // login.
    if (link.result() == kLinkSelectFailed) {
        post(ResultRow::kLinkSelFailedSaved);
        return;
    }
    const AppEXResultOutcome auth = wait(kResultAuth, AppEXResultWait::ArmAt(link.version));
    if (cancelled()) {
        return;
    }
    const uint32_t code = auth.result();
    PELK_WRITE_LOG(kLogLevelDebug, "login result = 0x%x", code);
    if (code == ext::kLoginAccepted) {
        const AppEXResultOutcome cnem = wait(kResultCnem, AppEXResultWait::ArmAt(auth.version));
        if (cancelled()) {
            return;
        }
        // Anything but kTunnelUp counts as a failed start, and the message is chosen from the
        // tunnel's record.
        if (cnem.result() != kTunnelUp) {
            PELK_WRITE_LOG(kLogLevelErr, "network Extension failed");
            ext::console("cneResult = %u", cnem.result());
            post(ResultRow::kTunnelFailed, std::nullopt, tunnelStartFailureKey(cnem.record));
            return;
        }
        PELK_WRITE_LOG(kLogLevelNotice, "network Extension sucessed");
        // Cleared on this thread, so the flag doesn't depend on the main queue or on the screen
        // still being there.
        g_connectionWaiter.store(false);
        // The notice goes through the job's own control object, so it can be sent even when the
        // screen is gone.
        if (tunnelUpPostsNotice(cnem.record)) {
            job.control->sendLocalNotification(job.config.connectionName().value_or(""));
        }
        // The row gets the login's record, not the tunnel's.
        post(ResultRow::kTunnelUp, auth.record);
        return;
    }
    const ResultRow row = authFailureRow(code);
    // This row is posted without a message key, and the stored password is left as it is.
    if (row == ResultRow::kPasswordExpired) {
        PELK_WRITE_LOG(kLogLevelNotice, "users is limited");
        post(row);
        return;
    }
    PELK_WRITE_LOG(kLogLevelErr, "auth failed");
    // A login that got no answer, or whose connection failed, is told apart
    // from a refused password.
    const char *messageKey = auth.timed_out ? kLoginNoAnswerKey : authFailureMessageKey(code);
    // The stored entry is rewritten before the row is posted, so the change has been tried by the
    // time the alert appears.
    if (ext::LoginRefusesCredentials(code)) {
        // The gateway turned the stored password away: the next connect
        // asks for one (0x30004's alert also opens the login form at once).
        const VpnInfoStep step = VPNManager::shareInstance()->changeConfigurationInLocal(
            job.config.connectionName().value_or(""),
            [](ios::Dictionary &entry) { entry[kPassWordKey] = ios::Value(""); });
        // A failed save is only logged; the alert below is posted either way.
        if (step == VpnInfoStep::kSaveFailed) {
            PELK_WRITE_LOG(kLogLevelNotice, "save failed ");
        } else {
            PELK_WRITE_LOG(kLogLevelNotice, "clean pwd success");
        }
    }
    post(row, std::nullopt, messageKey);
}

// --- Reconnection ---

void ConnectViewController::reconnect() {
    // Taken before the start goes out, for this connection's waiters.
    const AppEXResultWait mark = AppEXResultWait::Arm();
    // Each call sends its own start request, even when a waiter was started earlier and the
    // function returns below.
    if (const std::optional<ConnectionConfiguration> p = selectedProfile()) {
        requestTunnelStart(*p, mark);
    }
    bool started = false;
    // The first call changes the flag from false to true and starts the waiter. Later calls find
    // it true and add none.
    if (!g_reconnectWaitOnce.compare_exchange_strong(started, true)) {
        return;
    }
    g_reconnectWaitersStarted.fetch_add(1);
    g_runningWaiters.fetch_add(1);
    const std::weak_ptr<ConnectViewController> weak = weak_as<ConnectViewController>();
    // The bound is worked out here because it comes from the screen's members; the worker gets the
    // finished number and a weak reference.
    ios::dispatch_async(ios::global_queue(),
                        [weak, shared = shared_, mark,
                         bound = boundOf(waitBound_, waitBoundByType_, kResultFirstConnect)] {
                            reconnectResultWaitBlock(weak, shared, mark, bound);
                        });
}

// Reads the stored items one by one instead of waiting for a type. It ends at a first connect
// failure, at a record whose source is "appex", at the deadline or on cancellation.
void ConnectViewController::reconnectResultWaitBlock(std::weak_ptr<ConnectViewController> screen,
                                                     std::shared_ptr<Shared> shared,
                                                     AppEXResultWait mark,
                                                     std::chrono::milliseconds bound) {
    const RunningWaiter running;
    ext::KeyChainManager &kc = ext::KeyChainManager::getInstance();
    // One deadline covers the whole loop, however many records arrive. The steady clock keeps it
    // unaffected by changes to the device's time.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    PELK_WRITE_LOG(kLogLevelNotice, "connetAction wait for appex result");
    // Without a usable mark, results of an earlier connection could pass for this one's, so the
    // waiter ends before it reads any.
    if (!mark.ok()) {
        PELK_WRITE_LOG(kLogLevelErr, "the results of the reconnection cannot be told apart");
        return;
    }
    uint64_t seen = mark.armed();
    for (;;) {
        // A read that gives no value is treated as an empty list, and the loop goes on to the
        // deadline check and the pause.
        for (const auto &[number, item] :
             kc.versionsAfter(ext::kTransBridgeForUIKey, seen)
                 .value_or(std::vector<std::pair<uint64_t, ios::Value>>{})) {
            // Moved on before the item is examined, so one that isn't a dictionary is skipped once
            // and not read again.
            seen = number;
            const ios::Dictionary *record = item.as_dictionary();
            if (record == nullptr) {
                continue;
            }
            const std::string *type = ios::string_for_key(*record, "type");
            const uint32_t result = recordResult(*record);
            PELK_WRITE_LOG(kLogLevelDebug, "connetAction wait for appex result == %s 0x%x",
                           type != nullptr ? type->c_str() : "(null)", result);
            PELK_WRITE_LOG(kLogLevelDebug, "firstConnection faild = 0x%x", result);
            // Tested before the source, so a failure that comes from "appex" still reaches the
            // screen. The type is only logged and plays no part in the choice.
            if (result == kFirstConnectFailed) {
                PELK_WRITE_LOG(kLogLevelErr, "first connected failed");
                // The message key is taken from the record on this thread, so the record itself
                // needn't be carried along. If the screen is gone, nothing is shown.
                ios::dispatch_async(ios::main_queue(),
                                    [screen, messageKey = firstConnectFailureKey(*record)] {
                                        if (auto self = screen.lock()) {
                                            self->showRow(ResultRow::kReconnectFirstFailed,
                                                          std::nullopt, messageKey);
                                        }
                                    });
                return;
            }
            const std::string *source = ios::string_for_key(*record, "source");
            // Any other result from this source ends the wait without a row; records from other
            // sources are passed over.
            if (source != nullptr && *source == "appex") {
                ext::console("result----TRANS_BRIDGE");
                PELK_WRITE_LOG(kLogLevelDebug, "result = 0x%x", result);
                return;
            }
        }
        // Checked after the read, so items already stored are examined even when the time is up.
        // The cast drops fractions, so less than one millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || shared->cancelled.load()) {
            PELK_WRITE_LOG(kLogLevelNotice, "no result of the reconnection came");
            return;
        }
        const ios::BlockingScope blocking;
        // The pause is cut into slices so that cancellation is noticed between them. With a bound
        // of 500 ms and nothing arriving, the waits are about 200, 200 and 100 ms. What the call
        // returns isn't used, since the next pass reads the items again.
        kc.waitForVersion(ext::kTransBridgeForUIKey, seen, std::min(left, kReadPause));
    }
}

}  // namespace pelk::app
