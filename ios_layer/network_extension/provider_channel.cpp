/*
 * Sends frames to the service over one socket and matches its settings answers to the requests
 * waiting for them. request_settings stores a completion under a fresh id and sends the request;
 * settings_answered, a failed send or close takes it out again and hands it to the global queue.
 * mu_ guards closed_, next_id_ and pending_, write_mu_ keeps frames from mixing on the socket, and
 * send never holds both. Queued completions are counted in a shared state that
 * wait_for_completions watches.
 */
#include "ios_layer/network_extension/provider_channel.h"

#include <sys/socket.h>

#include <condition_variable>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {

// The completions handed to the global queue that have not returned yet.
struct ProviderChannel::Outstanding {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;

    // One counted completion: taken when it is handed out, given back when
    // it has returned, or when its task is dropped without running.
    class Token {
    public:
        explicit Token(std::shared_ptr<Outstanding> state) : state_(std::move(state)) {
            std::lock_guard<std::mutex> lock(state_->mu);
            ++state_->count;
        }
        Token(const Token &) = delete;
        Token &operator=(const Token &) = delete;
        ~Token() {
            {
                std::lock_guard<std::mutex> lock(state_->mu);
                --state_->count;
            }
            // The lock is free by now, so a waiter may already have returned and destroyed the
            // channel; state_ is this token's own share and keeps cv alive for the call.
            state_->cv.notify_all();
        }

    private:
        std::shared_ptr<Outstanding> state_;
    };
};

ProviderChannel::ProviderChannel(UniqueFd fd)
    : fd_(std::move(fd)), outstanding_(std::make_shared<Outstanding>()) {}

ProviderChannel::~ProviderChannel() = default;

void ProviderChannel::complete_on_global(SettingsCompletion completion,
                                         std::optional<NEError> error) {
    // Empty when request_settings found its entry already taken: nothing is left to run.
    if (!completion) {
        return;
    }
    // Counted before the task is queued, so that a wait starting right after sees it. Copies of
    // the task share this one token and count once.
    auto token = std::make_shared<Outstanding::Token>(outstanding_);
    global_queue().async([token = std::move(token), completion = std::move(completion),
                          error = std::move(error)]() mutable {
        completion(error);
        // What the completion holds goes before the count drops: whoever
        // waits for the count may then free what those captures refer to.
        completion = nullptr;
        token.reset();
    });
}

// Must not be called from a settings completion: that completion's own token would hold the count
// above zero and the wait would never end.
bool ProviderChannel::wait_for_completions() {
    std::unique_lock<std::mutex> lock(outstanding_->mu);
    const size_t count = outstanding_->count;
    if (count == 0) {
        return false;
    }
    // Completions may return while this logs; the wait below tests the count afresh.
    lock.unlock();
    foundation_log(LogLevel::kNotice, "provider: waiting for %zu settings completions", count);
    BlockingScope blocking;
    lock.lock();
    outstanding_->cv.wait(lock, [this] { return outstanding_->count == 0; });
    return true;
}

bool ProviderChannel::send(MessageType type, uint32_t id, Json body, std::vector<uint8_t> payload) {
    Frame frame;
    frame.type = type;
    frame.id = id;
    frame.body = std::move(body);
    frame.payload = std::move(payload);
    const std::optional<std::vector<uint8_t>> bytes = encode_frame(frame);
    if (!bytes) {
        // Nothing has been written yet, so the stream stays usable for other frames.
        foundation_log(LogLevel::kError, "provider: %s frame too large", message_type_name(type));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) {
            return false;
        }
    }
    // mu_ is free again here, so close can get in during a slow write, and its shutdown ends that
    // write.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (send_with_fds(fd_.get(), *bytes, {}) == static_cast<ssize_t>(bytes->size())) {
        return true;
    }
    // A frame sent in part leaves the stream unusable: end it, so that the
    // service sees the session end rather than a garbled frame.
    ::shutdown(fd_.get(), SHUT_RDWR);
    return false;
}

void ProviderChannel::request_settings(Json settings, SettingsCompletion completion) {
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!closed_) {
            // Stored before the frame goes out, as the answer may arrive on another thread before
            // send returns. Ids start at 1, which leaves 0 to mean closed.
            id = next_id_++;
            pending_[id] = std::move(completion);
        }
    }
    if (id == 0) {
        complete_on_global(std::move(completion),
                           NEError::tunnel(NETunnelProviderError::kNetworkSettingsCanceled,
                                           "the tunnel is stopping"));
        return;
    }
    if (!send(MessageType::kSetSettings, id, {{"settings", std::move(settings)}})) {
        SettingsCompletion failed;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = pending_.find(id);
            // Missing when close or an answer took the entry first; failed then stays empty, and
            // the completion does not run twice.
            if (it != pending_.end()) {
                failed = std::move(it->second);
                pending_.erase(it);
            }
        }
        complete_on_global(std::move(failed),
                           NEError::tunnel(NETunnelProviderError::kNetworkSettingsFailed,
                                           "the settings did not reach the VPN service"));
    }
}

void ProviderChannel::settings_answered(uint32_t id, std::optional<NEError> error) {
    SettingsCompletion completion;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            foundation_log(LogLevel::kError, "provider: answer to unknown settings request %u", id);
            return;
        }
        completion = std::move(it->second);
        pending_.erase(it);
    }
    complete_on_global(std::move(completion), std::move(error));
}

void ProviderChannel::close() {
    std::map<uint32_t, SettingsCompletion> pending;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) {
            return;
        }
        // Set under the same lock as the swap, so that no later request can add an entry after the
        // waiting ones were collected.
        closed_ = true;
        pending.swap(pending_);
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    for (auto &[id, completion] : pending) {
        complete_on_global(std::move(completion),
                           NEError::tunnel(NETunnelProviderError::kNetworkSettingsCanceled,
                                           "the tunnel is stopping"));
    }
}

}  // namespace pelk::ios::ne
