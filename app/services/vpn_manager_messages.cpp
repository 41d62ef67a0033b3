// The manager's provider messages: the password change with its result
// wait, single messages to the running tunnel, and the log collection.
//
// A collection runs whole on one serial queue: the lookup, a log-only start
// when no tunnel runs, then "clickButton" and "getLogData" one at a time
// until a reply without data, then the files and archives. Every wait in it
// is bounded, and a wait on the tunnel also ends as soon as the tunnel or
// the service goes away; every end stops a tunnel it started for the logs
// and clears the busy flag before the completion runs. The app's own logs
// are packed whatever became of the extension's, and the result says which
// part is missing and why.
#include <condition_variable>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services/framework_wait.h"
#include "app/services/log_archive.h"
#include "app/services/log_data_reply.h"
#include "app/services/result_wait.h"
#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/write_log.h"

namespace pelk::app {
namespace {

using ext::console;
using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ext::kLogLevelWarn;
using ios::NEVPNStatus;
using Reply = std::optional<ios::Data>;

// The extension's log folder holds the live log, its backups and the crash
// reports; a fetch that goes on past these limits is no fetch of that
// folder, and is ended so that it cannot grow the app without bound.
constexpr size_t kMaxLogReplies = 4096;
constexpr size_t kMaxLogCollectionBytes = 256 * 1024 * 1024;

void wipe(std::string &s) {
    ext::WipeBytes(s.data(), s.size());
    s.clear();
}

// A provider message as the extension reads it: pretty-printed JSON.
ios::Data messageBody(const nlohmann::json &message) {
    std::string text = message.dump(2);
    ios::Data body(text.begin(), text.end());
    wipe(text);
    return body;
}

ios::Data actionBody(std::string_view action) {
    return messageBody(nlohmann::json{{"action", action}});
}

// The password change's body; the texts inside the JSON value are wiped
// once the body is made. The caller wipes the body.
ios::Data passwordBody(const std::string &oldPassword, const std::string &newPassword) {
    nlohmann::json message{{"action", kActionModifyPassword},
                           {"oldPassword", oldPassword},
                           {"newPassword", newPassword}};
    ios::Data body = messageBody(message);
    wipe(message["oldPassword"].get_ref<std::string &>());
    wipe(message["newPassword"].get_ref<std::string &>());
    return body;
}

bool isRunning(NEVPNStatus s) {
    return s == NEVPNStatus::kConnecting || s == NEVPNStatus::kConnected ||
           s == NEVPNStatus::kReasserting;
}

// How a wait on the collection's tunnel ended.
enum class WatchEnd {
    kDone,      // what was waited for came
    kGone,      // the service's connection closed (the status is invalid)
    kStopped,   // the tunnel left the running states
    kTimedOut,  // the bound passed
};

// Follows one configuration's status while the collection waits on it, so
// that a wait ends as soon as the tunnel or the service goes away: a reply
// that can no longer come is not waited for until the bound.
class TunnelWatch {
public:
    explicit TunnelWatch(TunnelManagerPtr m) : m_(std::move(m)), state_(std::make_shared<State>()) {
        const std::weak_ptr<TunnelManager> weak = m_;
        token_ = ios::NotificationCenter::default_center().add_observer(
            ios::NEVPNStatusDidChangeNotification,
            [state = state_, weak](const ios::Notification &n) {
                const TunnelManagerPtr conn = weak.lock();
                if (conn && conn->isSenderOf(n)) {
                    std::lock_guard<std::mutex> lock(state->mu);
                    // The change itself says the tunnel ran: the status read
                    // later may already be past it.
                    state->sawRunning =
                        state->sawRunning || isRunning(ios::status_of_notification(n));
                    ++state->changes;
                    state->cv.notify_all();
                }
            });
    }
    ~TunnelWatch() { ios::NotificationCenter::default_center().remove_observer(token_); }
    TunnelWatch(const TunnelWatch &) = delete;
    TunnelWatch &operator=(const TunnelWatch &) = delete;

