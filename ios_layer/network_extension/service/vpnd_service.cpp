#include "ios_layer/network_extension/service/vpnd_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

constexpr int kListenBacklog = 16;
// Connections taken each time the loop finds the listener ready. The
// listener stays ready while more wait, so the rest are taken on the loop's
// next turn, after the apps' requests, the extension and the signals that
// were ready beside it: another user connecting without pause (each refused
// at once) then costs root's apps a turn of the loop, not the loop. As many
// as the backlog holds, so that a quiet service takes them all in one turn.
constexpr int kAcceptsPerWake = kListenBacklog;
// A new app connection may not be closed to make room for another until the
// loop has read from it or this long has passed: a connection made an
// instant ago has not had its chance to send its first request.
constexpr std::chrono::milliseconds kFirstFrameChance{1000};
constexpr int kProtocolVersion = 1;
constexpr const char *kLockName = "pelkvpnd.lock";

// Start options that ask the extension for its logs alone: no login, no
// network settings, a tunnel only the asking app has any use for.
bool starts_for_logs(const std::optional<Json> &options) {
    const std::string *action = options ? json_string(*options, "action") : nullptr;
    return action != nullptr && *action == "getLog";
}

std::optional<std::string> identifier_of(const Frame &frame) {
    const std::string *id = json_string(frame.body, "identifier");
    if (id == nullptr || !is_configuration_identifier(*id)) {
        return std::nullopt;
    }
    return *id;
}

}  // namespace

std::string lock_folder_path(const ServiceOptions &options, const PrivateDir &service_folder) {
    if (!options.lock_dir.empty()) {
        return options.lock_dir;
    }
    return ::geteuid() == 0 ? kRuntimeLockFolder : service_folder.path();
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {
    if (options_.runtime_dir.empty()) {
        options_.runtime_dir = options_.state_dir + "/run";
    }
}

Service::~Service() {
    // Settings come out and the extension is ended even when the loop
    // stopped early.
    session_.reset();
    clients_.clear();
    if (listener_ && runtime_) {
        ::unlinkat(runtime_->fd(), kServiceSocketName, 0);
    }
    if (runtime_) {
        runtime_->remove_if_made(options_.user);
    }
    if (lock_folder_ && runtime_lock_) {
        lock_folder_->remove_lock(runtime_lock_name_, std::move(runtime_lock_));
    }
}

bool Service::open(const PlatformFactory &make_platform, std::string *why) {
    if (!loop_.valid()) {
        *why = "no event loop";
        return false;
    }
    // The state folder is never made here; it and every folder above it
    // must be root's or the served user's, reached without a link, and
    // nobody else may put or swap anything in it.
    std::string state_why;
    const std::optional<SafeFolder> state =
        open_folder_safely(options_.state_dir, options_.user, false, &state_why);
    if (!state) {
        *why = "state folder refused: " + state_why;
        return false;
    }
    if (const std::string unsafe = writable_by_others(state->st, options_.state_dir);
        !unsafe.empty()) {
        *why = "state folder refused: " + options_.state_dir + ": " + unsafe;
        return false;
    }
    folder_ = PrivateDir::open(options_.state_dir + "/" + kServiceFolderName, ::geteuid(),
                               ::getegid(), options_.user, why);
    if (!folder_) {
        return false;
    }
    auto held_by = [](pid_t holder) {
        return holder > 0 ? "another pelkvpnd (process " + std::to_string(holder) + ") serves "
                          : std::string("another pelkvpnd serves ");
    };
    pid_t holder = 0;
    lock_ = folder_->lock(kLockName, &holder);
    if (!lock_) {
        *why = held_by(holder) + options_.state_dir;
        return false;
    }
    // The runtime folder is the user's: it may never turn out to be the
    // service's own folder, swapped in under its name.
    runtime_ = PrivateDir::open(options_.runtime_dir, options_.user, options_.group, options_.user,
                                why, &folder_->status());
    if (!runtime_) {
        return false;
    }
    // A service of another state folder may serve the same runtime folder:
    // the lock that keeps its socket from being taken over lives in root's
    // own folder (one in the runtime folder, or the folder itself, would be
    // the user's to hold or replace), named by the folder's device and inode.
    lock_folder_ = PrivateDir::open(lock_folder_path(options_, *folder_), ::geteuid(), ::getegid(),
                                    ::geteuid(), why);
    if (!lock_folder_) {
        runtime_.reset();
        return false;
    }
    runtime_lock_name_ = "runtime-" + std::to_string(runtime_->status().st_dev) + "-" +
                         std::to_string(runtime_->status().st_ino) + ".lock";
    runtime_lock_ = lock_folder_->lock(runtime_lock_name_, &holder);
    if (!runtime_lock_) {
        *why = held_by(holder) + "the socket in " + options_.runtime_dir;
        runtime_.reset();
        return false;
    }
    store_ = std::make_unique<ConfigStore>(*folder_);
    store_->load();
    store_->write_on_worker([this](std::function<void()> task) { loop_.post(std::move(task)); });
    platform_ = make_platform(*folder_);
    if (!platform_.tun || !platform_.launcher || !platform_.make_applier) {
        *why = "incomplete platform";
        return false;
    }
    return listen(why);
}

bool Service::listen(std::string *why) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A socket left by a service that died.
    ::unlinkat(runtime_->fd(), kServiceSocketName, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string via = runtime_->via_descriptor(kServiceSocketName);
    std::memcpy(addr.sun_path, via.c_str(), std::min(via.size() + 1, sizeof addr.sun_path - 1));
    // Anyone who can reach into the folder may connect; the folder is the
    // configured user's alone, and each peer's uid is checked at accept.
    const mode_t old = ::umask(0111);
    const int rc = ::bind(listener_.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listener_.get(), kListenBacklog) != 0) {
        *why = runtime_->path() + "/" + kServiceSocketName + ": " + std::strerror(errno);
        return false;
    }
    socket_path_ = runtime_->path() + "/" + kServiceSocketName;
    if (!loop_.watch(listener_.get(), EPOLLIN, [this](uint32_t) { accept_ready(); })) {
        *why = "listener not watched";
        return false;
    }
    foundation_log(LogLevel::kNotice, "pelkvpnd: serving uid %u on %s",
                   static_cast<unsigned>(options_.user), socket_path_.c_str());
    return true;
}

