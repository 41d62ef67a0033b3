/*
 * Runs one VPN tunnel from launch to end: it makes the TUN device, starts the extension process,
 * exchanges frames with it over a socket pair and applies the network settings it asks for.
 * start() builds all of this on the loop and sends the start frame; from then on loop callbacks
 * for frames, channel closure, timers and process exit drive the state. Each way of ending passes
 * through close_channel(), which leaves the extension a bounded time to exit, and
 * on_process_exit() then calls finish(), which gives back the host's network and reports the end.
 * App messages travel beside this under ids of the session's own, kept in messages_ until answered
 * or dropped.
 */
#include "ios_layer/network_extension/service/vpnd_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/settings_validator.h"

namespace pelk::ios::ne {
namespace {

// A start that only fetches the extension's logs: it never has settings.
bool log_only_start(const std::optional<Json> &options) {
    // Absent options give no action, so they count as an ordinary start. Options of {"action":
    // "getLog"} make this true, and start() then skips the check for another service's claim on
    // the host.
    const std::string *action = options ? json_string(*options, "action") : nullptr;
    return action != nullptr && *action == "getLog";
}

}  // namespace

const char *session_state_name(Session::State state) {
    switch (state) {
        case Session::State::kConnecting:
            return "connecting";
        case Session::State::kConnected:
            return "connected";
        case Session::State::kReasserting:
            return "reasserting";
        case Session::State::kDisconnecting:
            return "disconnecting";
        case Session::State::kEnded:
            return "ended";
    }
    return "unknown";
}

Session::Session(EventLoop &loop, std::string identifier, std::string label, Bounds bounds,
                 Hooks hooks)
    : loop_(loop),
      identifier_(std::move(identifier)),
      label_(std::move(label)),
      bounds_(bounds),
      hooks_(std::move(hooks)) {}

// The callbacks registered with the loop hold bare pointers to this session or its applier, so
// timers and watches have to go before the members do. exit_fd() is skipped once process_gone_ is
// set, because whoever set that flag has unwatched it as well.
Session::~Session() {
    loop_.cancel(stop_timer_);
    loop_.cancel(exit_timer_);
    if (process_ && !process_gone_) {
        loop_.unwatch(process_->exit_fd());
    }
    if (process_ && process_->output_fd() >= 0) {
        loop_.unwatch(process_->output_fd());
    }
    if (applier_) {
        for (const int watched : {applier_->host_change_fd(), applier_->resolver_watch_fd()}) {
            if (watched >= 0) {
                loop_.unwatch(watched);
            }
        }
    }
    // A session torn down before its end (the service failing at start-up)
    // still takes its settings out; the process is killed by its owner.
    if (applier_) {
        // After an ordinary end finish() has already cleared the applier, so this is then a
        // repeated clear.
        applier_->clear();
    }
}

// Returns the running session, or null with *error filled in; error must not be null. A failure
// after the session object exists destroys it on return, and its destructor undoes the watches and
// settings made so far.
std::unique_ptr<Session> Session::start(EventLoop &loop, ServicePlatform &platform,
                                        const ConfigurationRecord &config,
                                        const std::optional<Json> &options, Bounds bounds,
                                        Hooks hooks, NEError *error) {
    auto fail = [&](const std::string &why) -> std::unique_ptr<Session> {
        foundation_log(LogLevel::kError, "pelkvpnd: tunnel of %s not started: %s",
                       log_escaped(config.identifier).c_str(), why.c_str());
        *error = NEError::vpn(NEVPNError::kConnectionFailed, why);
        return nullptr;
    };
    // The name is the user's text: escaped once here for every line that
    // names the session.
    std::unique_ptr<Session> s(new Session(loop, config.identifier,
                                           "\"" + log_escaped(config.localized_description) + "\"",
                                           bounds, std::move(hooks)));
    // Kept in the session because the claim is made later, by claim_host() when the first settings
    // arrive.
    s->claim_host_ = platform.claim_host;
    // The host's network is claimed at the first settings, not here (see
    // host_claim.h). While another service's tunnel holds it, the start is
    // refused before anything of this one is made, as its settings would
    // be.
    if (!log_only_start(options) && platform.host_claimed_elsewhere) {
        if (std::optional<NEError> refused = platform.host_claimed_elsewhere()) {
            // This refusal does not go through fail(), which would replace its error code with
            // kConnectionFailed; the caller gets the platform's own error.
            foundation_log(LogLevel::kError, "pelkvpnd: tunnel of %s not started: %s",
                           log_escaped(config.identifier).c_str(),
                           log_escaped(refused->localized_description).c_str());
            *error = *refused;
            return nullptr;
        }
    }
    std::string why;
    std::optional<TunDevice> tun = platform.tun->create(&why);
    if (!tun) {
        return fail(why);
    }
    s->tun_ = std::move(*tun);
    s->applier_ = platform.make_applier();
    // The bare applier pointer in the callback stays good because the session owns the applier and
    // its destructor unwatches the descriptor first. A negative descriptor means there is nothing
    // to watch.
    if (NetworkApplier *applier = s->applier_.get(); applier->host_change_fd() >= 0) {
        loop.watch(applier->host_change_fd(), EPOLLIN,
                   [applier](uint32_t) { applier->on_host_change(); });
    }
    if (NetworkApplier *applier = s->applier_.get(); applier->resolver_watch_fd() >= 0) {
        loop.watch(applier->resolver_watch_fd(), EPOLLIN,
                   [applier](uint32_t) { applier->on_resolver_change(); });
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return fail(std::string("socketpair: ") + std::strerror(errno));
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The extension gets a duplicate, passed with the start frame, while the session keeps its own
    // descriptor for applying settings until finish(). The duplicate exists before the launch, so
    // close-on-exec keeps it from leaking into the new process as an inherited descriptor.
    UniqueFd tun_copy(::fcntl(s->tun_.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!tun_copy) {
        return fail(std::string("dup: ") + std::strerror(errno));
    }
    // The extension's end is moved away, not copied: our end reads end of stream only when no copy
    // of the other end is left open.
    s->process_ = platform.launcher->launch(std::move(theirs), &why);
    if (!s->process_) {
        return fail(why);
    }
    // The callbacks below keep this pointer after start() returns. It stays valid because
    // returning the unique_ptr hands over ownership without moving the session itself.
    Session *raw = s.get();
    s->channel_ =
        std::make_unique<FrameConnection>(loop, std::move(ours), "extension of " + s->label_);
    Frame start;
    start.type = MessageType::kProviderStart;
    // config.protocol is dereferenced here, so it must be set. "options" is added only when the
    // caller gave some, so the extension can tell none from an empty object.
    start.body = {{"protocol", protocol_to_json(*config.protocol)}};
    if (options) {
        start.body["options"] = *options;
    }
    if (const int output = s->process_->output_fd(); output >= 0) {
        loop.watch(output, EPOLLIN, [raw, output](uint32_t) {
            // A false result ends the watch: a descriptor at end of file stays readable, and the
            // loop would otherwise call this again and again.
            if (!raw->process_->read_output()) {
                raw->loop_.unwatch(output);
            }
        });
    }
    // The steps run in order and the first failure skips the rest: the exit is watched before
    // anything is sent, and the channel has its callbacks before the start frame leaves with the
    // TUN descriptor. All three failures share the cleanup below.
    if (!loop.watch(s->process_->exit_fd(), EPOLLIN, [raw](uint32_t) { raw->on_process_exit(); }) ||
        !s->channel_->start([raw](Frame f) { raw->on_frame(std::move(f)); },
                            [raw](const std::string &w) { raw->on_channel_closed(w); }) ||
        !s->channel_->send(start, std::move(tun_copy))) {
        // Mostly an extension that ended at once: give it the exit bound
        // to be gone, so that its status and last words are reported.
        pollfd p{s->process_->exit_fd(), POLLIN, 0};
        // Waits on the calling thread for at most bounds.exit milliseconds, 1000 with the default
        // bounds of a log-only tunnel. Only a result of 1 means the process has exited; a timeout
        // gives 0 and leads to the kill, so that the reap below has an exit to collect.
        const bool ended = ::poll(&p, 1, static_cast<int>(bounds.exit.count())) == 1;
        if (!ended) {
            s->process_->kill();
        }
        int status = 0;
        s->process_->reap(&status);
        // Keeps the destructor, which runs when this function returns null, from unwatching
        // exit_fd() a second time.
        s->process_gone_ = true;
        loop.unwatch(s->process_->exit_fd());
        if (s->process_->output_fd() >= 0) {
            // The loop has not turned since the output was put under watch, so what the extension
            // wrote is still unread and has to be fetched before asking for its last line.
            s->process_->read_output();
        }
        const std::string last = s->process_->last_output_line();
        if (!ended) {
            return fail("the extension's channel failed");
        }
        foundation_log(LogLevel::kError,
                       "pelkvpnd: session %s: extension ended (%d, before its start completed)%s%s",
                       s->label_.c_str(), status, last.empty() ? "" : ": ",
                       log_escaped(last).c_str());
        // With status 1 and a last line of "bad key" the error reads "the extension ended (1)
        // before its start: bad key".
        return fail("the extension ended (" + std::to_string(status) + ") before its start" +
                    (last.empty() ? std::string() : ": " + last));
    }
    foundation_log(LogLevel::kNotice, "pelkvpnd: session %s started on %s (extension %ld)",
                   s->label_.c_str(), s->tun_.name.c_str(), s->process_->id());
    return s;
}

// Translates the session's state for the apps. kEnded reads as disconnected here, but set_state()
// makes no status call for it; the ended hook carries that news.
NEVPNStatus Session::status() const {
    switch (state_) {
        case State::kConnecting:
            return NEVPNStatus::kConnecting;
        case State::kConnected:
            return NEVPNStatus::kConnected;
        case State::kReasserting:
            return NEVPNStatus::kReasserting;
        case State::kDisconnecting:
            return NEVPNStatus::kDisconnecting;
        case State::kEnded:
            return NEVPNStatus::kDisconnected;
    }
    return NEVPNStatus::kInvalid;
}

void Session::set_state(State next) {
    if (next == state_) {
        return;
    }
    // The order only goes forward, apart from connected <-> reasserting.
    const bool allowed =
        next > state_ || (state_ == State::kReasserting && next == State::kConnected);
    // The test above compares the enumerators' order. Connected to reasserting passes as a step
    // forward and its reverse by the exception, while a late kConnected after kDisconnecting is
    // refused, so a stopping session cannot come back to life.
    if (!allowed) {
        foundation_log(LogLevel::kError, "pelkvpnd: session %s: %s -> %s refused", label_.c_str(),
                       session_state_name(state_), session_state_name(next));
        return;
    }
    foundation_log(LogLevel::kNotice, "pelkvpnd: session %s: %s -> %s", label_.c_str(),
                   session_state_name(state_), session_state_name(next));
    state_ = next;
    // Stays true once set, so that on_process_exit() can still tell whether the start ever
    // completed when the state has long moved on.
    connected_once_ = connected_once_ || next == State::kConnected;
    // The state is stored before the hook runs, so the hook sees the new one. The final state is
    // left to the ended hook in finish().
    if (next != State::kEnded && hooks_.status) {
        hooks_.status(*this, status());
    }
}

// Asks the extension to stop and returns at once; the end is reported later, after its process
// exits. Only the first call counts, so a later reason never replaces the first.
void Session::stop(NEProviderStopReason reason) {
    if (stop_requested_ || state_ >= State::kDisconnecting) {
        return;
    }
    // Without this flag on_frame() would ignore the extension's kStopCompleted as unasked.
    stop_requested_ = true;
    set_state(State::kDisconnecting);
    Frame frame;
    frame.type = MessageType::kProviderStop;
    frame.body = {{"reason", static_cast<int>(reason)}};
    // With no way to deliver the stop there is no completion to wait for, so the session goes
    // straight to the exit bound.
    if (!channel_ || !channel_->send(frame)) {
        close_channel();
        return;
    }
    // An extension that answers nothing meets three bounds in a row. With one second each, the
    // channel closes after 1 s, the process is terminated after 2 s and killed after 3 s.
    stop_timer_ = loop_.after(bounds_.stop, [this] {
        stop_timer_ = 0;
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: session %s: no stop completion within %lld ms", label_.c_str(),
                       static_cast<long long>(bounds_.stop.count()));
        close_channel();
    });
}

// An empty result means the message was handed to the channel; its outcome comes later through the
// message_reply or message_dropped hook, and only if wants_reply is set. An error means it was not
// taken.
std::optional<NEError> Session::send_message(uint64_t client, uint32_t request, bool wants_reply,
                                             std::vector<uint8_t> payload) {
    if (!active() || !channel_ || !channel_->open()) {
        return NEError::vpn(NEVPNError::kConnectionFailed, "no tunnel runs");
    }
    if (messages_.size() >= kMaxPendingMessages) {
        return NEError::vpn(NEVPNError::kConnectionFailed,
                            "too many messages wait for the extension");
    }
    // Apps number their requests independently, so two of them may both use request 7. The
    // session's own id keeps their answers apart, and the stored entry leads back to client and
    // request.
    const uint32_t id = next_message_++;
    Frame frame;
    frame.type = MessageType::kAppMessage;
    frame.id = id;
    frame.payload = std::move(payload);
    // Messages that want no reply are recorded too: they count towards kMaxPendingMessages until
    // the extension answers, and that answer is then recognised.
    messages_[id] = PendingMessage{client, request, wants_reply};
    if (!channel_->send(frame)) {
        // An entry left behind would be reported as dropped later, on top of the error returned
        // here.
        messages_.erase(id);
        return NEError::vpn(NEVPNError::kConnectionFailed, "the extension's channel failed");
    }
    return std::nullopt;
}

// The entries stay and only lose their wish for a reply. Erasing them would make the extension's
// later answers look like answers to unknown messages.
void Session::forget_client(uint64_t client) {
    for (auto &[id, m] : messages_) {
        if (m.client == client) {
            m.wants_reply = false;
        }
    }
}

void Session::on_frame(Frame frame) {
    switch (frame.type) {
        case MessageType::kStartCompleted:
            on_start_completed(frame);
            return;
        case MessageType::kSetSettings:
            on_settings(frame);
            return;
        case MessageType::kStopCompleted:
            if (stop_requested_) {
                close_channel();
            } else {
                foundation_log(LogLevel::kWarning,
                               "pelkvpnd: session %s: stop completed unasked: ignored",
                               label_.c_str());
            }
            return;
        case MessageType::kAppMessageReply:
        case MessageType::kAppMessageDropped: {
            auto it = messages_.find(frame.id);
            if (it == messages_.end()) {
                foundation_log(LogLevel::kWarning,
                               "pelkvpnd: session %s: answer to unknown message %u: ignored",
                               label_.c_str(), frame.id);
                return;
            }
            // The entry is copied and erased before a hook is called, so the hook finds messages_
            // already up to date.
            const PendingMessage m = it->second;
            messages_.erase(it);
            if (!m.wants_reply) {
                return;
            }
            if (frame.type == MessageType::kAppMessageDropped) {
                hooks_.message_dropped(m.client, m.request);
                return;
            }
            std::optional<std::vector<uint8_t>> reply;
            // An empty payload alone cannot say whether the provider replied with no bytes or with
            // nothing. With hasData true the app gets an empty vector, otherwise no value.
            if (json_bool(frame.body, "hasData").value_or(false)) {
                reply = std::move(frame.payload);
            }
            hooks_.message_reply(m.client, m.request, std::move(reply));
            return;
        }
        case MessageType::kCancelTunnel: {
            const std::optional<NEError> error = error_from_json(frame.body);
            foundation_log(LogLevel::kNotice, "pelkvpnd: session %s: the extension cancels%s%s",
                           label_.c_str(), error ? ": " : "",
                           error ? log_escaped(describe(*error)).c_str() : "");
            // A cancel takes the same path as an app's stop, so the extension still receives a
            // stop frame and has bounds_.stop to complete it.
            stop(error ? NEProviderStopReason::kProviderFailed : NEProviderStopReason::kNone);
            return;
        }
        case MessageType::kReasserting: {
            const bool on = json_bool(frame.body, "reasserting").value_or(false);
            // Checked here because set_state() would accept a jump from connecting to reasserting
            // as a step forward. A frame that does not fit the current state is ignored.
            if (on && state_ == State::kConnected) {
                set_state(State::kReasserting);
            } else if (!on && state_ == State::kReasserting) {
                set_state(State::kConnected);
            }
            return;
        }
        default:
            foundation_log(LogLevel::kError,
                           "pelkvpnd: session %s: the extension sent a %s frame: closing",
                           label_.c_str(), message_type_name(frame.type));
            channel_->close();
            on_channel_closed("a frame only the service sends");
            return;
    }
}

void Session::on_start_completed(const Frame &frame) {
    const std::optional<NEError> error = error_from_json(frame.body);
    if (state_ != State::kConnecting) {
        // The extension completes its start again after each reconnect.
        return;
    }
    if (!error) {
        set_state(State::kConnected);
        return;
    }
    foundation_log(LogLevel::kError, "pelkvpnd: session %s: the start failed: %s", label_.c_str(),
                   log_escaped(describe(*error)).c_str());
    // No stop frame is sent to an extension whose start failed. Closing the channel tells it to
    // go, and the session ends when its process exits.
    set_state(State::kDisconnecting);
    close_channel();
}

// Sends one answer for each request, also for a clear, under the request's id so that the
// extension can match it. An answer without "error" means the request was carried out.
void Session::on_settings(const Frame &frame) {
    Frame answer;
    answer.type = MessageType::kSettingsApplied;
    answer.id = frame.id;
    std::optional<NEError> error;
    auto settings = frame.body.find("settings");
    if (!active()) {
        error = NEError::tunnel(NETunnelProviderError::kNetworkSettingsCanceled,
                                "the tunnel is stopping");
    } else if (settings == frame.body.end() || settings->is_null()) {
        // The claim stays until the session ends: a provider may clear its
        // settings for a reconnect and send them again, and another
        // service's tunnel must not take the host in between.
        applier_->clear();
        foundation_log(LogLevel::kNotice, "pelkvpnd: session %s: settings cleared", label_.c_str());
    } else {
        std::string why;
        // Validation comes before the claim, so invalid settings never take the host's network.
        // Once made, the claim is kept even if applying then fails.
        std::optional<ValidatedSettings> valid = validate_tunnel_settings(*settings, &why);
        if (!valid) {
            error = NEError::tunnel(NETunnelProviderError::kNetworkSettingsInvalid, why);
        } else if (std::optional<NEError> refused = claim_host()) {
            // Another service's tunnel came up since this one started: the
            // provider hears that cause itself, as a start refused for it
            // does, so that the person is told a connection runs.
            error = refused->is(VpnServiceError::kHostNetworkInUse)
                        ? *refused
                        : NEError::tunnel(NETunnelProviderError::kNetworkSettingsFailed,
                                          refused->localized_description);
        } else if (std::optional<std::string> failed = applier_->apply(tun_, *valid)) {
            error = NEError::tunnel(NETunnelProviderError::kNetworkSettingsFailed, *failed);
        }
    }
    if (error) {
        foundation_log(LogLevel::kError, "pelkvpnd: session %s: settings refused: %s",
                       label_.c_str(), log_escaped(describe(*error)).c_str());
        answer.body["error"] = error_to_json(*error);
    }
    channel_->send(answer);
}

void Session::on_channel_closed(const std::string &why) {
    foundation_log(LogLevel::kNotice, "pelkvpnd: session %s: extension channel closed (%s)",
                   label_.c_str(), why.c_str());
    // active() has to be read before the state changes below. The result is remembered because the
    // process exit arrives later, when the state no longer shows that the tunnel went down by
    // itself.
    ended_unasked_ = ended_unasked_ || active();
    set_state(State::kDisconnecting);
    close_channel();
}

// May be called more than once on the way down, for example at the stop's completion and again
// when the process exits.
void Session::close_channel() {
    loop_.cancel(stop_timer_);
    stop_timer_ = 0;
    if (channel_) {
        channel_->close();
    }
    drop_messages();
    // A process already gone needs no bound, and a running timer is left alone: starting it anew
    // with each call would put off the termination.
    if (process_gone_ || exit_timer_ != 0) {
        return;
    }
    // Without its channel the extension ends by itself; if it does not, it
    // is terminated, then killed.
    exit_timer_ = loop_.after(bounds_.exit, [this] {
        foundation_log(LogLevel::kWarning, "pelkvpnd: session %s: extension terminated",
                       label_.c_str());
        process_->terminate();
        // The second timer takes the place of the first in exit_timer_, so on_process_exit() and
        // the destructor cancel whichever step is pending.
        exit_timer_ = loop_.after(bounds_.exit, [this] {
            foundation_log(LogLevel::kWarning, "pelkvpnd: session %s: extension killed",
                           label_.c_str());
            process_->kill();
            exit_timer_ = 0;
        });
    });
}

void Session::drop_messages() {
    std::map<uint32_t, PendingMessage> dropped;
    // The map is emptied before any hook runs, so a hook that reaches back into messages_, as
    // forget_client() does, cannot disturb this loop.
    dropped.swap(messages_);
    for (const auto &[id, m] : dropped) {
        if (m.wants_reply) {
            hooks_.message_dropped(m.client, m.request);
        }
    }
}

// Completes each end of a started session, whether the extension left by itself, after a stop or
// by a kill.
void Session::on_process_exit() {
    // The descriptor stays readable after the exit, so it is unwatched first or the loop would
    // report the same exit again.
    loop_.unwatch(process_->exit_fd());
    int status = 0;
    if (!process_->reap(&status)) {
        foundation_log(LogLevel::kError, "pelkvpnd: session %s: extension not collected: %s",
                       label_.c_str(), std::strerror(errno));
    }
    // Set before close_channel() below, which would otherwise start an exit timer for a process
    // that is no longer there.
    process_gone_ = true;
    loop_.cancel(exit_timer_);
    exit_timer_ = 0;
    // What it wrote last tells why an extension ended that never got far.
    const int output = process_->output_fd();
    // Output written just before the exit may not have reached the loop's own watch yet, so it is
    // read once more before the last line is taken.
    if (output >= 0 && !process_->read_output()) {
        loop_.unwatch(output);
    }
    // Nobody asked for this end: the app tells the person why the tunnel
    // went.
    const bool unasked = ended_unasked_ || active();
    // After a clean end that was asked for, the last line is whatever the
    // extension logged last, which says nothing about the end.
    const bool clean = status == 0 && connected_once_ && !unasked;
    // Status 0 after an asked stop of a connected tunnel gives no line. Status 0 from an extension
    // that never connected still gives one, as it may hold the cause.
    const std::string last = clean ? std::string() : process_->last_output_line();
    foundation_log(status == 0 ? LogLevel::kNotice : LogLevel::kError,
                   "pelkvpnd: session %s: extension ended (%d%s)%s%s", label_.c_str(), status,
                   connected_once_ ? "" : ", before its start completed", last.empty() ? "" : ": ",
                   log_escaped(last).c_str());
    // Recorded before finish() calls the ended hook, so the cause is in place when the owner hears
    // of the end.
    if (unasked) {
        disconnect_error_ =
            NEError::connection(NEVPNConnectionError::kPluginFailed,
                                "the extension ended (" + std::to_string(status) + ")");
    }
    // Does nothing if the session was already stopping. Otherwise the status hook hears
    // disconnecting before the end is reported.
    set_state(State::kDisconnecting);
    close_channel();
    finish();
}

// An empty result means the host is held or that the platform has no claim to make. The first
// successful claim is kept, so later settings of the same session return at once.
std::optional<NEError> Session::claim_host() {
    if (claim_ || !claim_host_) {
        return std::nullopt;
    }
    NEError error;
    claim_ = claim_host_(&error);
    if (!claim_) {
        return error;
    }
    return std::nullopt;
}

// The settings come out while the claim is still held, so no other service's tunnel can take the
// host with these still in place. The hook runs last, here and in on_process_exit(), so no member
// is used after the owner has been told.
void Session::finish() {
    applier_->clear();
    claim_.reset();
    tun_.fd.reset();
    set_state(State::kEnded);
    if (hooks_.ended) {
        hooks_.ended(*this);
    }
}

}  // namespace pelk::ios::ne
