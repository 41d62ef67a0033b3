// One TLS (or GM-TLS) connection of a tunnel client, kept as a session: its
// frames are read and answered on the connection's own thread, which is the
// only one that touches the TLS session. Other threads (UDP, TUN, control)
// hand it frames through a queue and wake it with an eventfd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/gateway/lib/request_log.h"
#include "tools/gateway/lib/stream_transport.h"
#include "tools/gateway/lib/tunnel_config.h"
#include "tools/gateway/lib/tunnel_wire.h"

namespace pelk::gw {

class TunnelHub;

// Frames waiting to be sent: more than this many and new ones are dropped,
// as a link's queue would.
inline constexpr size_t kMaxQueuedWrites = 4096;
// How long a kicked session reads on after the client has its kick out,
// for the client to close first; and how long it waits at most for a client
// that does not take the kick out in (see linger_after_kick).
inline constexpr int kKickLingerMs = 2000;
inline constexpr int kKickDeliveryMs = 30000;
// Answers and commands may still queue past a full queue of packets.
inline constexpr size_t kMaxQueuedControlWrites = 2 * kMaxQueuedWrites;
// How often a waiting session looks at its clocks and the stop flag.
inline constexpr int kSessionPollMs = 100;
// Queued frames sealed for one send, at most: a burst from the network goes
// to the socket in sends of this size (each frame still its own record),
// while a send that blocks holds no more than this sealed apart from the
// queue.
inline constexpr size_t kMaxBatchBytes = 256 * 1024;

enum class SessionEnd {
    kNone,
    kClosed,    // the client closed the connection, or it broke
    kQuit,      // the client sent quit
    kKicked,    // the gateway sent kick out
    kDropped,   // the link was dropped on purpose (fault)
    kIdle,      // nothing from the client for the idle time-out
    kReplaced,  // a newer connection of the same session took over
    kUnbound,   // no frame with a known session id in time
    kStopping,  // the gateway stops
};
const char *session_end_name(SessionEnd why);

struct Outgoing {
    std::vector<uint8_t> bytes;  // one or more whole frames
    std::vector<size_t> split;   // sizes of leading records; empty: one record
    std::chrono::steady_clock::time_point not_before{};
    const char *kind = "frame";
};

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
public:
    TunnelSession(TunnelHub &hub, size_t listener, Stream &stream, int fd, RequestRecord base,
                  uint32_t unbound_timeout_ms);
    ~TunnelSession();
    TunnelSession(const TunnelSession &) = delete;
    TunnelSession &operator=(const TunnelSession &) = delete;

    // Serves the connection until it ends; `first` holds the bytes read
    // before the connection was known to be a tunnel's.
    void run(std::vector<uint8_t> first);

    // Callable from any thread.
    bool post(Outgoing item);
    void end(SessionEnd why);
    void schedule(TunnelAction action, uint32_t delay_ms);
    // A new login of the account ended this connection's login: the client
    // is kicked out at once, and nothing it still sends reaches the tunnel,
    // which the hub has released.
    void kick_out_for_new_login();
    void touch();  // inbound traffic of the session seen elsewhere (UDP)
    size_t listener() const { return listener_; }
    const std::string &peer() const { return base_.peer; }
    uint64_t records() const { return records_.load(); }
    uint64_t bad_records() const { return bad_records_.load(); }

private:
    struct Scheduled {
        std::chrono::steady_clock::time_point due;
        TunnelAction action;
    };

    void handle(const Frame &frame);
    void handle_request(ClientRequest req, const Frame &frame);
    bool bind(const Frame &frame);
    // A reconnect of a login that a newer one ended: told with a kick out.
    void refuse_ended_login(const Frame &frame);
    // Tells a connection of a kicked out session so, and ends it.
    void kick_reconnect(uint32_t session_id);
    // Answers as the fault says: shaped, late, not at all, or by dropping
    // the link.
    void reply(std::vector<uint8_t> frame, const std::optional<TunnelFault> &fault,
               const char *kind, RequestRecord &record);
    // Sends what is queued and due, in batches; a full socket leaves the
    // rest for the loop's next pass (it then waits for room as well as for
    // input). A broken connection ends the session.
    void flush();
    // The same, false once the connection broke or stalled.
    bool send_queue();
    // Before a session that ends in order goes: what is queued and sealed
    // still leaves, within the stream's I/O limit.
    void finish_writes(SessionEnd why);
    void linger_after_kick();
    void run_scheduled();
    void read_available();
    // One record of the client in one-frame-per-record mode.
    void take_record(std::span<const uint8_t> bytes);
    void wake();
    RequestRecord record(const char *kind) const;
    int64_t now_ms() const;

    TunnelHub &hub_;
    size_t listener_;
    Stream &stream_;
    int fd_;
    RequestRecord base_;
    uint32_t unbound_timeout_ms_;
    int wake_fd_ = -1;
    FrameAssembler assembler_;
    std::vector<uint8_t> read_buffer_;  // the session's thread only
    // One batch of frames and its records' bytes; the session's thread only,
    // kept for their capacity.
    std::vector<Outgoing> batch_;
    std::vector<std::span<const uint8_t>> pieces_;
    bool one_frame_per_record_ = false;
    // Bytes of the first record still to come after the header the server
    // read to tell a tunnel from other requests.
    size_t first_record_rest_ = 0;
    std::atomic<uint64_t> records_{0};
    std::atomic<uint64_t> bad_records_{0};
    bool bound_ = false;
    uint32_t session_id_ = 0;
    std::atomic<bool> login_replaced_{false};

    std::atomic<int64_t> last_inbound_ms_{0};
    std::atomic<int> end_request_{static_cast<int>(SessionEnd::kNone)};
    std::mutex mu_;  // guards the two lists below
    std::deque<Outgoing> queue_;
    std::vector<Scheduled> scheduled_;
    size_t dropped_writes_ = 0;
};

}  // namespace pelk::gw