    // Waits until the tunnel reports connected. A status that is not yet
    // running right after the start is the start still on its way; once it
    // was running (read here or announced by a change, which a tunnel that
    // ends at once leaves behind it), leaving it ends the wait. Made before
    // the start, the watch sees every change the start causes.
    WatchEnd waitConnected(std::chrono::milliseconds bound) {
        return waitFor(bound, [&](NEVPNStatus s) {
            if (s == NEVPNStatus::kConnected) {
                return WatchEnd::kDone;
            }
            if (s == NEVPNStatus::kInvalid) {
                return WatchEnd::kGone;
            }
            if (isRunning(s)) {
                state_->sawRunning = true;
            } else if (state_->sawRunning) {
                return WatchEnd::kStopped;
            }
            return WatchEnd::kTimedOut;  // not yet: wait on
        });
    }

    // Sends one request; its reply in *reply (nothing inside: no data).
    WatchEnd request(std::string_view action, std::chrono::milliseconds bound, Reply *reply) {
        auto slot = std::make_shared<std::optional<Reply>>();
        ios::NEError error;
        const bool sent =
            m_->sendProviderMessage(actionBody(action), &error, [state = state_, slot](Reply got) {
                std::lock_guard<std::mutex> lock(state->mu);
                if (!*slot) {
                    slot->emplace(std::move(got));
                    ++state->changes;
                    state->cv.notify_all();
                }
            });
        if (!sent) {
            PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage failed");
            if (error.service_unreachable()) {
                return WatchEnd::kGone;
            }
            // Refused by a tunnel that still runs: it answers nothing.
            return isRunning(m_->connectionStatus()) ? WatchEnd::kTimedOut : WatchEnd::kStopped;
        }
        const WatchEnd end = waitFor(bound, [&](NEVPNStatus s) {
            // Under the lock: a reply counts even when the tunnel ended
            // right after it.
            if (*slot) {
                return WatchEnd::kDone;
            }
            if (s == NEVPNStatus::kInvalid) {
                return WatchEnd::kGone;
            }
            return isRunning(s) ? WatchEnd::kTimedOut : WatchEnd::kStopped;
        });
        if (end == WatchEnd::kDone) {
            std::lock_guard<std::mutex> lock(state_->mu);
            *reply = std::move(**slot);
        }
        return end;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        uint64_t changes = 0;  // status changes and replies seen
        bool sawRunning = false;
    };

    // Runs check (under the state's lock) with the tunnel's status at the
    // start and after each status change or reply, until it answers other
    // than kTimedOut or bound passed.
    template <typename Check>
    WatchEnd waitFor(std::chrono::milliseconds bound, Check check) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        ios::BlockingScope blocking;
        std::unique_lock<std::mutex> lock(state_->mu);
        for (;;) {
            const uint64_t seen = state_->changes;
            // The status is read outside the lock: the framework's own lock
            // is never taken under ours.
            lock.unlock();
            const NEVPNStatus status = m_->connectionStatus();
            lock.lock();
            const WatchEnd end = check(status);
            if (end != WatchEnd::kTimedOut) {
                return end;
            }
            if (!state_->cv.wait_until(lock, deadline, [&] { return state_->changes != seen; })) {
                return WatchEnd::kTimedOut;
            }
        }
    }

    TunnelManagerPtr m_;
    std::shared_ptr<State> state_;
    ios::ObserverToken token_ = 0;
};

}  // namespace

void VPNManager::setLogCollectionBound(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mu_);
    log_bound_ = bound;
}

void VPNManager::setPasswordResultBound(std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(mu_);
    password_bound_ = bound;
}

std::chrono::milliseconds VPNManager::logBound() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_bound_;
}

