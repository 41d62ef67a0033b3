// The VPN service pelkvpnd: the system VPN configurations, one tunnel
// session at a time, and the apps' connections. Everything runs on one
// event loop thread.
//
// Apps connect to <runtime folder>/pelkvpnd.sock. The folder is the
// configured user's, mode 0700; each connecting peer's uid is read with
// SO_PEERCRED and only root and the configured user are served. Files live
// in <state folder>/vpnd, the service's own folder (mode 0700). The lock on
// the runtime folder lives in /run/pelkvpnd, named by the folder's device
// and inode.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ios_layer/network_extension/service/config_store.h"
#include "ios_layer/network_extension/service/event_loop.h"
#include "ios_layer/network_extension/service/frame_connection.h"
#include "ios_layer/network_extension/service/notice_bound.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/service_platform.h"
#include "ios_layer/network_extension/service/vpnd_session.h"

namespace pelk::ios::ne {

// Apps of one user connected at once; each holds buffers and a descriptor.
// At the cap a new connection takes the place of that user's connection idle
// longest, so that peers holding connections open cannot lock an app out.
constexpr size_t kMaxAppClients = 32;
// An app's connection must bring its first frame, and each frame it begins,
// within this bound.
constexpr std::chrono::seconds kAppFrameBound{10};
// Frames queued for all apps together: two of the largest size (relayed
// replies carrying log files), far above what apps that read ever leave
// waiting.
constexpr size_t kMaxQueuedForApps = 2 * kMaxFrameSize;
// With no descriptor left for a new connection (EMFILE, ENFILE), the
// listener rests until an app's connection closes or this long has passed:
// it stays ready while connections wait, and a loop that took it again at
// once would do nothing else.
constexpr std::chrono::milliseconds kAcceptRest{200};
inline constexpr const char *kServiceFolderName = "vpnd";
// Root's own folder for the locks on runtime folders: services of different
// state folders may serve one runtime folder, and only what root alone can
// open is a lock nobody else can hold.
inline constexpr const char *kRuntimeLockFolder = "/run/pelkvpnd";

struct ServiceOptions {
    std::string state_dir;
    // Empty: <state_dir>/run.
    std::string runtime_dir;
    // The one unprivileged user served besides root.
    uid_t user = 0;
    gid_t group = 0;
    Session::Bounds bounds;
    std::chrono::milliseconds frame_bound = kAppFrameBound;
    // Empty: kRuntimeLockFolder for a service running as root; a service of
    // another user cannot make that folder and keeps its locks in its own.
    std::string lock_dir;
};

// The folder of the locks on runtime folders and of the claims on the
// host's network: options.lock_dir, else kRuntimeLockFolder for a service
// running as root, else the service's own folder.
std::string lock_folder_path(const ServiceOptions &options, const PrivateDir &service_folder);

class Service {
public:
    using PlatformFactory = std::function<ServicePlatform(const PrivateDir &service_folder)>;

    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Opens the folders, takes the single-instance lock, reads the
    // configurations, makes the platform and starts listening.
    bool open(const PlatformFactory &make_platform, std::string *why);

    // Serves until a shutdown has ended the running session.
    void run();
    // Stops the session (if any), then makes run() return; from any thread.
    void request_shutdown();

    const std::string &socket_path() const { return socket_path_; }

private:
    struct Client {
        uint64_t id;
        uid_t uid;
        std::unique_ptr<FrameConnection> conn;
    };
    struct PendingStart {
        std::string identifier;
        std::optional<Json> options;
        // The app whose start it is, when it is a start for logs.
        std::optional<uint64_t> for_logs_of;
    };

