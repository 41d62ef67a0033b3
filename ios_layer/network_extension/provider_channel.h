// The extension's end of its channel to the service: frames out (one writer
// at a time, from any thread), and the settings requests waiting for the
// service's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

    explicit ProviderChannel(UniqueFd fd) : fd_(std::move(fd)) {}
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

private:
    UniqueFd fd_;
    std::mutex write_mu_;
    std::mutex mu_;
    bool closed_ = false;
    uint32_t next_id_ = 1;
    std::map<uint32_t, SettingsCompletion> pending_;
};

}  // namespace pelk::ios::ne