void Service::run() {
    loop_.run();
}

void Service::request_shutdown() {
    loop_.post([this] { shut_down(); });
}

void Service::shut_down() {
    if (shutting_down_) {
        return;
    }
    shutting_down_ = true;
    foundation_log(LogLevel::kNotice, "pelkvpnd: shutting down");
    loop_.cancel(rest_timer_);
    rest_timer_ = 0;
    if (listener_) {
        loop_.unwatch(listener_.get());
        listener_.reset();
        ::unlinkat(runtime_->fd(), kServiceSocketName, 0);
    }
    pending_start_.reset();
    if (session_) {
        session_->stop(NEProviderStopReason::kNone);
        return;
    }
    loop_.quit();
}

// ---- apps ----

void Service::accept_ready() {
    for (int accepts = 0; accepts < kAcceptsPerWake; ++accepts) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                return;
            }
            // The same line while nothing changes is said once, with its
            // count (notice_bound.h).
            accept_log_.log(LogLevel::kError,
                            std::string("pelkvpnd: accept: ") + std::strerror(error));
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                rest_listener();
            }
            return;
        }
        const std::optional<PeerCredentials> peer = peer_credentials(fd.get());
        if (!peer || (peer->uid != 0 && peer->uid != options_.user)) {
            refused_log_.log(LogLevel::kWarning,
                             "pelkvpnd: connection from uid " +
                                 std::to_string(peer ? static_cast<long>(peer->uid) : -1L) +
                                 " refused");
            // Told once, without waiting (the socket does not block) and
            // without reading a byte, so that the user's app says what to do
            // instead of "not running"; a peer that does not read loses it.
            static const std::vector<uint8_t> kRefusal = refusal_frame();
            (void)!::send(fd.get(), kRefusal.data(), kRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        if (!make_room_for(peer->uid)) {
            no_room_log_.log(LogLevel::kWarning, "pelkvpnd: " + std::to_string(kMaxAppClients) +
                                                     " apps of uid " + std::to_string(peer->uid) +
                                                     " connected, none idle: closing the new one");
            continue;
        }
        const uint64_t id = next_client_++;
        Client &client = clients_[id];
        client.id = id;
        client.uid = peer->uid;
        FrameConnection::Limits limits;
        limits.max_frame = kMaxRequestFrameSize;
        limits.budget = &app_budget_;
        limits.hold_reads_while_sending = true;
        limits.closing_logs = &closing_logs_;
        client.conn = std::make_unique<FrameConnection>(loop_, std::move(fd),
                                                        "app " + std::to_string(peer->pid), limits);
        const bool started = client.conn->start(
            [this, id](Frame f) {
                auto it = clients_.find(id);
                if (it != clients_.end()) {
                    on_request(it->second, std::move(f));
                }
            },
            [this, id](const std::string &) { close_client(id); },
            [this, id](const Frame &head, const std::string &why) {
                auto it = clients_.find(id);
                if (it != clients_.end()) {
                    on_unreadable_request(it->second, head, why);
                }
            });
        if (!started) {
            close_client(id);
            continue;
        }
        client.conn->set_frame_bound(options_.frame_bound);
    }
}