    bool listen(std::string *why);
    void accept_ready();
    void close_client(uint64_t id);
    // The app connection id has gone: a tunnel it started for logs alone
    // stops, and such a start of it that waits is dropped.
    void end_starts_for_logs_of(uint64_t id);
    // Room for a new app connection of uid: false when uid's apps fill
    // theirs and none has had its chance yet; else, at the cap, the one of
    // them that brought a whole frame longest ago is closed.
    bool make_room_for(uid_t uid);
    // Stops taking connections until an app's connection closes or a short
    // while has passed (no descriptor left for one).
    void rest_listener();
    void wake_listener();
    using RequestHandler = void (Service::*)(Client &client, const Frame &frame);
    // The handler of an app's request; nullptr for a frame no app sends.
    static RequestHandler handler_of(MessageType type);
    void on_request(Client &client, Frame frame);
    void on_unreadable_request(Client &client, const Frame &head, const std::string &why);
    // Ends the connection of an app that sent a frame no app sends.
    void close_for_frame(Client &client, MessageType type);
    void reply(Client &client, uint32_t request, Json body = Json::object());
    void reply_error(Client &client, uint32_t request, const NEError &error);
    // error: why the tunnel ended (only with kDisconnected), as "error" in
    // the event's body.
    void broadcast_status(const std::string &identifier, NEVPNStatus status,
                          const std::optional<NEError> &error = std::nullopt);
    NEVPNStatus status_of(const std::string &identifier) const;

    void do_hello(Client &client, const Frame &frame);
    void do_load_all(Client &client, const Frame &frame);
    void do_load(Client &client, const Frame &frame);
    void do_save(Client &client, const Frame &frame);
    void do_remove(Client &client, const Frame &frame);
    // The answers to a save and a removal, once the file holds them (or
    // with the error); the app may have left meanwhile.
    void saved(uint64_t client_id, uint32_t request, bool is_new, ConfigStore::SaveResult result);
    void removed(uint64_t client_id, uint32_t request, const std::string &id,
                 std::optional<NEError> error);
    // The open connection of id, if it is still there.
    Client *waiting_client(uint64_t id);
    void do_start(Client &client, const Frame &frame);
    void do_stop(Client &client, const Frame &frame);
    void do_send_message(Client &client, const Frame &frame);

    std::optional<NEError> launch(const ConfigurationRecord &config,
                                  const std::optional<Json> &options);
    void stop_session_of(const std::string &identifier, NEProviderStopReason reason);
    void session_ended();
    void shut_down();

    ServiceOptions options_;
    EventLoop loop_;
    std::optional<PrivateDir> folder_;
    std::optional<PrivateDir> runtime_;
    UniqueFd lock_;
    // The runtime folder's lock: runtime_lock_name_ in lock_folder_.
    std::optional<PrivateDir> lock_folder_;
    std::string runtime_lock_name_;
    UniqueFd runtime_lock_;
    // Writes on a worker of its own, whose answers are posted to the loop.
    std::unique_ptr<ConfigStore> store_;
    ServicePlatform platform_;
    UniqueFd listener_;
    std::string socket_path_;
    uint64_t next_client_ = 1;
    // Before the clients, whose connections it bounds together.
    SendBudget app_budget_{kMaxQueuedForApps};
    std::map<uint64_t, Client> clients_;
    // The load-all answer's body, made once for every app that asks until
    // the store changes.
    std::shared_ptr<const std::string> load_all_body_;
    uint64_t load_all_version_ = 0;
    std::unique_ptr<Session> session_;
    // The app connection that started session_ for logs alone: the session
    // ends when that connection goes, however its app ended.
    std::optional<uint64_t> for_logs_of_;
    std::optional<PendingStart> pending_start_;
    // Lines about peers refused or cut, each cause bounded on its own: a
    // peer that connects or sends without pause cannot fill the log.
    BoundedLog refused_log_{loop_, "more connections refused"};
    BoundedLog evicted_log_{loop_, "more idle apps closed for new ones"};
    BoundedLog no_room_log_{loop_, "more new apps closed for want of room"};
    BoundedLog accept_log_{loop_, "more failed accepts"};
    BoundedLog wrong_frame_log_{loop_, "more apps closed for frames no app sends"};
    BoundedLog unreadable_log_{loop_, "more unreadable requests refused"};
    BoundedLogs closing_logs_{loop_, "more app connections closed"};
    bool shutting_down_ = false;
    bool listener_rests_ = false;
    EventLoop::TimerId rest_timer_ = 0;
};

}  // namespace pelk::ios::ne
