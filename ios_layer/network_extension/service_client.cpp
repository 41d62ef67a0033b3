#include "ios_layer/network_extension/service_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/notification_center.h"
#include "ios_layer/network_extension/configuration_record.h"

namespace pelk::ios::ne {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The error of a connection the service refused: it checks each peer's user
// at accept and tells one it does not serve so before it ends the
// connection.
NEError refused_at_accept(const std::string &path) {
    return NEError::service_refused_error(
        NEVPNError::kConfigurationReadWriteFailed,
        "the service at " + path + " does not serve uid " + std::to_string(::geteuid()) +
            ": it serves another user. Use the user it serves, or start pelkvpnd for this user "
            "(pelkvpnd --user NAME)");
}

// True when what the peer left on fd begins with the service's refusal.
bool holds_refusal(int fd) {
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
        return false;
    }
    FrameReader reader;
    reader.append(buf, static_cast<size_t>(n));
    Frame frame;
    return reader.next(frame) == FrameReader::Status::kFrame && is_refusal(frame);
}

// How many symbolic links the search below follows before it names the
// folder it stands on (the kernel's own limit on a path).
constexpr int kMaxLinksFollowed = 40;

// Where the symbolic link at path leads, as an absolute path; nothing when
// path is no link.
std::optional<std::string> link_target(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return std::nullopt;
    }
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
        return std::nullopt;
    }
    std::filesystem::path to(std::string(buf.data(), static_cast<size_t>(n)));
    if (to.is_relative()) {
        // Relative to the folder holding the link, which this user may
        // enter: its real path can be had.
        std::error_code ec;
        const std::filesystem::path parent =
            std::filesystem::canonical(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            return std::nullopt;
        }
        to = parent / to;
    }
    return to.lexically_normal().string();
}

// The first folder on the way to path (from the root) that this user may
// not search, or nothing when every one may be entered. A symbolic link on
// the way is followed: the folder named is the one that may not be entered,
// not the link that leads to it.
std::optional<std::string> forbidden_folder_on_way(const std::string &path, int links = 0) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM)) {
            if (links < kMaxLinksFollowed) {
                if (const std::optional<std::string> to = link_target(folder)) {
                    // The link's own target counts as a folder on the way.
                    if (std::optional<std::string> real =
                            forbidden_folder_on_way(*to + "/", links + 1)) {
                        return real;
                    }
                }
            }
            return folder;
        }
    }
    return std::nullopt;
}

// The name of a folder's owner, else "uid N"; "an unknown user" when the
// folder cannot be read either.
std::string owner_of(const std::string &folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return "an unknown user";
    }
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(st.st_uid) + ")";
    }
    return "uid " + std::to_string(st.st_uid);
}

// The error of a socket behind a folder this user may not enter: whether a
// service listens there cannot be told, so it is neither said to run nor
// to refuse.
NEError forbidden_folder_error(const std::string &folder, const std::string &path) {
    std::string owner = owner_of(folder);
    const std::string why = "uid " + std::to_string(::geteuid()) + " may not enter the folder " +
                            folder + " (it belongs to " + owner + ") on the way to " + path;
    return NEError::folder_forbidden_error(NEVPNError::kConfigurationReadWriteFailed, folder,
                                           std::move(owner), why);
}

// The error of a socket this user may not reach: the service's folder
// belongs to the user it serves.
NEError refused_socket(const std::string &dir, const std::string &path, int error) {
    std::string owner;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        owner = " (its folder " + dir + " belongs to uid " + std::to_string(st.st_uid) + ")";
    }
    return NEError::service_refused_error(
        NEVPNError::kConfigurationReadWriteFailed,
        "its socket " + path + " cannot be reached by uid " + std::to_string(::geteuid()) + ": " +
            std::strerror(error) + owner +
            ". Use the user it serves, or start pelkvpnd for this user (pelkvpnd --user NAME)");
}

}  // namespace

struct ServiceClient::Connection {
    UniqueFd fd;
    std::string path;
    std::mutex write_mu;
    // Guarded by ServiceClient::mu_.
    bool open = true;
    // The service said it refuses this user (its refusal frame).
    bool refused = false;
    std::map<uint32_t, std::function<void(Reply)>> pending;
    std::map<uint32_t, MessageHandler> handlers;
};