bool Service::make_room_for(uid_t uid) {
    // Each user's apps have room of their own: no user's connections, the
    // configured user's included, take root's place, nor root's theirs.
    size_t open_of_user = 0;
    Client *idlest = nullptr;
    for (auto &[id, client] : clients_) {
        if (!client.conn->open() || client.uid != uid) {
            continue;
        }
        ++open_of_user;
        if (client.conn->had_its_chance(kFirstFrameChance) &&
            (idlest == nullptr || client.conn->last_frame() < idlest->conn->last_frame())) {
            idlest = &client;
        }
    }
    if (open_of_user < kMaxAppClients) {
        return true;
    }
    if (idlest == nullptr) {
        return false;
    }
    evicted_log_.log(LogLevel::kWarning, "pelkvpnd: " + std::to_string(kMaxAppClients) +
                                             " apps connected: closing the idlest, " +
                                             idlest->conn->label() + ", for a new one");
    close_client(idlest->id);
    return true;
}

void Service::rest_listener() {
    if (listener_rests_ || !listener_) {
        return;
    }
    listener_rests_ = true;
    loop_.unwatch(listener_.get());
    rest_timer_ = loop_.after(kAcceptRest, [this] {
        rest_timer_ = 0;
        wake_listener();
    });
}

void Service::wake_listener() {
    if (!listener_rests_) {
        return;
    }
    listener_rests_ = false;
    loop_.cancel(rest_timer_);
    rest_timer_ = 0;
    if (listener_ && !loop_.watch(listener_.get(), EPOLLIN, [this](uint32_t) { accept_ready(); })) {
        foundation_log(LogLevel::kError, "pelkvpnd: listener not watched again");
    }
}

void Service::close_client(uint64_t id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) {
        return;
    }
    it->second.conn->close();
    if (session_) {
        session_->forget_client(id);
    }
    end_starts_for_logs_of(id);
    // Destroyed after the handler that noticed the end has returned; its
    // descriptor is then free for a connection the listener rested for.
    loop_.post([this, id] {
        clients_.erase(id);
        wake_listener();
    });
}

void Service::reply(Client &client, uint32_t request, Json body) {
    Frame frame;
    frame.type = MessageType::kResult;
    frame.id = request;
    frame.body = std::move(body);
    std::optional<std::vector<uint8_t>> bytes = encode_frame(frame);
    if (!bytes) {
        // An answer is never dropped unsaid: the app hears why instead.
        foundation_log(LogLevel::kError, "pelkvpnd: %s: answer to request %u too large",
                       client.conn->label().c_str(), request);
        frame.body = {{"error", error_to_json(NEError::vpn(NEVPNError::kConfigurationUnknown,
                                                           "the answer is too large to send"))}};
        bytes = encode_frame(frame);
    }
    if (bytes) {
        client.conn->send_encoded(std::move(*bytes));
    }
}

void Service::reply_error(Client &client, uint32_t request, const NEError &error) {
    reply(client, request, {{"error", error_to_json(error)}});
}

namespace {

Frame status_frame(const std::string &identifier, NEVPNStatus status,
                   const std::optional<NEError> &error) {
    Frame frame;
    frame.type = MessageType::kStatusChanged;
    frame.body = {{"identifier", identifier}, {"status", static_cast<int>(status)}};
    if (error) {
        frame.body["error"] = error_to_json(*error);
    }
    return frame;
}

}  // namespace