void VPNManager::modifyPasswordWithOldPassword(std::string oldPassword, std::string newPassword,
                                               std::function<void(int)> completion) {
    ios::dispatch_async(
        ios::global_queue(),
        [self = shared_from_this(), oldPassword = std::move(oldPassword),
         newPassword = std::move(newPassword), completion = std::move(completion)]() mutable {
            int result = kModifyPasswordFailed;
            std::optional<ios::NEError> cause;
            const TunnelManagerPtr m = self->findRunningConfiguration(&cause);
            if (m == nullptr) {
                PELK_WRITE_LOG(kLogLevelErr, "send message failed");
                result = cause && cause->service_unreachable() ? kModifyPasswordNoService
                                                               : kModifyPasswordNoTunnel;
            } else {
                // Armed before the request goes out, so that a result the
                // extension writes at once is not missed.
                const AppEXResultWait wait = AppEXResultWait::Arm();
                ios::Data body = passwordBody(oldPassword, newPassword);
                ios::NEError error;
                // Without the mark no result could be told from an older
                // one: the change is not asked for, and fails.
                const bool sent = wait.ok() && m->sendProviderMessage(body, &error, nullptr);
                ext::WipeBytes(body.data(), body.size());
                if (!sent) {
                    PELK_WRITE_LOG(kLogLevelErr, "send message failed");
                    if (error.service_unreachable()) {
                        result = kModifyPasswordNoService;
                    }
                } else {
                    std::chrono::milliseconds bound = ResultWaitBound(kResultModifyPassword);
                    {
                        std::lock_guard<std::mutex> lock(self->mu_);
                        bound = self->password_bound_.value_or(bound);
                    }
                    result = static_cast<int>(wait.Wait(kResultModifyPassword, bound).result());
                }
            }
            wipe(oldPassword);
            wipe(newPassword);
            if (completion) {
                completion(result);
            }
        });
}

void VPNManager::sendMessage(const std::string &action,
                             std::function<void(std::optional<ios::Data>)> completion) {
    if (action == kActionClickButton) {
        collectLogArchive([completion = std::move(completion)](LogCollection collected) {
            if (completion) {
                completion(std::move(collected.archive));
            }
        });
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage action : %s", action.c_str());
    ios::dispatch_async(ios::global_queue(), [self = shared_from_this(), action,
                                              completion = std::move(completion)] {
        Reply reply;
        const TunnelManagerPtr m = self->findRunningConfiguration();
        FrameworkWait<Reply> wait;
        ios::NEError error;
        if (m == nullptr || !m->sendProviderMessage(actionBody(action), &error, wait.handler())) {
            PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage failed");
        } else if (std::optional<Reply> got = wait.wait(self->logBound())) {
            reply = std::move(*got);
        }
        if (completion) {
            completion(std::move(reply));
        }
    });
}

void VPNManager::collectLogArchive(std::function<void(LogCollection)> completion) {
    PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage action : %s", kActionClickButton.data());
    std::shared_ptr<ios::SerialQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (getting_logs_.load()) {
            // A second request (a tap on a fault-report screen opened again)
            // gets the same archive as the first instead of nothing.
            PELK_WRITE_LOG(kLogLevelNotice, "a log collection is under way : the request joins it");
            log_waiters_.push_back(std::move(completion));
            return;
        }
        getting_logs_.store(true);
        log_waiters_.push_back(std::move(completion));
        if (!log_queue_) {
            log_queue_ = ios::SerialQueue::create("vpnManager.logCollection");
        }
        queue = log_queue_;
    }
    console("sendMessage start");
    ios::dispatch_async(*queue, [self = shared_from_this()] {
        LogCollection result = self->collectLogs();
        std::vector<std::function<void(LogCollection)>> waiters;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            waiters.swap(self->log_waiters_);
            self->getting_logs_.store(false);
        }
        for (std::function<void(LogCollection)> &waiter : waiters) {
            if (waiter) {
                waiter(result);
            }
        }
    });
}

bool VPNManager::sendLogLevel(const TunnelManagerPtr &m, long level) {
    ios::NEError error;
    return m != nullptr &&
           m->sendProviderMessage(
               messageBody(nlohmann::json{{"action", kActionLogLevel}, {"content", level}}), &error,
               nullptr);
}