ServiceClient &ServiceClient::shared() {
    // Lives as long as the process: completions and the reader thread may
    // still run while static objects are destroyed at exit.
    static ServiceClient *client = new ServiceClient();
    return *client;
}

ServiceClient::ServiceClient() : queue_(SerialQueue::create("pelk.network-extension")) {}

Queue &ServiceClient::callback_queue() {
    return *queue_;
}

std::shared_ptr<ServiceClient::Connection> ServiceClient::connection(
    std::optional<NEError> *refused) {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_ && conn_->open) {
        return conn_;
    }
    // The reader of an ended connection takes no lock of ours after marking
    // it closed, so it can be joined here.
    if (reader_.joinable()) {
        reader_.join();
    }
    conn_.reset();
    const std::string dir = runtime_dir();
    if (dir.empty()) {
        foundation_log(LogLevel::kError, "VPN service: no runtime folder");
        return nullptr;
    }
    const std::string path = dir + "/" + kServiceSocketName;
    UniqueFd fd = connect_unix(path);
    if (!fd) {
        const int error = errno;
        // Once per outage: a poll asks again every fraction of a second.
        if (!unreachable_logged_) {
            unreachable_logged_ = true;
            foundation_log(LogLevel::kError, "VPN service at %s unreachable: %s", path.c_str(),
                           std::strerror(error));
        }
        // A folder on the way that this user may not enter hides whether a
        // service runs there; a socket there that this user may not reach
        // belongs to a service of another user: starting one is not what
        // helps.
        if (refused != nullptr && (error == EACCES || error == EPERM)) {
            const std::optional<std::string> forbidden = forbidden_folder_on_way(path);
            *refused = forbidden ? forbidden_folder_error(*forbidden, path)
                                 : refused_socket(dir, path, error);
        }
        return nullptr;
    }
    // Whoever listens there hears every request: it must be the service,
    // which runs as root (or as this user, in tests), and not a socket
    // another user put in its place.
    const std::optional<PeerCredentials> peer = peer_credentials(fd.get());
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
        const std::string who =
            peer ? "uid " + std::to_string(peer->uid) : std::string("a peer of unknown uid");
        if (!unreachable_logged_) {
            unreachable_logged_ = true;
            foundation_log(LogLevel::kError,
                           "VPN service: %s is served by %s, neither root nor uid %u: nothing sent",
                           path.c_str(), who.c_str(), static_cast<unsigned>(::geteuid()));
        }
        if (refused != nullptr) {
            *refused = NEError::service_unreachable_error(
                NEVPNError::kConfigurationReadWriteFailed,
                "its socket " + path + " is served by " + who + ", not by root");
        }
        return nullptr;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = std::move(fd);
    conn->path = path;
    // The hello goes first, so that the statuses are known before any other
    // answer of this connection arrives.
    const uint32_t id = next_id_++;
    conn->pending[id] = [this](Reply reply) { apply_hello(reply); };
    Frame hello;
    hello.type = MessageType::kHello;
    hello.id = id;
    const std::optional<std::vector<uint8_t>> bytes = encode_frame(hello);
    if (!bytes ||
        send_with_fds(conn->fd.get(), *bytes, {}) != static_cast<ssize_t>(bytes->size())) {
        const int error = errno;
        // The service may have refused this user and gone before the hello
        // left: its refusal is still there to read.
        if ((error == EPIPE || error == ECONNRESET) && holds_refusal(conn->fd.get())) {
            if (!unreachable_logged_) {
                unreachable_logged_ = true;
                foundation_log(LogLevel::kError,
                               "VPN service at %s refuses uid %u: it serves another user",
                               path.c_str(), static_cast<unsigned>(::geteuid()));
            }
            if (refused != nullptr) {
                *refused = refused_at_accept(path);
            }
            return nullptr;
        }
        foundation_log(LogLevel::kError, "VPN service: hello not sent: %s", std::strerror(error));
        return nullptr;
    }
    conn_ = conn;
    reader_ = std::thread([this, conn] { read_loop(conn); });
    return conn;
}