void Service::broadcast_status(const std::string &identifier, NEVPNStatus status,
                               const std::optional<NEError> &error) {
    const Frame frame = status_frame(identifier, status, error);
    for (auto &[id, client] : clients_) {
        if (client.conn->open()) {
            client.conn->send(frame);
        }
    }
}

void Service::send_status(Client &client, const std::string &identifier, NEVPNStatus status,
                          const std::optional<NEError> &error) {
    if (client.conn->open()) {
        client.conn->send(status_frame(identifier, status, error));
    }
}

void Service::report_session_status(const std::string &identifier, NEVPNStatus status,
                                    const std::optional<NEError> &error, bool for_logs,
                                    std::set<uint64_t> holders) {
    if (!for_logs) {
        return broadcast_status(identifier, status, error);
    }
    // The walk is over the copy: an app whose send fails is closed at once,
    // which takes it out of log_holders_ (and may stop the session, telling
    // the rest from inside this walk).
    for (const uint64_t id : holders) {
        if (Client *client = waiting_client(id)) {
            send_status(*client, identifier, status, error);
        }
    }
}

NEVPNStatus Service::status_of(uint64_t client, const std::string &identifier) const {
    if (session_ && session_->identifier() == identifier && sees_session(client)) {
        return session_->status();
    }
    if (pending_start_ && !pending_start_->for_logs && pending_start_->identifier == identifier) {
        return NEVPNStatus::kConnecting;
    }
    return store_->find(identifier) != nullptr ? NEVPNStatus::kDisconnected : NEVPNStatus::kInvalid;
}

Service::RequestHandler Service::handler_of(MessageType type) {
    // The frames an app sends; any other ends its connection.
    static constexpr struct {
        MessageType type;
        RequestHandler handle;
    } kAppRequests[] = {
        {MessageType::kHello, &Service::do_hello},
        {MessageType::kLoadAll, &Service::do_load_all},
        {MessageType::kLoad, &Service::do_load},
        {MessageType::kSave, &Service::do_save},
        {MessageType::kRemove, &Service::do_remove},
        {MessageType::kStart, &Service::do_start},
        {MessageType::kStop, &Service::do_stop},
        {MessageType::kSendMessage, &Service::do_send_message},
    };
    for (const auto &request : kAppRequests) {
        if (request.type == type) {
            return request.handle;
        }
    }
    return nullptr;
}

void Service::on_request(Client &client, Frame frame) {
    const RequestHandler handle = handler_of(frame.type);
    if (handle == nullptr) {
        return close_for_frame(client, frame.type);
    }
    (this->*handle)(client, frame);
}

void Service::close_for_frame(Client &client, MessageType type) {
    wrong_frame_log_.log(LogLevel::kError, "pelkvpnd: " + client.conn->label() + " sent a " +
                                               message_type_name(type) + " frame: closing");
    close_client(client.id);
}

void Service::on_unreadable_request(Client &client, const Frame &head, const std::string &why) {
    if (handler_of(head.type) == nullptr) {
        return close_for_frame(client, head.type);
    }
    // The frame was whole, so the stream reads on and the app hears why its
    // request was refused; requests the app's library builds never get here.
    unreadable_log_.log(LogLevel::kWarning, "pelkvpnd: " + client.conn->label() + ": " +
                                                message_type_name(head.type) + " request " +
                                                std::to_string(head.id) +
                                                " refused: " + log_escaped(why));
    reply_error(client, head.id,
                NEError::vpn(NEVPNError::kConfigurationInvalid, std::string("the ") +
                                                                    message_type_name(head.type) +
                                                                    " request is refused: " + why));
}

void Service::do_hello(Client &client, const Frame &frame) {
    Json statuses = Json::array();
    for (const ConfigurationRecord &r : store_->all()) {
        statuses.push_back({{"identifier", r.identifier},
                            {"status", static_cast<int>(status_of(client.id, r.identifier))}});
    }
    reply(client, frame.id, {{"version", kProtocolVersion}, {"statuses", std::move(statuses)}});
}

