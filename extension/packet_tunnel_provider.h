// PacketTunnelProvider: the extension's provider. It drives the engine
// through its connect sequence (first connect, link selection, login, tunnel
// start), each step started by the engine's result of the step before,
// mirrors every result to the app through the results bridge, waits for
// credentials from the login form when it has none, retries a lost tunnel
// every 60 seconds, and logs out when the system stops it.
//
// Every piece of the provider's state lives on one serial queue (the state
// queue): the entry points, the engine's results and the tunnel flow's
// reports hand their work to it, and nothing else reads or writes that
// state. Waits (credentials, reconnect, login back-off, the logout of a
// stop) are delayed tasks on that queue, never a blocked thread, and a stop
// cancels them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "extension/engine_port.h"
#include "extension/provider_messages.h"
#include "extension/results_bridge.h"
#include "extension/start_options.h"
#include "extension/tunnel_flow.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"

namespace pelk::ext {

// The period of the reconnect timer after the tunnel gave up.
inline constexpr std::chrono::seconds kReconnectInterval{60};
// How often the credentials item is read while the login form is awaited.
inline constexpr std::chrono::milliseconds kCredentialsPollInterval{250};
// A login of a start by the system that failed for want of a reply (not a
// refusal) is retried this many times, after 2, 4 and 8 seconds; a start by
// the app asks the user instead. A refusal is never retried with the
// same credentials, so that an account is not locked by a loop.
inline constexpr int kLoginRetryMax = 3;
inline constexpr std::chrono::seconds kLoginRetryFirstDelay{2};
// A stop completes at the latest this long after it asked for the logout,
// inside the time the VPN service grants a stop.
inline constexpr std::chrono::seconds kStopLogoutBound{15};
// A stop waits this long for the answer of a login under way before it
// logs out: an answer already on its way comes within a round trip, and a
// gateway silent for longer must not hold the person on "disconnecting".
inline constexpr std::chrono::seconds kStopLoginAnswerBound{5};

// The tunnel flow's pieces the provider uses: the attach of the engine's
// callbacks to this provider and the callbacks themselves.
struct FlowBinding {
    void (*attach)(TunnelFlowHost *host) = nullptr;
    EngineFlowCallbacks callbacks;
};

// The tunnel flow of extension/tunnel_flow.h.
FlowBinding DefaultFlowBinding();

struct ProviderOptions {
    std::unique_ptr<EnginePort> engine;
    FlowBinding flow;
    bool install_crash_handler = true;
    // The log folder; empty: the container's Documents/PelkClient/log.
    std::string log_folder;
    // How long a provider that ends without a stop waits for the logout it
    // then asks for: the stop's own bound and the queue's turn. Zero asks
    // and does not wait (tests whose engine answers no logout).
    std::chrono::milliseconds end_logout_bound = kStopLogoutBound + std::chrono::seconds(1);
};

// The provider's state as the state queue holds it, for diagnostics and
// tests.
struct ProviderState {
    bool isGetLogRunningMode = false;
    bool isAutoConnect = false;
    bool startCompleted = false;
    bool stopPending = false;
    bool engineStarted = false;
    bool notNeedResetCsdkInitState = false;
    bool isNeedStopTunnel = false;
    bool modifyPwdKickout = false;
    bool reconnectTimer = false;
    bool waitingForCredentials = false;
    bool loginSent = false;
    int logoutsInFlight = 0;
    int loginRetries = 0;
    ios::Dictionary optionConfig;
};

class PacketTunnelProvider : public ios::NEPacketTunnelProvider,
                             public TunnelFlowHost,
                             public ProviderMessageHost {
public:
    explicit PacketTunnelProvider(ProviderOptions options);
    ~PacketTunnelProvider() override;

    // Entry points (the provider queue).
    void start_tunnel(const std::optional<ios::Dictionary> &options,
                      StartCompletion completion) override;
    void stop_tunnel(ios::NEProviderStopReason reason, StopCompletion completion) override;
    void handle_app_message(const ios::Data &message, AppMessageCompletion completion) override;

    // TunnelFlowHost (engine and system threads).
    ios::NEPacketTunnelProvider &tunnelProvider() override { return *this; }
    void tunnelUp(uint32_t route_mode) override;
    void tunnelSettingsApplied(const std::optional<ios::NEError> &error) override;

    // ProviderMessageHost (the provider queue).
    bool logOnly() const override { return isGetLogRunningMode_.load(); }
    uint32_t modifyPassword(const SslModifyPwdInfo &info) override;
    void modifyPasswordResult(uint32_t code) override;

    // Waits for the state queue and copies its state.
    ProviderState state();

protected:
    // The configuration's user name (the connection name the app saved).
    virtual std::string configurationUserName() const;
    // Tells the system that the tunnel ended (cancelTunnelWithError:).
    virtual void cancelTunnel(const std::optional<ios::NEError> &error);

private:
    using StateTask = std::function<void()>;

    // A provider that ends while the engine may still hold a gateway's
    // session (no stop came: its host went away) logs out first, within
    // the stop's bound.
    void logOutBeforeTheEnd();
    void post(StateTask task);
    void postAfter(std::chrono::steady_clock::duration delay, StateTask task);

    // On the state queue.
    void beginStart(const std::optional<ios::Dictionary> &options, StartKind kind,
                    const std::string &username, StartCompletion completion);
    void startLogFiles();
    void onNotification(const ios::Notification &note);
    void handleResult(const OCResult &result);
    void callEntry(std::string_view func, uint32_t failure_code,
                   const std::function<uint32_t()> &entry);
    void firstConnect();
    void reconnectToGateway();
    void linkSelConn(const OCResult &result);
    void doSSLAuth();
    void sendLogin(const std::string &user, std::string &password);
    void retryLogin(uint64_t generation);
    void loginFailed(uint32_t code);
    void beginCredentialsWait();
    void pollCredentials(uint64_t generation);
    void onCredentials(const UIAuthRequest &request);
    // Sends the login of credentials that waited for the end of the
    // earlier login's session.
    void sendHeldLogin();
    void startNem();
    void tunnelResult(uint32_t code);
    void logOut();
    void logoutComplete();
    void startReconnectTimer();
    void scheduleReconnect(uint64_t generation);
    void stopReconnectTimer();
    void beginStop(StopCompletion completion);
    // No login reached the engine, or the sequence ended before its login,
    // and no logout is under way: a stop has no session to log out.
    bool noSession() const;
    // A stop that found no session waits only for the step under way; once
    // its result came, the engine is reset and the stop completes.
    void stopWithoutSession();
    void completeStop();
    void cancelWaits();
    // A step failed before the start completed: a start by the system, which
    // nobody watches, completes with an error; the app decides for its own.
    void stepFailed(const char *what);
    void failStart(const std::string &why);
    void completeStart(const std::optional<ios::NEError> &error);

    const std::unique_ptr<EnginePort> engine_;
    const FlowBinding flow_;
    const bool install_crash_handler_;
    const std::string log_folder_;
    const std::chrono::milliseconds end_logout_bound_;
    ProviderMessages messages_;
    std::shared_ptr<ios::SerialQueue> state_queue_;
    // Tasks of the state queue run only while this lives; the destructor
    // ends it on the queue itself.
    std::shared_ptr<int> alive_;
    const std::weak_ptr<int> weak_alive_;
    std::atomic<bool> isGetLogRunningMode_{false};
    std::atomic<bool> engineStarted_{false};
    std::atomic<ios::ObserverToken> observer_{0};

    // State-queue state.
    StartCompletion completionHandler_;
    bool startCompleted_ = false;
    StopCompletion stopHandler_;
    bool stopping_ = false;
    ios::Dictionary optionConfig_;
    bool isAutoConnect_ = false;
    bool notNeedResetCsdkInitState_ = false;
    bool isNeedStopTunnel_ = false;
    bool modifyPwdKickout_ = false;
    bool attached_ = false;
    int logoutsInFlight_ = 0;
    // The connect sequence ended at its first connect or link selection:
    // no request is under way and no session was opened, so a stop has
    // nothing to log out of.
    bool sequenceFailedBeforeLogin_ = false;
    // A login went to the engine since its client layer was last reset: the
    // engine holds an authentication context, and only then does its logout
    // end with "ssl_login_out". Without one the logout reports nothing.
    bool loginSent_ = false;
    // A first connect or link selection went out and its result has not
    // come yet.
    bool stepUnderway_ = false;
    // A login went out and its result has not come yet: the gateway may
    // open a session for it at any moment, and the engine can log out only
    // a session whose answer it has read, so a stop logs out after that
    // answer.
    bool loginUnderway_ = false;
    // Results seen per function: an entry that failed is reported by the
    // provider only when the engine did not report it itself.
    std::map<std::string, uint64_t, std::less<>> resultsSeen_;
    // Generations of the delayed tasks; a task of an older generation does
    // nothing when it runs.
    uint64_t reconnectGeneration_ = 0;
    bool reconnectTimer_ = false;
    // The tunnel's settings were applied since the last first connect: a
    // tunnel result now ends a tunnel that ran, not one on its way up.
    bool tunnelWasUp_ = false;
    // The route mode of the settings on their way to the system: the app
    // hears the tunnel is up (with this mode) once they are in force.
    uint32_t pendingRouteMode_ = 0;
    uint64_t credentialsGeneration_ = 0;
    bool waitingForCredentials_ = false;
    bool askUserNext_ = false;
    uint64_t loginRetryGeneration_ = 0;
    int loginRetries_ = 0;
    // The credentials of the last login, for a retry after a failure that
    // was no refusal; the password stays encrypted.
    std::string lastLoginUser_;
    std::string lastLoginPassword_;
    // The gateway opened a session for the last login (it succeeded, or it
    // asks for a new password first): the engine takes no other login until
    // that session is logged out. A password change leaves it open.
    bool sessionOpen_ = false;
    // Credentials that came while that session was open; they go out once
    // its logout has ended. The password stays encrypted.
    bool heldLogin_ = false;
    std::string heldLoginUser_;
    std::string heldLoginPassword_;
    uint64_t stopGeneration_ = 0;
};

// The program's provider: the adapter's engine and the tunnel flow.
std::unique_ptr<ios::NEPacketTunnelProvider> MakePacketTunnelProvider();

}  // namespace pelk::ext