void ServiceClient::request(Frame frame, std::function<void(Reply)> done,
                            std::chrono::milliseconds bound) {
    (void)submit(std::move(frame), std::move(done), {}, bound);
}

void ServiceClient::time_out(const std::weak_ptr<Connection> &weak, uint32_t id,
                             std::chrono::milliseconds bound) {
    std::shared_ptr<Connection> conn = weak.lock();
    if (!conn) {
        return;
    }
    std::function<void(Reply)> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = conn->pending.find(id);
        if (it == conn->pending.end()) {
            return;
        }
        done = std::move(it->second);
        conn->pending.erase(it);
        conn->handlers.erase(id);
    }
    foundation_log(LogLevel::kError, "VPN service: no answer to request %u within %lld ms", id,
                   static_cast<long long>(bound.count()));
    Reply reply;
    reply.error = NEError::vpn(
        NEVPNError::kConfigurationReadWriteFailed,
        "the VPN service did not answer within " + std::to_string(bound.count()) + " ms");
    done(std::move(reply));
}

uint32_t ServiceClient::submit(Frame frame, std::function<void(Reply)> done, MessageHandler handler,
                               std::chrono::milliseconds bound) {
    std::optional<NEError> refused;
    std::shared_ptr<Connection> conn = connection(&refused);
    if (!conn) {
        Reply reply;
        reply.error = std::move(refused);
        done(std::move(reply));
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!conn->open) {
            done(Reply{});
            return 0;
        }
        frame.id = next_id_++;
        if (next_id_ == 0) {
            next_id_ = 1;
        }
        conn->pending[frame.id] = std::move(done);
        if (handler) {
            // Registered before the request leaves, so that no reply can
            // overtake it.
            conn->handlers[frame.id] = std::move(handler);
        }
    }
    std::optional<std::vector<uint8_t>> bytes = encode_frame(frame);
    if (bytes && bytes->size() > kLengthFieldSize + kMaxRequestFrameSize) {
        // The service reads no longer request.
        bytes.reset();
    }
    bool sent = false;
    bool peer_gone = false;
    if (bytes) {
        std::lock_guard<std::mutex> lock(conn->write_mu);
        sent = send_with_fds(conn->fd.get(), *bytes, {}) == static_cast<ssize_t>(bytes->size());
        peer_gone = !sent && (errno == EPIPE || errno == ECONNRESET);
    }
    // The service ended the connection: its reader, which ends with it,
    // answers this request with every other one still waiting (with the
    // service's refusal of this user when one came), so it stays pending.
    if (sent || peer_gone) {
        std::weak_ptr<Connection> weak = conn;
        const uint32_t id = frame.id;
        global_queue().after(std::chrono::duration_cast<Clock::Duration>(bound),
                             [this, weak, id, bound] { time_out(weak, id, bound); });
        return frame.id;
    }
    std::function<void(Reply)> undelivered;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = conn->pending.find(frame.id);
        if (it != conn->pending.end()) {
            undelivered = std::move(it->second);
            conn->pending.erase(it);
        }
        conn->handlers.erase(frame.id);
    }
    Reply reply;
    if (!bytes) {
        foundation_log(LogLevel::kError, "VPN service: %s request too large",
                       message_type_name(frame.type));
        reply.error = NEError::vpn(
            NEVPNError::kConfigurationInvalid,
            std::string("the ") + message_type_name(frame.type) + " request is larger than the " +
                std::to_string(kMaxRequestFrameSize) + " bytes the VPN service reads");
    } else {
        // A half-sent frame leaves the stream unusable.
        ::shutdown(conn->fd.get(), SHUT_RDWR);
    }
    if (undelivered) {
        undelivered(std::move(reply));
    }
    return 0;
}