void Service::do_load_all(Client &client, const Frame &frame) {
    // Saves keep the answer within its bound; a file of an earlier version
    // may not have been held to it.
    if (!load_all_body_ || load_all_version_ != store_->version()) {
        load_all_body_ =
            std::make_shared<const std::string>(dump_json(configurations_body(store_->all())));
        load_all_version_ = store_->version();
    }
    const size_t size = load_all_body_->size();
    if (size > kMaxJsonBody) {
        foundation_log(LogLevel::kError, "pelkvpnd: load-all answer of %zu bytes refused", size);
        return reply_error(
            client, frame.id,
            NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                         "the configurations do not fit in one answer (" + std::to_string(size) +
                             " bytes > " + std::to_string(kMaxJsonBody) + ")"));
    }
    client.conn->send_shared(MessageType::kResult, frame.id, load_all_body_);
}

void Service::do_load(Client &client, const Frame &frame) {
    const std::optional<std::string> id = identifier_of(frame);
    const ConfigurationRecord *r = id ? store_->find(*id) : nullptr;
    if (r == nullptr) {
        return reply_error(client, frame.id,
                           NEError::vpn(NEVPNError::kConfigurationStale, "no such configuration"));
    }
    reply(client, frame.id, {{"configuration", record_to_json(*r)}});
}

void Service::do_save(Client &client, const Frame &frame) {
    const Json *config = json_object(frame.body, "configuration");
    std::string why = "no configuration";
    std::optional<ConfigurationRecord> incoming =
        config != nullptr ? record_from_json(*config, &why) : std::nullopt;
    if (!incoming) {
        return reply_error(client, frame.id, NEError::vpn(NEVPNError::kConfigurationInvalid, why));
    }
    const bool is_new = incoming->identifier.empty();
    // The file is written off the loop; this app's next request waits for
    // the answer, which comes once the file holds the change.
    client.conn->hold_reads();
    store_->save_later(std::move(*incoming), [this, id = client.id, request = frame.id,
                                              is_new](ConfigStore::SaveResult result) {
        saved(id, request, is_new, std::move(result));
    });
}

void Service::saved(uint64_t client_id, uint32_t request, bool is_new,
                    ConfigStore::SaveResult result) {
    Client *client = waiting_client(client_id);
    if (result.error) {
        if (client != nullptr) {
            reply_error(*client, request, *result.error);
            client->conn->resume_reads();
        }
        return;
    }
    const ConfigurationRecord &saved = result.saved;
    foundation_log(LogLevel::kNotice, "pelkvpnd: configuration %s saved (generation %lld%s)",
                   log_escaped(saved.identifier).c_str(), static_cast<long long>(saved.generation),
                   saved.enabled ? ", enabled" : "");
    // Status changes go out before the answer, so that the app's completion
    // already sees them; they go out when the app has left too.
    if (is_new) {
        broadcast_status(saved.identifier, NEVPNStatus::kDisconnected);
    }
    for (const std::string &id : result.disabled) {
        stop_session_of(id, NEProviderStopReason::kConfigurationDisabled);
    }
    if (!saved.enabled) {
        stop_session_of(saved.identifier, NEProviderStopReason::kConfigurationDisabled);
    }
    if (client != nullptr) {
        reply(*client, request,
              {{"identifier", saved.identifier}, {"generation", saved.generation}});
        client->conn->resume_reads();
    }
}

void Service::do_remove(Client &client, const Frame &frame) {
    const std::optional<std::string> id = identifier_of(frame);
    if (!id) {
        return reply_error(client, frame.id,
                           NEError::vpn(NEVPNError::kConfigurationInvalid, "no identifier"));
    }
    client.conn->hold_reads();
    store_->remove_later(*id, [this, client_id = client.id, request = frame.id,
                               id = *id](std::optional<NEError> error) {
        removed(client_id, request, id, std::move(error));
    });
}

void Service::removed(uint64_t client_id, uint32_t request, const std::string &id,
                      std::optional<NEError> error) {
    Client *client = waiting_client(client_id);
    if (error) {
        if (client != nullptr) {
            reply_error(*client, request, *error);
            client->conn->resume_reads();
        }
        return;
    }
    foundation_log(LogLevel::kNotice, "pelkvpnd: configuration %s removed",
                   log_escaped(id).c_str());
    if (session_ && session_->identifier() == id) {
        // Its end is reported as invalid once the session is gone.
        stop_session_of(id, NEProviderStopReason::kConfigurationRemoved);
    } else {
        broadcast_status(id, NEVPNStatus::kInvalid);
    }
    if (client != nullptr) {
        reply(*client, request);
        client->conn->resume_reads();
    }
}

