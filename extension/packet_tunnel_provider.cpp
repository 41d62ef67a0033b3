#include "extension/packet_tunnel_provider.h"

#include <cstdio>
#include <utility>

#include "extension/request_records.h"
#include "extension/shared/console.h"
#include "extension/shared/crash_handler.h"
#include "extension/shared/documents.h"
#include "extension/shared/handover_cipher.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/log_service.h"
#include "extension/shared/login_results.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/string_values.h"
#include "sdk/adapter/oc_result.h"

namespace pelk::ext {

namespace {

std::string Hex32(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", code);
    return text;
}

// Whether the app may answer this result with the login form's credentials:
// the form opens on a first connect's answer, and stays open after a refused
// login or a changed password. A credentials request older than the result
// is of an earlier attempt.
bool InvitesCredentials(const OCResult &result) {
    if (result.func == kFuncFirstConnect) {
        return true;
    }
    if (result.func == kFuncLogin) {
        return result.code != kLoginAccepted;
    }
    return result.func == kFuncModifyPwd && result.code == MSG_MODIFYPWD_SUCCESS;
}

// The clear password of an EncryptedPasswordHex; nothing when the text does
// not decrypt or the install has no hand-over key.
std::optional<std::string> decryptWithPassword(const std::string &text) {
    PELK_WRITE_LOG(kLogLevelNotice, "decryptWithPassword---");
    std::optional<HandOverKey> key = LoadHandOverKey();
    if (!key) {
        PELK_WRITE_LOG(kLogLevelErr, "password hand-over key absent");
        return std::nullopt;
    }
    std::optional<std::string> plain = DecryptPasswordHex(text, *key);
    WipeBytes(key->data(), key->size());
    return plain;
}

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(ProviderOptions options)
    : engine_(std::move(options.engine)),
      flow_(options.flow),
      install_crash_handler_(options.install_crash_handler),
      log_folder_(options.log_folder.empty() ? applicationDocumentsDirectory()
                                             : options.log_folder),
      end_logout_bound_(options.end_logout_bound),
      messages_(*this, log_folder_),
      state_queue_(ios::SerialQueue::create("pelk.provider.state")),
      alive_(std::make_shared<int>(0)),
      weak_alive_(alive_) {}

PacketTunnelProvider::~PacketTunnelProvider() {
    logOutBeforeTheEnd();
    if (const ios::ObserverToken token = observer_.exchange(0); token != 0) {
        ios::NotificationCenter::default_center().remove_observer(token);
    }
    ios::dispatch_sync(*state_queue_, [this] {
        if (attached_ && flow_.attach != nullptr) {
            flow_.attach(nullptr);
        }
        attached_ = false;
        alive_.reset();
    });
}

void PacketTunnelProvider::logOutBeforeTheEnd() {
    // The engine's results still arrive and the state queue still runs:
    // the provider is ended only after this.
    auto stopped = std::make_shared<ios::Semaphore>();
    bool stopping = false;
    ios::dispatch_sync(*state_queue_, [this, &stopping, stopped] {
        if (stopping_ || !engineStarted_) {
            return;
        }
        PELK_WRITE_LOG(kLogLevelNotice, "the provider ends without a stop : logging out first");
        stopping = true;
        beginStop([stopped] { stopped->signal(); });
    });
    if (stopping && !stopped->wait_for(end_logout_bound_)) {
        PELK_WRITE_LOG(kLogLevelErr, "the provider ends : the logout did not end in time");
    }
}

void PacketTunnelProvider::post(StateTask task) {
    state_queue_->async([alive = weak_alive_, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

void PacketTunnelProvider::postAfter(std::chrono::steady_clock::duration delay, StateTask task) {
    state_queue_->after(delay, [alive = weak_alive_, task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

std::string PacketTunnelProvider::configurationUserName() const {
    const std::shared_ptr<const ios::NETunnelProviderProtocol> protocol = protocol_configuration();
    return protocol ? protocol->username : std::string();
}

void PacketTunnelProvider::cancelTunnel(const std::optional<ios::NEError> &error) {
    cancel_tunnel_with_error(error);
}

// ---- entry points ----

void PacketTunnelProvider::start_tunnel(const std::optional<ios::Dictionary> &options,
                                        StartCompletion completion) {
    if (install_crash_handler_) {
        exception::startInstallUncaughtExceptionHandler();
    }
    const std::string username = configurationUserName();
    PELK_WRITE_LOG(kLogLevelNotice, "startTunnelWithOptions username : %s",
                   ios::log_escaped(username).c_str());
    const StartKind kind = ClassifyStartOptions(options);
    if (kind == StartKind::kLogOnly) {
        PELK_WRITE_LOG(kLogLevelNotice, "start tunnel for get log");
        isGetLogRunningMode_ = true;
        if (completion) {
            completion(std::nullopt);
        }
        return;
    }
    post([this, options, kind, username, completion = std::move(completion)]() mutable {
        beginStart(options, kind, username, std::move(completion));
    });
}

void PacketTunnelProvider::stop_tunnel(ios::NEProviderStopReason reason,
                                       StopCompletion completion) {
    PELK_WRITE_LOG(kLogLevelNotice, "stopTunnelWithReason reason : %ld", static_cast<long>(reason));
    if (isGetLogRunningMode_.exchange(false)) {
        if (completion) {
            completion();
        }
        return;
    }
    post(
        [this, completion = std::move(completion)]() mutable { beginStop(std::move(completion)); });
}

void PacketTunnelProvider::handle_app_message(const ios::Data &message,
                                              AppMessageCompletion completion) {
    messages_.handleAppMessage(message, std::move(completion));
}

// ---- start ----

void PacketTunnelProvider::beginStart(const std::optional<ios::Dictionary> &options, StartKind kind,
                                      const std::string &username, StartCompletion completion) {
    completionHandler_ = std::move(completion);
    startCompleted_ = false;
    stopHandler_ = nullptr;
    if (flow_.attach != nullptr) {
        flow_.attach(this);
        attached_ = true;
    }
    startLogFiles();
    if (kind == StartKind::kApp) {
        optionConfig_ = *options;
        isAutoConnect_ = false;
        PELK_WRITE_LOG(kLogLevelNotice, "startTunnelWithOptions not auto connect");
    } else {
        std::optional<ios::Dictionary> profile =
            FindStoredProfile(KeyChainManager::getInstance().load(kVpnInfoKey), username);
        if (!profile) {
            PELK_WRITE_LOG(kLogLevelErr, "startTunnelWithOptions no stored profile named %s",
                           ios::log_escaped(username).c_str());
            failStart("no stored profile for this configuration");
            return;
        }
        if (AutoReconnectOff(*profile)) {
            PELK_WRITE_LOG(kLogLevelNotice, "startTunnelWithOptions auto reconnect is off");
            failStart("automatic reconnect is off for this profile");
            return;
        }
        optionConfig_ = std::move(*profile);
        isAutoConnect_ = true;
        PELK_WRITE_LOG(kLogLevelNotice, "startTunnelWithOptions is auto connect");
    }
    observer_ = ios::NotificationCenter::default_center().add_observer(
        OC_NOTIFICATION_NAME, [this](const ios::Notification &note) { onNotification(note); });
    engine_->registerCallbacks(flow_.callbacks);
    post([this] { firstConnect(); });
}

void PacketTunnelProvider::startLogFiles() {
    (void)PelkClient_Service_Init(log_folder_.c_str(), kExtensionLogFileName, kExtensionLogType);
    // No stored level keeps every line out of the file.
    long level = 0;
    if (std::optional<ios::Value> stored = KeyChainManager::getInstance().load(kLogLevelKey)) {
        if (const std::string *text = stored->as_string()) {
            level = static_cast<long>(ios::integer_value(*text));
        } else if (const int64_t *n = stored->as_number()) {
            level = static_cast<long>(*n);
        }
    }
    WriteLog::setLogLevel(level);
}

// ---- engine results ----

// On the engine's administration task: only hand the result on.
void PacketTunnelProvider::onNotification(const ios::Notification &note) {
    std::optional<OCResult> result = ParseOCResult(note.user_info);
    if (!result) {
        return;
    }
    PELK_WRITE_LOG(kLogLevelNotice, "receiveMessageFromCSDK noti : %s %s", result->func.c_str(),
                   Hex32(result->code).c_str());
    post([this, result = std::move(*result)] { handleResult(result); });
}

void PacketTunnelProvider::handleResult(const OCResult &result) {
    ++resultsSeen_[result.func];
    if (InvitesCredentials(result)) {
        // Cleared before the app can see the result, not when the wait
        // begins: after a first connect the wait begins only once link
        // selection has answered, and the form's credentials may be there
        // by then.
        DeleteUIAuthRequest();
    }
    if (std::optional<ios::Dictionary> record = AppEXResultFor(result)) {
        WriteAppEXResult(*record);
    }
    const uint32_t r = result.code;
    if (result.func == kFuncLoginOut) {
        logoutComplete();
        return;
    }
    if (result.func == kFuncFirstConnect || result.func == kFuncLinkSel) {
        stepUnderway_ = false;
    }
    const bool loginAnswered = result.func == kFuncLogin && loginUnderway_;
    if (result.func == kFuncLogin) {
        loginUnderway_ = false;
    }
    if (stopping_) {
        if (loginAnswered && stopHandler_ && logoutsInFlight_ == 0) {
            // The stop waited for this answer: whatever it says, the engine
            // now knows the session the gateway may have opened for it.
            PELK_WRITE_LOG(kLogLevelNotice, "stopTunnel the login answered %s : logging out",
                           Hex32(r).c_str());
            logOut();
            return;
        }
        if (stopHandler_ && !stepUnderway_ && noSession()) {
            // The step a stop without session waited for has ended.
            stopWithoutSession();
        }
        return;
    }
    if (result.func == kFuncFirstConnect) {
        if (r == MSG_FIRSTCONN_SUCCESS) {
            linkSelConn(result);
        } else {
            sequenceFailedBeforeLogin_ = true;
            stepFailed("first connect");
        }
    } else if (result.func == kFuncLinkSel) {
        if (r == MSG_LINKSEL_SUCCESS) {
            const ios::Dictionary content = result.content.value_or(ios::Dictionary{});
            const std::string *ip = ios::string_for_key(content, "GatewayIP");
            const std::string *port = ios::string_for_key(content, "LinkSelectPort");
            optionConfig_.erase(std::string(kLinkSelServerAddressKey));
            optionConfig_.erase(std::string(kLinkSelServerPortKey));
            if (ip != nullptr) {
                optionConfig_[std::string(kLinkSelServerAddressKey)] = ios::Value(*ip);
            }
            if (port != nullptr) {
                optionConfig_[std::string(kLinkSelServerPortKey)] = ios::Value(*port);
            }
            PELK_WRITE_LOG(kLogLevelNotice, "link select---");
            doSSLAuth();
        } else {
            sequenceFailedBeforeLogin_ = true;
            stepFailed("link selection");
        }
    } else if (result.func == kFuncLogin) {
        sessionOpen_ = LoginOpensSession(r);
        if (r == kLoginAccepted) {
            loginRetries_ = 0;
            startNem();
        } else {
            loginFailed(r);
        }
    } else if (result.func == kFuncCnemStart) {
        tunnelResult(r);
    } else if (result.func == kFuncModifyPwd) {
        if (r == MSG_MODIFYPWD_SUCCESS) {
            modifyPwdKickout_ = true;
            optionConfig_[std::string(kPassWordKey)] = ios::Value("");
            doSSLAuth();
        }
    }
}

void PacketTunnelProvider::callEntry(std::string_view func, uint32_t failure_code,
                                     const std::function<uint32_t()> &entry) {
    const uint64_t seen = resultsSeen_[std::string(func)];
    if (entry() == 0) {
        return;
    }
    // The engine posts the failure of a refused request on this thread, so
    // its result is queued before this check.
    post([this, func = std::string(func), failure_code, seen] {
        if (resultsSeen_[func] != seen) {
            return;
        }
        PELK_WRITE_LOG(kLogLevelErr, "%s entry failed without a result", func.c_str());
        handleResult(StepFailure(func, failure_code));
    });
}

// ---- the connect sequence ----

void PacketTunnelProvider::firstConnect() {
    if (stopping_) {
        return;
    }
    const std::string security = ProfileText(optionConfig_, kIsSecurityKey);
    PELK_WRITE_LOG(kLogLevelNotice, "firstConnect isSecurity : %s",
                   ios::log_escaped(security).c_str());
    const SslFirstConnInfo info = BuildFirstConnInfo(optionConfig_);
    engineStarted_ = true;
    sequenceFailedBeforeLogin_ = false;
    tunnelWasUp_ = false;
    stepUnderway_ = true;
    callEntry(kFuncFirstConnect, MSG_FIRSTCONN_FAILED, [&] { return engine_->firstConn(info); });
}

void PacketTunnelProvider::reconnectToGateway() {
    PELK_WRITE_LOG(kLogLevelNotice, "reconnectToGateway begin");
    if (waitingForCredentials_ || logoutsInFlight_ > 0) {
        // The sequence of the previous round has not ended yet.
        PELK_WRITE_LOG(kLogLevelWarn, "reconnectToGateway previous round still running");
        return;
    }
    firstConnect();
}

void PacketTunnelProvider::linkSelConn(const OCResult & /*result*/) {
    const SslLinkSelConnInfo info = BuildLinkSelConnInfo(optionConfig_);
    console("linkSelConn");
    stepUnderway_ = true;
    callEntry(kFuncLinkSel, MSG_LINKSEL_FAILED, [&] { return engine_->linkSelConn(info); });
}

void PacketTunnelProvider::doSSLAuth() {
    if (stopping_) {
        return;
    }
    const std::string user = ProfileText(optionConfig_, kUserNameKey);
    const std::string pass = ProfileText(optionConfig_, kPassWordKey);
    std::optional<std::string> plain;
    if (!user.empty() && !pass.empty() && !askUserNext_) {
        plain = decryptWithPassword(pass);
    }
    if (!plain || plain->empty()) {
        if (!isAutoConnect_) {
            beginCredentialsWait();
            return;
        }
        PELK_WRITE_LOG(kLogLevelErr, "dosslauth user info error");
        failStart("no credentials for the login");
        return;
    }
    lastLoginPassword_ = pass;
    sendLogin(user, *plain);
}

// Sends the login and wipes the clear password, here and in the record.
void PacketTunnelProvider::sendLogin(const std::string &user, std::string &password) {
    PELK_WRITE_LOG(kLogLevelDebug, "dosslauth username : %s", ios::log_escaped(user).c_str());
    lastLoginUser_ = user;
    SslLogInInfo info = BuildLogInInfo(LoginGatewayAddress(optionConfig_), user, password);
    WipeString(password);
    loginSent_ = true;
    loginUnderway_ = true;
    callEntry(kFuncLogin, kLoginConnectionFailed, [&] { return engine_->logIn(info); });
    WipeBytes(info.password, sizeof info.password);
}

void PacketTunnelProvider::loginFailed(uint32_t code) {
    // A password the gateway turned away is never sent again: the next
    // login of this tunnel waits for the user's.
    if (LoginRefusesCredentials(code)) {
        optionConfig_[std::string(kPassWordKey)] = ios::Value("");
    }
    // Only a start by the system, which nobody watches, retries on its own:
    // on a start by the app the failure is already on the user's screen,
    // and the next attempt is theirs (the login form's credentials would
    // otherwise meet a provider busy with a retry and be lost).
    if (isAutoConnect_ && LoginFailureIsTransient(code) && loginRetries_ < kLoginRetryMax &&
        !lastLoginUser_.empty()) {
        const auto delay = kLoginRetryFirstDelay * (1 << loginRetries_);
        ++loginRetries_;
        PELK_WRITE_LOG(kLogLevelWarn, "login failed %s, retry %d in %lds", Hex32(code).c_str(),
                       loginRetries_, static_cast<long>(delay.count()));
        const uint64_t generation = ++loginRetryGeneration_;
        postAfter(delay, [this, generation] { retryLogin(generation); });
        return;
    }
    loginRetries_ = 0;
    if (!isAutoConnect_) {
        // The user is asked again rather than the refused credentials sent
        // once more.
        askUserNext_ = true;
        doSSLAuth();
        return;
    }
    PELK_WRITE_LOG(kLogLevelErr, "login refused %s", Hex32(code).c_str());
    failStart("the gateway refused the login");
}

void PacketTunnelProvider::retryLogin(uint64_t generation) {
    if (generation != loginRetryGeneration_ || stopping_) {
        return;
    }
    std::optional<std::string> plain = decryptWithPassword(lastLoginPassword_);
    if (!plain || plain->empty()) {
        doSSLAuth();
        return;
    }
    const std::string user = lastLoginUser_;
    sendLogin(user, *plain);
}

void PacketTunnelProvider::beginCredentialsWait() {
    if (waitingForCredentials_) {
        return;
    }
    // A request is already there when the app answered the result that
    // asked for it (handleResult cleared the earlier ones).
    PELK_WRITE_LOG(kLogLevelDebug, "receiveMessageFromCSDK wait for ui result");
    waitingForCredentials_ = true;
    const uint64_t generation = ++credentialsGeneration_;
    postAfter(kCredentialsPollInterval, [this, generation] { pollCredentials(generation); });
}

void PacketTunnelProvider::pollCredentials(uint64_t generation) {
    if (generation != credentialsGeneration_ || !waitingForCredentials_ || stopping_) {
        return;
    }
    std::optional<UIAuthRequest> request = TakeUIAuthRequest();
    if (!request) {
        postAfter(kCredentialsPollInterval, [this, generation] { pollCredentials(generation); });
        return;
    }
    waitingForCredentials_ = false;
    onCredentials(*request);
    if (request->content) {
        WipeString(request->content->password);
    }
}

void PacketTunnelProvider::onCredentials(const UIAuthRequest &request) {
    if (!request.content) {
        PELK_WRITE_LOG(kLogLevelNotice, "receiveMessageFromCSDK content is nil");
        return;
    }
    askUserNext_ = false;
    std::optional<std::string> plain = decryptWithPassword(request.content->password);
    if (request.content->username.empty() || !plain || plain->empty()) {
        PELK_WRITE_LOG(kLogLevelErr, "dosslauth user info error");
        if (plain) {
            WipeString(*plain);
        }
        return;
    }
    lastLoginPassword_ = request.content->password;
    if (sessionOpen_ || logoutsInFlight_ > 0) {
        // After a password change the gateway's session of the earlier
        // login is still open (the gateway need not end it), and the engine
        // takes no login beside it: that session is logged out, keeping the
        // client state as after a kick-out, and the new login follows.
        WipeString(*plain);
        heldLogin_ = true;
        heldLoginUser_ = request.content->username;
        heldLoginPassword_ = request.content->password;
        // The kick-out of the earlier login cannot come any more.
        modifyPwdKickout_ = false;
        PELK_WRITE_LOG(kLogLevelNotice, "dosslauth the earlier session is open : logout first");
        if (logoutsInFlight_ == 0) {
            notNeedResetCsdkInitState_ = true;
            logOut();
        }
        return;
    }
    sendLogin(request.content->username, *plain);
}

void PacketTunnelProvider::sendHeldLogin() {
    heldLogin_ = false;
    const std::string user = std::move(heldLoginUser_);
    heldLoginUser_.clear();
    std::optional<std::string> plain = decryptWithPassword(heldLoginPassword_);
    WipeString(heldLoginPassword_);
    heldLoginPassword_.clear();
    if (!plain || plain->empty() || !engineStarted_) {
        PELK_WRITE_LOG(kLogLevelErr, "dosslauth user info error");
        return;
    }
    sendLogin(user, *plain);
}

void PacketTunnelProvider::startNem() {
    const SslStartNemInfo info = BuildStartNemInfo(optionConfig_);
    callEntry(kFuncCnemStart, MSG_TUNNEL_START_FAILED, [&] { return engine_->startNem(info); });
}

// ---- tunnel results, logout and reconnect ----

void PacketTunnelProvider::tunnelResult(uint32_t code) {
    if (code == MSG_TUNNEL_FORCED_OFFLINE || code == MSG_TUNNEL_DHCP_RENEW_FAILED) {
        isNeedStopTunnel_ = true;
        if (modifyPwdKickout_) {
            // The kick-out is the expected end of the login before a password
            // change.
            isNeedStopTunnel_ = false;
            modifyPwdKickout_ = false;
        }
        const std::string name = ProfileText(optionConfig_, kConnectionNameKey);
        (void)KeyChainManager::getInstance().update(
            kVpnInfoKey, [&name](std::optional<ios::Value> &stored) {
                return ClearStoredAutoReconnect(stored, name);
            });
    } else if (code == MSG_TUNNEL_RECONNECT_FAILED) {
        startReconnectTimer();
    } else if ((code == MSG_TUNNEL_UDP_FAILED || code == MSG_TUNNEL_START_FAILED) && tunnelWasUp_) {
        // The tunnel of a running connection ended under it: its UDP path
        // stopped carrying traffic, or the tunnel itself failed (the gateway
        // took its address back with IP UNAVAILABLE, a frame it could not
        // read). Nothing passes any more, so the tunnel ends, with its
        // routes and DNS, as after the gateway's end of it. The profile
        // still reconnects on its own: elsewhere, or later, it may come up.
        isNeedStopTunnel_ = true;
    }
    notNeedResetCsdkInitState_ = true;
    logOut();
    if (code == MSG_TUNNEL_START_FAILED || code == MSG_TUNNEL_UDP_FAILED ||
        code == MSG_TUNNEL_VNIC_ERROR) {
        stepFailed("tunnel start");
    }
}

void PacketTunnelProvider::logOut() {
    ++logoutsInFlight_;
    (void)engine_->logOut();
}

void PacketTunnelProvider::logoutComplete() {
    if (logoutsInFlight_ > 0) {
        --logoutsInFlight_;
    }
    if (logoutsInFlight_ > 0) {
        // The end of a later logout is still to come.
        return;
    }
    sessionOpen_ = false;
    if (!notNeedResetCsdkInitState_ || isNeedStopTunnel_) {
        engine_->reset();
        engineStarted_ = false;
        loginSent_ = false;
        loginUnderway_ = false;
        if (stopHandler_) {
            completeStop();
        }
    }
    if (isNeedStopTunnel_) {
        PELK_WRITE_LOG(kLogLevelNotice, "receiveMessageFromCSDK cancelTunnel");
        isNeedStopTunnel_ = false;
        cancelTunnel(std::nullopt);
    }
    if (heldLogin_ && !stopping_) {
        sendHeldLogin();
    }
}

void PacketTunnelProvider::startReconnectTimer() {
    stopReconnectTimer();
    reconnectTimer_ = true;
    scheduleReconnect(reconnectGeneration_);
}

void PacketTunnelProvider::scheduleReconnect(uint64_t generation) {
    postAfter(kReconnectInterval, [this, generation] {
        if (generation != reconnectGeneration_ || !reconnectTimer_ || stopping_) {
            return;
        }
        reconnectToGateway();
        scheduleReconnect(generation);
    });
}

void PacketTunnelProvider::stopReconnectTimer() {
    reconnectTimer_ = false;
    ++reconnectGeneration_;
}

// ---- stop ----

bool PacketTunnelProvider::noSession() const {
    return (!loginSent_ || sequenceFailedBeforeLogin_) && logoutsInFlight_ == 0;
}

void PacketTunnelProvider::beginStop(StopCompletion completion) {
    stopping_ = true;
    cancelWaits();
    KeyChainManager::resetInstance();
    notNeedResetCsdkInitState_ = false;
    stopHandler_ = std::move(completion);
    if (!startCompleted_ && completionHandler_) {
        completeStart(ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, "stopped"));
    }
    if (!engineStarted_) {
        completeStop();
        return;
    }
    // Without a session (the login form was never answered, or the sequence
    // ended before its login) the engine's logout would report nothing,
    // leaving the app on "disconnecting" until the bound below.
    const bool withoutSession = noSession();
    if (withoutSession && !stepUnderway_) {
        stopWithoutSession();
        return;
    }
    const uint64_t generation = ++stopGeneration_;
    if (withoutSession) {
        PELK_WRITE_LOG(kLogLevelNotice, "stopTunnel no session : waiting for the step under way");
    } else if (loginUnderway_ && logoutsInFlight_ == 0) {
        // A logout now would find no session to name (the first login) or
        // the one before (a reconnect's), and the gateway's answer, when it
        // comes, would open a session nobody ends: its answer comes first.
        PELK_WRITE_LOG(kLogLevelNotice,
                       "stopTunnel login under way : logging out after its answer");
        postAfter(kStopLoginAnswerBound, [this, generation] {
            if (generation == stopGeneration_ && stopHandler_ && loginUnderway_ &&
                logoutsInFlight_ == 0) {
                PELK_WRITE_LOG(kLogLevelNotice,
                               "stopTunnel the login did not answer in time : logging out");
                logOut();
            }
        });
    } else if (logoutsInFlight_ == 0) {
        // A logout already under way ends the stop as well.
        logOut();
    }
    postAfter(kStopLogoutBound, [this, generation] {
        if (generation == stopGeneration_ && stopHandler_) {
            PELK_WRITE_LOG(kLogLevelErr, "stopTunnel logout did not end in time");
            completeStop();
        }
    });
}

void PacketTunnelProvider::stopWithoutSession() {
    PELK_WRITE_LOG(kLogLevelNotice, "stopTunnel no session : stopped at once");
    sessionOpen_ = false;
    engine_->reset();
    engineStarted_ = false;
    loginSent_ = false;
    loginUnderway_ = false;
    completeStop();
}

void PacketTunnelProvider::completeStop() {
    ++stopGeneration_;
    StopCompletion done = std::move(stopHandler_);
    stopHandler_ = nullptr;
    if (done) {
        done();
    }
}

void PacketTunnelProvider::cancelWaits() {
    stopReconnectTimer();
    ++credentialsGeneration_;
    waitingForCredentials_ = false;
    ++loginRetryGeneration_;
    WipeString(lastLoginPassword_);
    lastLoginPassword_.clear();
    heldLogin_ = false;
    WipeString(heldLoginPassword_);
    heldLoginPassword_.clear();
}

void PacketTunnelProvider::stepFailed(const char *what) {
    if (isAutoConnect_ && !startCompleted_) {
        failStart(std::string(what) + " failed");
    }
}

void PacketTunnelProvider::failStart(const std::string &why) {
    const ios::NEError error = ios::NEError::vpn(ios::NEVPNError::kConnectionFailed, why);
    if (!startCompleted_ && completionHandler_) {
        completeStart(error);
        return;
    }
    cancelTunnel(error);
}

void PacketTunnelProvider::completeStart(const std::optional<ios::NEError> &error) {
    startCompleted_ = true;
    if (completionHandler_) {
        completionHandler_(error);
    }
}

// ---- the tunnel flow's reports ----

void PacketTunnelProvider::tunnelUp(uint32_t route_mode) {
    PELK_WRITE_LOG(kLogLevelNotice, "csdkCNEMInfoCallBack callback");
    // Queued ahead of the settings' answer, which comes only after the
    // settings went to the system.
    post([this, route_mode] { pendingRouteMode_ = route_mode; });
}

void PacketTunnelProvider::tunnelSettingsApplied(const std::optional<ios::NEError> &error) {
    post([this, error] {
        if (error) {
            PELK_WRITE_LOG(kLogLevelErr, "setTunnelNetworkSettings failed : %s",
                           ios::log_escaped(ios::describe(*error)).c_str());
            // The app waits for the tunnel after the login: it hears why the
            // tunnel cannot run (another service's tunnel came up meanwhile,
            // a route the kernel refused) before the tunnel ends.
            WriteAppEXResult(SettingsRefusedRecord(*error));
            if (!startCompleted_ && completionHandler_) {
                completeStart(error);
            } else {
                // A tunnel that ran before (a reconnect's settings) cannot
                // go on without its settings.
                cancelTunnel(error);
            }
            return;
        }
        loginRetries_ = 0;
        tunnelWasUp_ = true;
        // Only now is the tunnel up for the app: its routes and resolver
        // are in force.
        WriteAppEXResult(TunnelUpRecord(pendingRouteMode_));
        completeStart(std::nullopt);
        if (reconnectTimer_) {
            stopReconnectTimer();
            DeleteAppEXResult();
        }
    });
}

// ---- provider messages ----

uint32_t PacketTunnelProvider::modifyPassword(const SslModifyPwdInfo &info) {
    if (logOnly() || !engineStarted_) {
        return 1;
    }
    return engine_->modifyPwd(info);
}

void PacketTunnelProvider::modifyPasswordResult(uint32_t code) {
    if (std::optional<ios::Dictionary> record = AppEXResultFor(StepFailure(kFuncModifyPwd, code))) {
        WriteAppEXResult(*record);
    }
}

ProviderState PacketTunnelProvider::state() {
    ProviderState s;
    ios::dispatch_sync(*state_queue_, [this, &s] {
        s.isGetLogRunningMode = isGetLogRunningMode_;
        s.isAutoConnect = isAutoConnect_;
        s.startCompleted = startCompleted_;
        s.stopPending = static_cast<bool>(stopHandler_);
        s.engineStarted = engineStarted_;
        s.notNeedResetCsdkInitState = notNeedResetCsdkInitState_;
        s.isNeedStopTunnel = isNeedStopTunnel_;
        s.modifyPwdKickout = modifyPwdKickout_;
        s.reconnectTimer = reconnectTimer_;
        s.waitingForCredentials = waitingForCredentials_;
        s.loginSent = loginSent_;
        s.logoutsInFlight = logoutsInFlight_;
        s.loginRetries = loginRetries_;
        s.optionConfig = optionConfig_;
    });
    return s;
}

}  // namespace pelk::ext
