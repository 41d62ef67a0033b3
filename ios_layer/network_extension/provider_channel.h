// The extension's end of its channel to the service: frames out (one writer
// at a time, from any thread), and the settings requests waiting for the
// service's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne {

class ProviderChannel {
public:
    using SettingsCompletion = std::function<void(std::optional<NEError>)>;

    explicit ProviderChannel(UniqueFd fd);
    ~ProviderChannel();
    ProviderChannel(const ProviderChannel &) = delete;
    ProviderChannel &operator=(const ProviderChannel &) = delete;

    int fd() const { return fd_.get(); }

    // False once the channel is closed or a send failed (which closes it).
    bool send(MessageType type, uint32_t id, Json body, std::vector<uint8_t> payload = {});

    // Sends a settings request (null settings: clear); completion runs on a
    // global queue with the service's answer.
    void request_settings(Json settings, SettingsCompletion completion);
    void settings_answered(uint32_t id, std::optional<NEError> error);

    // Ends the channel: no more sends, and waiting settings requests
    // complete as canceled.
    void close();

    // Returns once every settings completion handed to the global queue so
    // far has returned. True when one was still queued or running (it may
    // have handed out more work meanwhile), false when there was none.
    bool wait_for_completions();

private:
    struct Outstanding;

    // Hands completion to the global queue, counted until it returns.
    void complete_on_global(SettingsCompletion completion, std::optional<NEError> error);

    UniqueFd fd_;
    std::mutex write_mu_;
    std::mutex mu_;
    bool closed_ = false;
    uint32_t next_id_ = 1;
    std::map<uint32_t, SettingsCompletion> pending_;
    // Shared with the queued completions, which may outlive the channel.
    std::shared_ptr<Outstanding> outstanding_;
};

}  // namespace pelk::ios::ne
