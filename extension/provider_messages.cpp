#include "extension/provider_messages.h"

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "extension/log_data_reply.h"
#include "extension/provider_message_reader.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/dispatch.h"

namespace pelk::ext {
namespace {

using Completion = ios::NEPacketTunnelProvider::AppMessageCompletion;

// AUTH's result for a password change that failed.
constexpr uint32_t kModifyPasswordFailed = 0x40001;

// The log fetch's files still to send (callBackLogDatas): names relative to
// the log folder, oldest first, each name at most once. The steps of the
// fetch run one at a time on their own serial queue, so a step takes a
// name, reads and answers before the next step looks at the queue.
struct LogQueue {
    explicit LogQueue(std::string folder)
        : log_folder(std::move(folder)), steps(ios::SerialQueue::create("getLogFileWithAction")) {}

    const std::string log_folder;
    std::mutex mu;
    std::deque<std::string> names;
    std::set<std::string> queued;
    const std::shared_ptr<ios::SerialQueue> steps;
};

void answer(const Completion &completion, std::optional<ios::Data> reply) {
    if (completion) {
        completion(std::move(reply));
    }
}

std::optional<std::string> take_first(LogQueue &q) {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.names.empty()) {
        return std::nullopt;
    }
    std::string name = std::move(q.names.front());
    q.names.pop_front();
    q.queued.erase(name);
    return name;
}

// Answers with the first file of the queue that can be read, or nil when
// none is left. A file that cannot be read (removed since the walk, swapped
// for a link, unreadable) is dropped from the queue and the next one answers
// in its place, so the fetch always goes on to its end.
void send_next_file(LogQueue &q, const Completion &completion) {
    while (std::optional<std::string> name = take_first(q)) {
        std::string why;
        std::optional<std::vector<uint8_t>> bytes = read_log_file(q.log_folder, *name, &why);
        if (!bytes) {
            PELK_WRITE_LOG(kLogLevelWarn, "getLogFileWithAction skip %s : %s",
                           ios::log_escaped(*name).c_str(), ios::log_escaped(why).c_str());
            continue;
        }
        answer(completion, log_data_reply(*name, lossy_utf8(*bytes)));
        return;
    }
    answer(completion, std::nullopt);
}

// Queues the folder's files behind the ones an interrupted fetch left; a
// file still queued keeps its place in front.
void queue_log_folder(LogQueue &q) {
    const std::vector<std::string> found = walk_log_folder(q.log_folder);
    std::lock_guard<std::mutex> lock(q.mu);
    for (const std::string &name : found) {
        if (q.names.size() >= kMaxLogWalkFiles) {
            PELK_WRITE_LOG(kLogLevelWarn, "getLogFileWithAction queue full : %zu files",
                           q.names.size());
            break;
        }
        if (q.queued.insert(name).second) {
            q.names.push_back(name);
        }
    }
}

void getLogFileWithAction(LogQueue &q, ProviderAction action, const Completion &completion) {
    if (action == ProviderAction::kClickButton) {
        PELK_WRITE_LOG(kLogLevelNotice, "getLogFileWithAction MESSAGE_ACTION_CLICKBOTTON");
        queue_log_folder(q);
    } else {
        PELK_WRITE_LOG(kLogLevelNotice, "getLogFileWithAction MESSAGE_ACTION_GETLOGDATA");
    }
    send_next_file(q, completion);
}

}  // namespace

struct ProviderMessages::State : LogQueue {
    using LogQueue::LogQueue;
};

ProviderMessages::ProviderMessages(ProviderMessageHost &host, std::string log_folder)
    : host_(host),
      log_folder_(std::move(log_folder)),
      state_(std::make_shared<State>(log_folder_)) {}

ProviderMessages::~ProviderMessages() = default;

void ProviderMessages::handleAppMessage(
    const ios::Data &message, ios::NEPacketTunnelProvider::AppMessageCompletion completion) {
    // The body may hold passwords: only the action's name is ever logged.
    const ProviderMessage m = read_provider_message(message);
    if (m.action == ProviderAction::kUnknown) {
        PELK_WRITE_LOG(kLogLevelNotice, "handleAppMessage action : %s (%zu bytes)",
                       provider_action_name(m.action), m.unknown_action_size);
    } else {
        PELK_WRITE_LOG(kLogLevelNotice, "handleAppMessage action : %s",
                       provider_action_name(m.action));
    }
    switch (m.action) {
        case ProviderAction::kNone:
            PELK_WRITE_LOG(kLogLevelWarn, "handleAppMessage no action : %s",
                           ios::log_escaped(m.why).c_str());
            answer(completion, std::nullopt);
            return;
        case ProviderAction::kGetLogData:
        case ProviderAction::kClickButton: {
            std::shared_ptr<State> state = state_;
            ios::dispatch_async(*state->steps,
                                [state, action = m.action, completion = std::move(completion)] {
                                    getLogFileWithAction(*state, action, completion);
                                });
            return;
        }
        case ProviderAction::kLogLevel:
            WriteLog::setLogLevel(m.content);
            answer(completion, std::nullopt);
            return;
        case ProviderAction::kModifyPassword:
            // No reply: the outcome reaches the app as a "modifyPassword"
            // result.
            modifyPassword(m.passwords);
            return;
        case ProviderAction::kUnknown:
            return;  // never answered
    }
}

void ProviderMessages::modifyPassword(const SslModifyPwdInfo &passwords) {
    if (host_.logOnly()) {
        // No engine runs to take the change; the app waits for a result
        // without end, so it gets a failure at once.
        PELK_WRITE_LOG(kLogLevelWarn, "modifyPassword refused : log-only mode");
        host_.modifyPasswordResult(kModifyPasswordFailed);
        return;
    }
    const uint32_t result = host_.modifyPassword(passwords);
    if (result != 0) {
        PELK_WRITE_LOG(kLogLevelErr, "Ios_SSL_ModifyPWD failed : %u", result);
        host_.modifyPasswordResult(kModifyPasswordFailed);
    }
}

}  // namespace pelk::ext
