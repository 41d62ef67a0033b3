// One tunnel session of the service: the TUN device, the extension's
// process and channel, the settings applied for it, and the provider
// messages on their way. Its state moves one way:
//
//   connecting -> connected <-> reasserting
//        \            |             /
//         +---> disconnecting <----+ ---> ended
//
// Disconnecting runs in steps, each bounded: the extension is asked to stop
// and given stop_bound for it; its channel is closed and it is given
// exit_bound to end; then it is terminated, and killed exit_bound later.
// Once it has ended, the settings come out, the device goes, and the
// session is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/service/event_loop.h"
#include "ios_layer/network_extension/service/frame_connection.h"
#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

// Long enough for the extension to log out of its gateway.
constexpr std::chrono::seconds kStopBound{20};
constexpr std::chrono::seconds kExitBound{3};
// Messages sent to the extension and not yet answered.
constexpr size_t kMaxPendingMessages = 64;

class Session {
public:
    enum class State { kConnecting, kConnected, kReasserting, kDisconnecting, kEnded };

    struct Bounds {
        std::chrono::milliseconds stop = kStopBound;
        std::chrono::milliseconds exit = kExitBound;
    };

    struct Hooks {
        // Each status change up to disconnecting (the service reports the
        // end itself once the session is gone).
        std::function<void(const Session &, NEVPNStatus)> status;
        // The session has ended; the owner destroys it later (not inside
        // this call).
        std::function<void(const Session &)> ended;
        // The extension's answer to an app's message: nullopt without data.
        std::function<void(uint64_t client, uint32_t request,
                           std::optional<std::vector<uint8_t>> reply)>
            message_reply;
        // The extension will never answer.
        std::function<void(uint64_t client, uint32_t request)> message_dropped;
    };

    // Makes the device, starts the extension and hands it the start;
    // nullptr with *error set when one of them fails (nothing is left then).
    static std::unique_ptr<Session> start(EventLoop &loop, ServicePlatform &platform,
                                          const ConfigurationRecord &config,
                                          const std::optional<Json> &options, Bounds bounds,
                                          Hooks hooks, NEError *error);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string &identifier() const { return identifier_; }
    State state() const { return state_; }
    NEVPNStatus status() const;
    bool active() const { return state_ < State::kDisconnecting; }
    const std::string &tun_name() const { return tun_.name; }
    // Why the session ended when nobody asked it to (the extension ended or
    // closed its channel while the tunnel ran); nullopt for a stop asked
    // for, and for an extension that ended after it was asked to stop.
    const std::optional<NEError> &disconnect_error() const { return disconnect_error_; }

    // Begins the stop; later calls change nothing.
    void stop(NEProviderStopReason reason);

    // Hands an app's message to the extension; the answer goes to the hooks
    // when wants_reply.
    std::optional<NEError> send_message(uint64_t client, uint32_t request, bool wants_reply,
                                        std::vector<uint8_t> payload);
    // The app's connection ended: answers to it go nowhere.
    void forget_client(uint64_t client);

private:
    struct PendingMessage {
        uint64_t client;
        uint32_t request;
        bool wants_reply;
    };

    Session(EventLoop &loop, std::string identifier, std::string label, Bounds bounds, Hooks hooks);

    void set_state(State next);
    void on_frame(Frame frame);
    void on_settings(const Frame &frame);
    // Takes the claim on the host's network unless it is held already.
    std::optional<NEError> claim_host();
    void on_start_completed(const Frame &frame);
    void on_channel_closed(const std::string &why);
    void on_process_exit();
    void close_channel();
    void drop_messages();
    void finish();

    EventLoop &loop_;
    std::string identifier_;
    std::string label_;
    Bounds bounds_;
    Hooks hooks_;
    State state_ = State::kConnecting;
    // Taken at the first settings and held until the session ends; let go
    // after the applier has taken them out.
    std::function<std::unique_ptr<HostClaim>(NEError *)> claim_host_;
    std::unique_ptr<HostClaim> claim_;
    TunDevice tun_;
    std::unique_ptr<NetworkApplier> applier_;
    std::unique_ptr<ProviderProcess> process_;
    std::unique_ptr<FrameConnection> channel_;
    bool stop_requested_ = false;
    bool connected_once_ = false;
    bool process_gone_ = false;
    // The extension's channel closed while the session was active.
    bool ended_unasked_ = false;
    std::optional<NEError> disconnect_error_;
    EventLoop::TimerId stop_timer_ = 0;
    EventLoop::TimerId exit_timer_ = 0;
    uint32_t next_message_ = 1;
    std::map<uint32_t, PendingMessage> messages_;
};

const char *session_state_name(Session::State state);

}  // namespace pelk::ios::ne