ExtensionLogsMissing VPNManager::whyTunnelEnded() {
    // A tunnel also ends when the service stops (it stops its tunnels
    // first): the service still answering tells the extension's own end.
    std::string error;
    std::optional<ios::NEError> cause;
    if (!loadAll(&error, &cause) && cause && cause->service_unreachable()) {
        return ExtensionLogsMissing::kServiceStopped;
    }
    return ExtensionLogsMissing::kExtensionStopped;
}

namespace {

// Why the extension's logs are missing when the service could not be
// reached for error.
ExtensionLogsMissing unreachableFor(const ios::NEError &error) {
    return error.folder_forbidden()  ? ExtensionLogsMissing::kServiceFolderForbidden
           : error.service_refused() ? ExtensionLogsMissing::kServiceRefused
                                     : ExtensionLogsMissing::kServiceNotRunning;
}

}  // namespace

TunnelManagerPtr VPNManager::startForLogs(ExtensionLogsMissing *why,
                                          std::optional<ios::NEError> *serviceError,
                                          bool *startedForLog) {
    *why = ExtensionLogsMissing::kNotStarted;
    *startedForLog = false;
    PELK_WRITE_LOG(kLogLevelNotice, "sendMessage start load preferences");
    std::string error;
    std::optional<ios::NEError> cause;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error, &cause);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        if (cause && cause->service_unreachable()) {
            *why = unreachableFor(*cause);
            *serviceError = cause;
        }
        return nullptr;
    }
    TunnelManagerPtr started;
    std::unique_ptr<TunnelWatch> startedWatch;
    bool refused = false;
    for (const TunnelManagerPtr &m : *list) {
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage localizedDescription : %s",
                       m->localizedDescription().c_str());
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage isEnabled : %d", m->isEnabled() ? 1 : 0);
        if (!m->isEnabled()) {
            continue;
        }
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage start tunnel");
        ios::NEError start_error;
        auto watch = std::make_unique<TunnelWatch>(m);
        bool ok = false;
        {
            // No stop of this app goes out between the note and the start:
            // the service would take it for a release before the start.
            std::lock_guard<std::mutex> starting(log_only_start_mu_);
            std::lock_guard<std::mutex> sending(log_only_send_mu_);
            noteLogOnlyStart(m);
            ok = m->startVPNTunnel(ios::Dictionary{{"action", ios::Value("getLog")}}, &start_error);
            if (!ok) {
                forgetLogOnlyTunnel();
            }
        }
        PELK_WRITE_LOG(kLogLevelNotice, "startVPNTunnelWithOptions result : %d", ok ? 1 : 0);
        if (!ok) {
            PELK_WRITE_LOG(kLogLevelErr, "startVPNTunnelWithOptions error : %s",
                           ios::describe(start_error).c_str());
            if (start_error.service_unreachable()) {
                *why = unreachableFor(start_error);
                *serviceError = start_error;
            } else {
                refused = true;
            }
            continue;
        }
        started = m;
        startedWatch = std::move(watch);
    }
    if (started == nullptr) {
        // The service refuses a log-only start beside another tunnel, which
        // it would otherwise end: one came up since the lookup, and its
        // extension gives the logs (it is left running).
        TunnelManagerPtr running = refused ? findRunningConfiguration() : nullptr;
        if (running != nullptr) {
            PELK_WRITE_LOG(kLogLevelNotice, "a tunnel came up meanwhile : the logs come from it");
            *why = ExtensionLogsMissing::kNo;
        }
        return running;
    }
    const WatchEnd end = startedWatch->waitConnected(logBound());
    if (end != WatchEnd::kDone) {
        PELK_WRITE_LOG(kLogLevelErr, "the tunnel started for the logs did not come up");
        (void)releaseLogOnly(started);
        *why = end == WatchEnd::kGone      ? ExtensionLogsMissing::kServiceStopped
               : end == WatchEnd::kStopped ? whyTunnelEnded()
                                           : ExtensionLogsMissing::kNotStarted;
        return nullptr;
    }
    *why = ExtensionLogsMissing::kNo;
    *startedForLog = true;
    return started;
}