Service::Client *Service::waiting_client(uint64_t id) {
    auto it = clients_.find(id);
    return it != clients_.end() && it->second.conn->open() ? &it->second : nullptr;
}

void Service::do_start(Client &client, const Frame &frame) {
    const std::optional<std::string> id = identifier_of(frame);
    const ConfigurationRecord *config = id ? store_->find(*id) : nullptr;
    if (config == nullptr) {
        return reply_error(client, frame.id,
                           NEError::vpn(NEVPNError::kConfigurationStale, "no such configuration"));
    }
    if (!config->enabled) {
        return reply_error(
            client, frame.id,
            NEError::vpn(NEVPNError::kConfigurationDisabled, "the configuration is not enabled"));
    }
    std::optional<Json> options;
    if (auto o = frame.body.find("options"); o != frame.body.end() && !o->is_null()) {
        std::string why = "not an object";
        if (!o->is_object() || !dictionary_from_json(*o, &why)) {
            return reply_error(client, frame.id,
                               NEError::vpn(NEVPNError::kConfigurationInvalid,
                                            "start options unreadable: " + why));
        }
        options = *o;
    }
    if (shutting_down_) {
        return reply_error(client, frame.id,
                           NEError::vpn(NEVPNError::kConnectionFailed, "the service is stopping"));
    }
    if (starts_for_logs(options)) {
        return start_for_logs(client, frame.id, *config, std::move(options));
    }
    forget_start_for_logs(client.id, *id);
    if (session_) {
        // A start of the person's own is never answered by a tunnel that
        // runs for logs alone, which has no login.
        if (session_->identifier() == *id && session_->active() && !session_for_logs_) {
            // Already on its way: the options of the running start stand.
            return reply(client, frame.id);
        }
        // One tunnel at a time: the next starts once this one has ended
        // (one that runs for logs alone ends within its short bounds).
        session_->stop(NEProviderStopReason::kSuperseded);
        if (pending_start_ && pending_start_->identifier != *id) {
            drop_waiting_start();
        }
        pending_start_ = PendingStart{*id, std::move(options), false, {}};
        // Connecting from the start on, also to an app that sees nothing of
        // the tunnel that is ending (one started for another app's logs,
        // whose extension may take seconds to end).
        tell_waiting_start(*id, NEVPNStatus::kConnecting);
        return reply(client, frame.id);
    }
    if (std::optional<NEError> error = launch(*config, options, std::nullopt)) {
        return reply_error(client, frame.id, *error);
    }
    reply(client, frame.id);
}

void Service::do_stop(Client &client, const Frame &frame) {
    if (const std::optional<std::string> id = identifier_of(frame);
        id && !release_for_logs(client.id, *id)) {
        stop_as_seen_by(client.id, *id);
    }
    reply(client, frame.id);
}

void Service::do_send_message(Client &client, const Frame &frame) {
    const std::optional<std::string> id = identifier_of(frame);
    if (!id || !session_ || session_->identifier() != *id || !sees_session(client.id)) {
        return reply_error(client, frame.id,
                           NEError::vpn(NEVPNError::kConnectionFailed, "no tunnel runs"));
    }
    const bool wants_reply = json_bool(frame.body, "wantsReply").value_or(false);
    if (std::optional<NEError> error =
            session_->send_message(client.id, frame.id, wants_reply, frame.payload)) {
        return reply_error(client, frame.id, *error);
    }
    reply(client, frame.id);
}

// ---- the session ----