Reply ServiceClient::wait_for(Frame frame, MessageHandler handler,
                              std::chrono::milliseconds bound) {
    struct Wait {
        std::mutex mu;
        Reply reply;
        Semaphore done;
    };
    auto wait = std::make_shared<Wait>();
    const uint32_t id = submit(
        std::move(frame),
        [wait](Reply reply) {
            {
                std::lock_guard<std::mutex> lock(wait->mu);
                wait->reply = std::move(reply);
            }
            wait->done.signal();
        },
        std::move(handler), bound);
    const bool answered = wait->done.wait_for(bound);
    if (!answered) {
        foundation_log(LogLevel::kError, "VPN service: no answer within %lld ms",
                       static_cast<long long>(bound.count()));
    }
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(wait->mu);
        reply = answered ? std::move(wait->reply) : Reply{};
    }
    if (id != 0 && (!reply.delivered || reply.error)) {
        // Refused or unanswered: neither a late answer nor a reply to the
        // message may reach anyone.
        std::lock_guard<std::mutex> lock(mu_);
        if (conn_) {
            conn_->pending.erase(id);
            conn_->handlers.erase(id);
        }
    }
    return reply;
}

Reply ServiceClient::request_sync(Frame frame, std::chrono::milliseconds bound) {
    return wait_for(std::move(frame), {}, bound);
}

Reply ServiceClient::send_message(Frame frame, MessageHandler handler) {
    return wait_for(std::move(frame), std::move(handler), kRequestBound);
}

NEVPNStatus ServiceClient::status(const std::string &identifier) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = statuses_.find(identifier);
    return it == statuses_.end() ? NEVPNStatus::kInvalid : it->second;
}

std::optional<NEError> ServiceClient::last_disconnect_error(const std::string &identifier) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = disconnect_errors_.find(identifier);
    return it == disconnect_errors_.end() ? std::nullopt : std::optional<NEError>(it->second);
}

void ServiceClient::disconnect() {
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (conn_) {
            ::shutdown(conn_->fd.get(), SHUT_RDWR);
        }
        reader = std::move(reader_);
    }
    if (reader.joinable()) {
        reader.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    conn_.reset();
}

void ServiceClient::read_loop(std::shared_ptr<Connection> conn) {
    FrameReader reader;
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        std::vector<UniqueFd> fds;
        const ssize_t n = recv_with_fds(conn->fd.get(), buf.data(), buf.size(), &fds);
        if (n <= 0) {
            break;
        }
        if (!fds.empty()) {
            foundation_log(LogLevel::kError, "VPN service sent %zu descriptors: closing",
                           fds.size());
            break;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        Frame frame;
        FrameReader::Status st;
        std::string why;
        bool ok = true;
        while ((st = reader.next(frame, &why)) == FrameReader::Status::kFrame) {
            ok = handle_frame(conn, std::move(frame));
            if (!ok) {
                break;
            }
        }
        if (!ok || st == FrameReader::Status::kMalformed) {
            if (st == FrameReader::Status::kMalformed) {
                foundation_log(LogLevel::kError, "VPN service: malformed frame (%s): closing",
                               why.c_str());
            }
            break;
        }
    }
    connection_ended(conn);
}

bool ServiceClient::handle_frame(const std::shared_ptr<Connection> &conn, Frame frame) {
    switch (frame.type) {
        case MessageType::kResult: {
            if (is_refusal(frame)) {
                std::lock_guard<std::mutex> lock(mu_);
                conn->refused = true;
                return false;
            }
            std::function<void(Reply)> done;
            {
                std::lock_guard<std::mutex> lock(mu_);
                auto it = conn->pending.find(frame.id);
                if (it != conn->pending.end()) {
                    done = std::move(it->second);
                    conn->pending.erase(it);
                }
            }
            if (done) {
                Reply reply;
                reply.delivered = true;
                reply.error = error_from_json(frame.body);
                reply.body = std::move(frame.body);
                reply.payload = std::move(frame.payload);
                done(std::move(reply));
            }
            return true;
        }
        case MessageType::kStatusChanged: {
            const std::string *id = json_string(frame.body, "identifier");
            const std::optional<int64_t> status = json_integer(frame.body, "status");
            if (id == nullptr || !is_configuration_identifier(*id) || !status) {
                foundation_log(LogLevel::kError, "VPN service: status event without its fields");
                return false;
            }
            const NEVPNStatus next = status_from_number(*status);
            std::lock_guard<std::mutex> lock(mu_);
            if (next == NEVPNStatus::kDisconnected) {
                // Each end replaces the last one's error; an event without
                // one (also from an older service) is an end asked for.
                if (std::optional<NEError> error = error_from_json(frame.body)) {
                    disconnect_errors_[*id] = std::move(*error);
                } else {
                    disconnect_errors_.erase(*id);
                }
            }
            set_status(*id, next, true);
            return true;
        }
        case MessageType::kMessageReply:
        case MessageType::kMessageDropped: {
            MessageHandler handler;
            {
                std::lock_guard<std::mutex> lock(mu_);
                auto it = conn->handlers.find(frame.id);
                if (it != conn->handlers.end()) {
                    handler = std::move(it->second);
                    conn->handlers.erase(it);
                }
            }
            if (handler && frame.type == MessageType::kMessageReply) {
                std::optional<std::vector<uint8_t>> data;
                if (json_bool(frame.body, "hasData").value_or(false)) {
                    data = std::move(frame.payload);
                }
                queue_->async([handler = std::move(handler), data = std::move(data)]() mutable {
                    handler(std::move(data));
                });
            }
            return true;
        }
        default:
            foundation_log(LogLevel::kError, "VPN service sent a %s frame: closing",
                           message_type_name(frame.type));
            return false;
    }
}