ExtensionLogsMissing VPNManager::fetchExtensionLogs(std::vector<ios::Data> *replies,
                                                    std::optional<ios::NEError> *serviceError) {
    std::optional<ios::NEError> cause;
    TunnelManagerPtr target = findRunningConfiguration(&cause);
    bool startedForLog = false;
    ExtensionLogsMissing missing = ExtensionLogsMissing::kNo;
    if (cause && cause->service_unreachable()) {
        missing = unreachableFor(*cause);
        *serviceError = cause;
    } else if (target == nullptr) {
        target = startForLogs(&missing, serviceError, &startedForLog);
    }
    if (target == nullptr) {
        console("sendMessage start getLogTunnel failed");
        return missing;
    }
    // Asks for the files one at a time until a reply without data.
    TunnelWatch watch(target);
    const std::chrono::milliseconds bound = logBound();
    std::string_view action = kActionClickButton;
    size_t total = 0;
    for (;;) {
        if (replies->size() >= kMaxLogReplies || total >= kMaxLogCollectionBytes) {
            PELK_WRITE_LOG(kLogLevelWarn, "log fetch ended after %zu replies, %zu bytes",
                           replies->size(), total);
            break;
        }
        Reply reply;
        const WatchEnd end = watch.request(action, bound, &reply);
        if (end == WatchEnd::kTimedOut) {
            PELK_WRITE_LOG(kLogLevelErr, "no log reply within %lld ms",
                           static_cast<long long>(bound.count()));
            missing = ExtensionLogsMissing::kNoAnswer;
            break;
        }
        if (end != WatchEnd::kDone) {
            PELK_WRITE_LOG(kLogLevelErr, "the log fetch broke off after %zu replies : the %s",
                           replies->size(),
                           end == WatchEnd::kGone ? "VPN service went away" : "tunnel ended");
            missing =
                end == WatchEnd::kGone ? ExtensionLogsMissing::kServiceStopped : whyTunnelEnded();
            break;
        }
        if (!reply) {
            break;  // no file left
        }
        PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendProviderMessageCallBack responseData : %zu",
                       reply->size());
        total += reply->size();
        replies->push_back(std::move(*reply));
        action = kActionGetLogData;
    }
    // Lets go of the tunnel started for the logs, unless the person's own
    // start has let go of it already.
    if (startedForLog) {
        (void)releaseLogOnly(target);
    }
    return missing;
}

LogCollection VPNManager::collectLogs() {
    LogCollection collected;
    std::vector<ios::Data> replies;
    // A fetch that broke off leaves the files it got out: the report does
    // not claim the extension's logs when only some of them came.
    collected.extensionMissing = fetchExtensionLogs(&replies, &collected.serviceError);
    std::optional<std::string> vpnArchive;
    if (collected.extensionMissing == ExtensionLogsMissing::kNo) {
        if (writeLogToFile(replies)) {
            vpnArchive = compressLogToZip();
        }
        if (!vpnArchive) {
            collected.extensionMissing = ExtensionLogsMissing::kNotSaved;
        }
    }
    // The app's own logs need no service: they go in whatever the
    // extension's part came to.
    const std::optional<std::string> uiArchive = compressUILogToZip();
    collected.archive = assembleUILog(uiArchive, vpnArchive);
    collected.appLogs = collected.archive.has_value() && uiArchive.has_value();
    collected.extensionLogs = collected.archive.has_value() && vpnArchive.has_value();
    if (!collected.extensionLogs && collected.extensionMissing == ExtensionLogsMissing::kNo) {
        collected.extensionMissing = ExtensionLogsMissing::kNotSaved;
    }
    return collected;
}

}  // namespace pelk::app
