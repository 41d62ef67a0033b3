// One peer of the service (an app or an extension) on the event loop: frames
// in through a FrameReader, frames out through a queue that drains as the
// socket takes them. A peer that sends a malformed frame, sends descriptors,
// or stops reading while its queue passes kMaxQueuedBytes is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/event_loop.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne {

// Several whole log-file replies in flight.
constexpr size_t kMaxQueuedBytes = 4 * kMaxFrameSize;

class FrameConnection {
public:
    using FrameHandler = std::function<void(Frame frame)>;
    // Called once when the connection ends by itself (end of stream, a
    // broken frame, a failed write); not after close().
    using CloseHandler = std::function<void(const std::string &why)>;

    FrameConnection(EventLoop &loop, UniqueFd fd, std::string label);
    ~FrameConnection();
    FrameConnection(const FrameConnection &) = delete;
    FrameConnection &operator=(const FrameConnection &) = delete;

    // Starts reading. Handlers may close this connection, but not destroy
    // it: owners destroy connections from a task posted to the loop.
    bool start(FrameHandler on_frame, CloseHandler on_close);

    // Queues frame, with attach (if any) passed to the peer along with it.
    // False when the connection is closed or the frame cannot be sent.
    bool send(const Frame &frame, UniqueFd attach = UniqueFd());

    // From now on the peer must complete a frame within bound: its first
    // one, and each one it has begun. A peer that stays silent after a whole
    // frame (an app waiting for status events) is not held to it.
    void set_frame_bound(std::chrono::milliseconds bound);
    // When the last whole frame came (or the connection was made).
    std::chrono::steady_clock::time_point last_frame() const { return last_frame_; }

    // Ends the connection at once (queued frames are dropped).
    void close();
    // Ends the connection once the queued frames have left.
    void close_after_flush();

    bool open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string &label() const { return label_; }

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        UniqueFd attach;
    };

    void on_events(uint32_t events);
    void read_ready();
    void flush();
    void fail(const std::string &why);
    void update_interest();
    void update_deadline();

    EventLoop &loop_;
    UniqueFd fd_;
    std::string label_;
    FrameReader reader_;
    FrameHandler on_frame_;
    CloseHandler on_close_;
    std::deque<Outgoing> out_;
    size_t queued_ = 0;
    bool closing_after_flush_ = false;
    bool want_write_ = false;
    std::chrono::milliseconds frame_bound_{0};
    EventLoop::TimerId deadline_ = 0;
    bool whole_frame_seen_ = false;
    std::chrono::steady_clock::time_point last_frame_ = std::chrono::steady_clock::now();
};

}  // namespace pelk::ios::ne