void ServiceClient::connection_ended(const std::shared_ptr<Connection> &conn) {
    std::map<uint32_t, std::function<void(Reply)>> pending;
    bool refused = false;
    bool log_refusal = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conn->open = false;
        refused = conn->refused;
        // Once per outage, as for a service that cannot be reached.
        log_refusal = refused && !unreachable_logged_;
        unreachable_logged_ = unreachable_logged_ || refused;
        pending.swap(conn->pending);
        // A message the extension has not answered yet is never answered.
        conn->handlers.clear();
        std::vector<std::string> known;
        for (const auto &[id, status] : statuses_) {
            known.push_back(id);
        }
        for (const std::string &id : known) {
            set_status(id, NEVPNStatus::kInvalid, true);
        }
    }
    if (log_refusal) {
        foundation_log(LogLevel::kError, "VPN service at %s refuses uid %u: it serves another user",
                       conn->path.c_str(), static_cast<unsigned>(::geteuid()));
    } else if (!refused) {
        foundation_log(LogLevel::kNotice, "VPN service connection closed");
    }
    for (auto &[id, done] : pending) {
        Reply reply;
        if (refused) {
            reply.error = refused_at_accept(conn->path);
        }
        done(std::move(reply));
    }
}

void ServiceClient::set_status(const std::string &identifier, NEVPNStatus status, bool notify) {
    auto it = statuses_.find(identifier);
    const NEVPNStatus old = it == statuses_.end() ? NEVPNStatus::kInvalid : it->second;
    if (status == NEVPNStatus::kInvalid) {
        if (it != statuses_.end()) {
            statuses_.erase(it);
        }
        disconnect_errors_.erase(identifier);
    } else {
        statuses_[identifier] = status;
    }
    if (!notify || old == status) {
        return;
    }
    queue_->async([identifier, status] {
        NotificationCenter::default_center().post(
            NEVPNStatusDidChangeNotification,
            Dictionary{{std::string(kNEVPNConnectionIdentifierKey), Value(identifier)},
                       {std::string(kNEVPNStatusKey), Value(static_cast<int>(status))}});
    });
}

void ServiceClient::apply_hello(const Reply &reply) {
    if (!reply.delivered || reply.error) {
        return;
    }
    {
        // Reached only once the service answers: one that refuses this
        // user is not reached, however often it takes the connection.
        std::lock_guard<std::mutex> lock(mu_);
        if (unreachable_logged_) {
            unreachable_logged_ = false;
            foundation_log(LogLevel::kNotice, "VPN service reached again");
        }
    }
    const Json *list = json_array(reply.body, "statuses");
    if (list == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const Json &entry : *list) {
        const std::string *id = json_string(entry, "identifier");
        const std::optional<int64_t> status = json_integer(entry, "status");
        if (id != nullptr && is_configuration_identifier(*id) && status) {
            // What the service knew when this connection began: no change
            // that an observer would have to hear of.
            set_status(*id, status_from_number(*status), false);
        }
    }
}

}  // namespace pelk::ios::ne
