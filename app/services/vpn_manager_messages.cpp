// The manager's provider messages: the password change with its result
// wait, single messages to the running tunnel, and the log collection.
//
// A collection runs whole on one serial queue: the lookup, a log-only start
// when no tunnel runs, then "clickButton" and "getLogData" one at a time
// until a reply without data, then the files and archives. Every wait in it
// is bounded; every end stops a tunnel it started for the logs and clears
// the busy flag before the completion runs.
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

// Waits until m reports connected, or bound passed.
bool waitConnected(const TunnelManagerPtr &m, std::chrono::milliseconds bound) {
    struct Signal {
        std::mutex mu;
        std::condition_variable cv;
        uint64_t changes = 0;
    };
    auto signal = std::make_shared<Signal>();
    const std::weak_ptr<TunnelManager> weak = m;
    ios::NotificationCenter &center = ios::NotificationCenter::default_center();
    const ios::ObserverToken token = center.add_observer(
        ios::NEVPNStatusDidChangeNotification, [signal, weak](const ios::Notification &n) {
            const TunnelManagerPtr conn = weak.lock();
            if (conn && conn->isSenderOf(n)) {
                std::lock_guard<std::mutex> lock(signal->mu);
                ++signal->changes;
                signal->cv.notify_all();
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool connected = false;
    {
        ios::BlockingScope blocking;
        std::unique_lock<std::mutex> lock(signal->mu);
        for (;;) {
            const uint64_t seen = signal->changes;
            lock.unlock();
            connected = m->connectionStatus() == NEVPNStatus::kConnected;
            lock.lock();
            if (connected ||
                !signal->cv.wait_until(lock, deadline, [&] { return signal->changes != seen; })) {
                break;
            }
        }
    }
    center.remove_observer(token);
    return connected;
}

// Asks for the files one at a time; false when the fetch broke off (a
// request that could not be sent, or no reply in time).
bool fetchLogReplies(const TunnelManagerPtr &m, std::chrono::milliseconds bound,
                     std::vector<ios::Data> *replies) {
    std::string_view action = kActionClickButton;
    size_t total = 0;
    for (;;) {
        if (replies->size() >= kMaxLogReplies || total >= kMaxLogCollectionBytes) {
            PELK_WRITE_LOG(kLogLevelWarn, "log fetch ended after %zu replies, %zu bytes",
                           replies->size(), total);
            return true;
        }
        FrameworkWait<Reply> wait;
        ios::NEError error;
        if (!m->sendProviderMessage(actionBody(action), &error, wait.handler())) {
            PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage failed");
            return false;
        }
        std::optional<Reply> reply = wait.wait(bound);
        if (!reply) {
            PELK_WRITE_LOG(kLogLevelErr, "no log reply within %lld ms",
                           static_cast<long long>(bound.count()));
            return false;
        }
        if (!*reply) {
            return true;  // no file left
        }
        PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendProviderMessageCallBack responseData : %zu",
                       (*reply)->size());
        total += (*reply)->size();
        replies->push_back(std::move(**reply));
        action = kActionGetLogData;
    }
}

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
    PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendMessage action : %s", action.c_str());
    if (action == kActionClickButton) {
        bool idle = false;
        if (!getting_logs_.compare_exchange_strong(idle, true)) {
            PELK_WRITE_LOG(kLogLevelWarn, "a log collection is under way : request dropped");
            return;
        }
        console("sendMessage start");
        std::shared_ptr<ios::SerialQueue> queue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!log_queue_) {
                log_queue_ = ios::SerialQueue::create("vpnManager.logCollection");
            }
            queue = log_queue_;
        }
        ios::dispatch_async(*queue,
                            [self = shared_from_this(), completion = std::move(completion)] {
                                Reply result = self->collectLogs();
                                self->getting_logs_.store(false);
                                if (completion) {
                                    completion(std::move(result));
                                }
                            });
        return;
    }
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

bool VPNManager::sendLogLevel(const TunnelManagerPtr &m, long level) {
    ios::NEError error;
    return m != nullptr &&
           m->sendProviderMessage(
               messageBody(nlohmann::json{{"action", kActionLogLevel}, {"content", level}}), &error,
               nullptr);
}

TunnelManagerPtr VPNManager::startForLogs() {
    PELK_WRITE_LOG(kLogLevelNotice, "sendMessage start load preferences");
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> list = loadAll(&error);
    if (!list) {
        PELK_WRITE_LOG(kLogLevelErr, "loadAllFromPreferencesWithCompletionHandler error : %s",
                       error.c_str());
        return nullptr;
    }
    TunnelManagerPtr started;
    for (const TunnelManagerPtr &m : *list) {
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage localizedDescription : %s",
                       m->localizedDescription().c_str());
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage isEnabled : %d", m->isEnabled() ? 1 : 0);
        if (!m->isEnabled()) {
            continue;
        }
        PELK_WRITE_LOG(kLogLevelNotice, "sendMessage start tunnel");
        ios::NEError start_error;
        const bool ok =
            m->startVPNTunnel(ios::Dictionary{{"action", ios::Value("getLog")}}, &start_error);
        PELK_WRITE_LOG(kLogLevelNotice, "startVPNTunnelWithOptions result : %d", ok ? 1 : 0);
        if (!ok) {
            PELK_WRITE_LOG(kLogLevelErr, "startVPNTunnelWithOptions error : %s",
                           ios::describe(start_error).c_str());
            continue;
        }
        started = m;
    }
    if (started && !waitConnected(started, logBound())) {
        PELK_WRITE_LOG(kLogLevelErr, "the tunnel started for the logs did not come up");
        started->stopVPNTunnel();
        return nullptr;
    }
    return started;
}

std::optional<ios::Data> VPNManager::collectLogs() {
    TunnelManagerPtr target = findRunningConfiguration();
    const bool startedForLog = target == nullptr;
    if (target == nullptr) {
        target = startForLogs();
    }
    if (target == nullptr) {
        console("sendMessage start getLogTunnel failed");
        return std::nullopt;
    }
    std::vector<ios::Data> replies;
    const bool fetched = fetchLogReplies(target, logBound(), &replies);
    if (startedForLog) {
        target->stopVPNTunnel();
    }
    if (!fetched) {
        return std::nullopt;
    }
    if (!writeLogToFile(replies)) {
        return std::nullopt;
    }
    const std::optional<std::string> vpnArchive = compressLogToZip();
    const std::optional<std::string> uiArchive = compressUILogToZip();
    return assembleUILog(uiArchive, vpnArchive);
}

}  // namespace pelk::app
