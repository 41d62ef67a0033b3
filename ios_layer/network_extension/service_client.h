// The app's one connection to the service pelkvpnd, shared by every manager
// and connection object of the process. Requests are frames answered in
// order by the service; a reader thread hands each reply to its request,
// keeps the status of every configuration current from the service's events,
// and posts NEVPNStatusDidChangeNotification for each change on the
// framework's queue. The connection is made on first use and made again
// after the service went away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne {

// How long a request waits for the service's answer. The service answers
// every request at once from its own state (slow work such as a tunnel's
// start reports through status events), so only a hung service takes this
// long.
constexpr std::chrono::seconds kRequestBound{30};

struct Reply {
    // False when the request never reached the service or its answer never
    // came (no service, connection lost, bound passed; for the last, and for
    // a socket served by a peer that is not the service, error says so).
    bool delivered = false;
    std::optional<NEError> error;
    Json body = Json::object();
    std::vector<uint8_t> payload;
};

class ServiceClient {
public:
    // nullopt: the extension answered without data; data: its reply.
    using MessageHandler = std::function<void(std::optional<std::vector<uint8_t>>)>;

    static ServiceClient &shared();

    // Sends a request; done receives the answer on the reader thread (or at
    // once on the calling thread when the request cannot be sent). When no
    // answer came within bound, done receives an undelivered reply whose
    // error says so (a late answer then goes nowhere). done must not block.
    void request(Frame frame, std::function<void(Reply)> done,
                 std::chrono::milliseconds bound = kRequestBound);
    // Sends a request and waits for its answer at most bound.
    Reply request_sync(Frame frame, std::chrono::milliseconds bound = kRequestBound);
    // Sends a provider message and waits for the service to accept it. When
    // handler is set and the message was accepted, handler runs once on the
    // framework's queue with the extension's reply, or never when the
    // extension drops the message.
    Reply send_message(Frame frame, MessageHandler handler);

    // The last status the service reported for a configuration; kInvalid
    // when it reported none or the service is not reachable.
    NEVPNStatus status(const std::string &identifier) const;
    // Why the configuration's last tunnel ended, when the service said
    // (nullopt for a stop asked for, and once the service is gone).
    std::optional<NEError> last_disconnect_error(const std::string &identifier) const;

    // The queue on which completions and notifications run, one at a time
    // and in the order the service's answers came.
    Queue &callback_queue();

    // Closes the connection and waits for the reader thread (tests). The next
    // request connects again.
    void disconnect();

private:
    ServiceClient();
    ~ServiceClient() = delete;

    struct Connection;

    // The open connection, made if need be; nullptr when the service cannot
    // be reached, with *refused set when a socket was found but its peer is
    // not the service (then nothing was sent to it), or when the service
    // refuses this user (its socket is out of this user's reach, or it
    // ended the connection at once).
    std::shared_ptr<Connection> connection(std::optional<NEError> *refused);
    // Registers done (and handler) under a new request id and sends frame;
    // the id, or 0 when done has already been called as undelivered.
    uint32_t submit(Frame frame, std::function<void(Reply)> done, MessageHandler handler,
                    std::chrono::milliseconds bound);
    // Completes request id of conn as unanswered, if it still waits.
    void time_out(const std::weak_ptr<Connection> &conn, uint32_t id,
                  std::chrono::milliseconds bound);
    Reply wait_for(Frame frame, MessageHandler handler, std::chrono::milliseconds bound);
    void read_loop(std::shared_ptr<Connection> conn);
    // False when the frame breaks the protocol and the connection must close.
    bool handle_frame(const std::shared_ptr<Connection> &conn, Frame frame);
    void connection_ended(const std::shared_ptr<Connection> &conn);
    void set_status(const std::string &identifier, NEVPNStatus status, bool notify);
    void apply_hello(const Reply &reply);

    std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex mu_;
    std::shared_ptr<Connection> conn_;
    std::thread reader_;
    uint32_t next_id_ = 1;
    std::map<std::string, NEVPNStatus> statuses_;
    // The last disconnect error of each configuration that has one.
    std::map<std::string, NEError> disconnect_errors_;
    // The service could not be reached and that was logged (guarded by mu_).
    bool unreachable_logged_ = false;
};

}  // namespace pelk::ios::ne