std::optional<NEError> Service::launch(const ConfigurationRecord &config,
                                       const std::optional<Json> &options,
                                       std::optional<std::set<uint64_t>> for_logs_of) {
    Session::Hooks hooks;
    hooks.status = [this](const Session &s, NEVPNStatus status) {
        report_session_status(s.identifier(), status, std::nullopt, session_for_logs_,
                              log_holders_);
    };
    hooks.ended = [this](const Session &) { loop_.post([this] { session_ended(); }); };
    hooks.message_reply = [this](uint64_t client, uint32_t request,
                                 std::optional<std::vector<uint8_t>> data) {
        auto it = clients_.find(client);
        if (it == clients_.end() || !it->second.conn->open()) {
            return;
        }
        Frame frame;
        frame.type = MessageType::kMessageReply;
        frame.id = request;
        frame.body = {{"hasData", data.has_value()}};
        if (data) {
            frame.payload = std::move(*data);
        }
        it->second.conn->send(frame);
    };
    hooks.message_dropped = [this](uint64_t client, uint32_t request) {
        auto it = clients_.find(client);
        if (it == clients_.end() || !it->second.conn->open()) {
            return;
        }
        Frame frame;
        frame.type = MessageType::kMessageDropped;
        frame.id = request;
        it->second.conn->send(frame);
    };
    NEError error;
    session_ = Session::start(loop_, platform_, config, options,
                              for_logs_of ? options_.log_only_bounds : options_.bounds,
                              std::move(hooks), &error);
    if (!session_) {
        return error;
    }
    session_for_logs_ = for_logs_of.has_value();
    log_holders_ = std::move(for_logs_of).value_or(std::set<uint64_t>{});
    report_session_status(config.identifier, NEVPNStatus::kConnecting, std::nullopt,
                          session_for_logs_, log_holders_);
    return std::nullopt;
}

void Service::stop_session_of(const std::string &identifier, NEProviderStopReason reason) {
    if (session_ && session_->identifier() == identifier) {
        session_->stop(reason);
    }
    if (pending_start_ && pending_start_->identifier == identifier) {
        drop_waiting_start();
    }
}

void Service::tell_waiting_start(const std::string &identifier, NEVPNStatus status) {
    for (auto &[id, client] : clients_) {
        if (session_ && session_->identifier() == identifier && sees_session(id)) {
            continue;
        }
        send_status(client, identifier, status);
    }
}

void Service::drop_waiting_start() {
    if (!pending_start_) {
        return;
    }
    const PendingStart dropped = std::move(*pending_start_);
    pending_start_.reset();
    if (!dropped.for_logs) {
        tell_waiting_start(dropped.identifier, store_->find(dropped.identifier) != nullptr
                                                   ? NEVPNStatus::kDisconnected
                                                   : NEVPNStatus::kInvalid);
    }
}

void Service::session_ended() {
    if (!session_ || session_->state() != Session::State::kEnded) {
        return;
    }
    const std::string id = session_->identifier();
    const std::optional<NEError> error = session_->disconnect_error();
    const bool for_logs = std::exchange(session_for_logs_, false);
    const std::set<uint64_t> holders = std::exchange(log_holders_, {});
    session_.reset();
    if (store_->find(id) != nullptr) {
        report_session_status(id, NEVPNStatus::kDisconnected, error, for_logs, holders);
    } else {
        broadcast_status(id, NEVPNStatus::kInvalid);
    }
    if (shutting_down_) {
        loop_.quit();
        return;
    }
    if (!pending_start_) {
        return;
    }
    PendingStart next = std::move(*pending_start_);
    pending_start_.reset();
    const ConfigurationRecord *config = store_->find(next.identifier);
    if (config == nullptr || !config->enabled) {
        foundation_log(LogLevel::kNotice,
                       "pelkvpnd: waiting start of %s dropped: no longer enabled",
                       log_escaped(next.identifier).c_str());
        if (!next.for_logs) {
            broadcast_status(next.identifier, config != nullptr ? NEVPNStatus::kDisconnected
                                                                : NEVPNStatus::kInvalid);
        }
        return;
    }
    std::optional<std::set<uint64_t>> for_logs_of;
    if (next.for_logs) {
        for_logs_of = std::move(next.asked_by);
    }
    if (std::optional<NEError> error = launch(*config, next.options, std::move(for_logs_of))) {
        foundation_log(LogLevel::kError, "pelkvpnd: waiting start of %s failed: %s",
                       log_escaped(next.identifier).c_str(), log_escaped(describe(*error)).c_str());
        if (!next.for_logs) {
            broadcast_status(next.identifier, NEVPNStatus::kDisconnected, error);
        }
        return;
    }
}

}  // namespace pelk::ios::ne
