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
#include <set>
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
// A tunnel started for an app's logs alone holds no login to log out of and
// no settings: its extension answers a stop at once, and one that does not
// is hung. Each step of its end (the stop, then the extension's own exit,
// then the exit after it is terminated) gets this bound, so that the
// person's start that ends it is not held for a logout that cannot come.
constexpr std::chrono::seconds kLogOnlyStepBound{1};

struct ServiceOptions {
    std::string state_dir;
    // Empty: <state_dir>/run.
    std::string runtime_dir;
    // The one unprivileged user served besides root.
    uid_t user = 0;
    gid_t group = 0;
    Session::Bounds bounds;
    // The bounds of a tunnel started for logs alone.
    Session::Bounds log_only_bounds{kLogOnlyStepBound, kLogOnlyStepBound};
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
        // A start for logs alone, and the apps that wait for it.
        bool for_logs = false;
        std::set<uint64_t> asked_by;
    };

    bool listen(std::string *why);
    void accept_ready();
    void close_client(uint64_t id);
    // --- Tunnels started for logs alone (vpnd_log_tunnel.cpp) ---
    // Such a tunnel is the asking apps' alone: they see its status, talk to
    // it and keep it; to every other app its configuration is disconnected,
    // and it ends when the last asking app lets it go or a start of the
    // person's own needs the service.
    //
    // A start for logs: joins the one of the same configuration that runs
    // or waits, else starts one when no other tunnel runs or waits; refused
    // beside any other tunnel, which it would otherwise end.
    void start_for_logs(Client &client, uint32_t request, const ConfigurationRecord &config,
                        std::optional<Json> options);
    // An app's stop of identifier that lets go of its start for logs of that
    // configuration: it no longer holds the tunnel, which ends when no app
    // holds it, and nothing else is stopped, also when the person's tunnel
    // has taken the configuration over meanwhile. False when the stop is not
    // that (the app has no such start it has not let go).
    bool release_for_logs(uint64_t client, const std::string &identifier);
    // The person's start by an app lets go of that app's start for logs of
    // the same configuration (its tunnel ends for the person's).
    void forget_start_for_logs(uint64_t client, const std::string &identifier);
    // The app connection id has gone: it lets go of its start for logs; a
    // tunnel no app holds any more stops, and a waiting start for logs that
    // no app waits for is dropped.
    void end_starts_for_logs_of(uint64_t id);
    // Whether the app sees session_'s status: false only for a tunnel
    // started for logs that it did not ask for.
    bool sees_session(uint64_t client) const;
    // A stop of identifier by an app that is not the release above: the
    // tunnel and the waiting start of that configuration as the app sees
    // them.
    void stop_as_seen_by(uint64_t client, const std::string &identifier);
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
    void send_status(Client &client, const std::string &identifier, NEVPNStatus status,
                     const std::optional<NEError> &error = std::nullopt);
    // A status of session_ (or of the session that just ended, for_logs and
    // holders as it had them), to the apps that see it. holders is a copy:
    // a send that fails closes its app, which leaves log_holders_ at once.
    void report_session_status(const std::string &identifier, NEVPNStatus status,
                               const std::optional<NEError> &error, bool for_logs,
                               std::set<uint64_t> holders);
    // The status of a configuration as the app client sees it: a start of
    // the person's that waits for the running tunnel to end reads
    // connecting to every app that does not see that tunnel (one started for
    // logs hides from the apps that did not ask for it).
    NEVPNStatus status_of(uint64_t client, const std::string &identifier) const;
    // Tells the apps that do not see the running tunnel as identifier's the
    // status of the person's start of identifier that waits for it.
    void tell_waiting_start(const std::string &identifier, NEVPNStatus status);
    // Drops the person's waiting start, if any: those told it connects hear
    // it does not.
    void drop_waiting_start();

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

    // for_logs_of: the apps of a start for logs alone.
    std::optional<NEError> launch(const ConfigurationRecord &config,
                                  const std::optional<Json> &options,
                                  std::optional<std::set<uint64_t>> for_logs_of);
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
    // session_ runs for logs alone, and the app connections that hold it
    // (until each lets it go or goes, however its app ended).
    bool session_for_logs_ = false;
    std::set<uint64_t> log_holders_;
    // Each app's start for logs that it has not let go yet, by the
    // configuration's identifier: that app's next stop of it is the release,
    // whatever tunnel has the configuration by then.
    std::map<uint64_t, std::string> log_starts_;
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
