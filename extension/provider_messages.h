// The app's provider messages to the extension: the two steps of the log
// fetch ("clickButton", "getLogData"), a new log level ("logLevel") and a
// password change ("modifyPassword").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "sdk/core/records/ssl_records.h"

namespace pelk::ext {

// What the messages need of the provider that receives them.
class ProviderMessageHost {
public:
    virtual ~ProviderMessageHost() = default;

    // true after a start for the log fetch only: no engine runs.
    virtual bool logOnly() const = 0;

    // Hands a password change to the engine (Ios_SSL_ModifyPWD); its outcome
    // reaches the app later as a "modifyPassword" result.
    virtual uint32_t modifyPassword(const SslModifyPwdInfo &info) = 0;

    // Writes a "modifyPassword" result for the app with code (used when the
    // change cannot reach an engine).
    virtual void modifyPasswordResult(uint32_t code) = 0;
};

class ProviderMessages {
public:
    // log_folder: the folder whose files the log fetch hands over.
    ProviderMessages(ProviderMessageHost &host, std::string log_folder);
    ~ProviderMessages();
    ProviderMessages(const ProviderMessages &) = delete;
    ProviderMessages &operator=(const ProviderMessages &) = delete;

    // handleAppMessage:completionHandler: of the provider. A body without an
    // action and "logLevel" are answered nil at once; "clickButton" and
    // "getLogData" later, from the log steps' own queue, with the next file
    // (LogDataReply) or nil when none is left; "modifyPassword" and unknown
    // actions never (the completion is dropped). No part of the body is
    // logged but the action's name.
    void handleAppMessage(const ios::Data &message,
                          ios::NEPacketTunnelProvider::AppMessageCompletion completion);

private:
    struct State;
    void modifyPassword(const SslModifyPwdInfo &passwords);

    ProviderMessageHost &host_;
    std::string log_folder_;
    // The queue of files still to send and the queue the log steps run on;
    // shared with the steps still pending, which may outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace pelk::ext
