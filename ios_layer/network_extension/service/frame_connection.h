// One peer of the service (an app or an extension) on the event loop: frames
// in through a FrameReader, frames out through a queue that drains as the
// socket takes them. A peer that sends a malformed frame, sends descriptors,
// or stops reading while its queue passes its bound is cut off, with a log
// line that says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ios_layer/network_extension/service/event_loop.h"
#include "ios_layer/network_extension/service/notice_bound.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::ne {

// One frame of the largest size (a relayed reply carrying a log file) and
// room beside it for answers and status events.
constexpr size_t kMaxQueuedBytes = kMaxFrameSize + 2 * kMaxJsonBody;

// What a shared bound sees of each connection it bounds.
class BudgetMember {
public:
    // Bytes queued for the peer.
    virtual size_t held() const = 0;
    // Since when those bytes have not moved.
    virtual std::chrono::steady_clock::time_point still_since() const = 0;
    // Ends the connection, giving back what it holds, for the reason why.
    virtual void cut(const std::string &why) = 0;

protected:
    ~BudgetMember() = default;
};

// A bound on the bytes queued by several connections together (the apps').
// A connection whose next frame would pass it makes room by cutting the
// connections whose queues have stood still longest: a peer that reads its
// answers is never the one cut while one that reads nothing holds bytes. A
// body shared by several frames is held once, so it is charged once, by
// the first frame that carries it, until the last one has left.
class SendBudget {
public:
    explicit SendBudget(size_t bound) : bound_(bound) {}
    SendBudget(const SendBudget &) = delete;
    SendBudget &operator=(const SendBudget &) = delete;

    size_t bound() const { return bound_; }
    size_t queued() const { return queued_; }

    // A member leaves before it is destroyed.
    void join(BudgetMember &member);
    void leave(BudgetMember &member);

    // Charges a frame of bytes of its own, carrying shared (if set) beside
    // them. False when room can be made only by cutting sender itself
    // (then nothing is charged and the caller cuts it).
    bool charge(BudgetMember &sender, size_t bytes, const std::string *shared);
    // Gives back what charge() took for one frame.
    void release(size_t bytes, const std::string *shared);

private:
    size_t bound_;
    size_t queued_ = 0;
    std::vector<BudgetMember *> members_;
    // The shared bodies charged, by address, with the frames carrying them
    // (each frame keeps its body alive, so an address names one body).
    std::unordered_map<const std::string *, size_t> shared_;
};

struct ConnectionLimits {
    // Longer frames are malformed.
    size_t max_frame = kMaxFrameSize;
    // Bytes queued on this connection alone.
    size_t max_queued = kMaxQueuedBytes;
    // Shared with other connections, when set; outlives them.
    SendBudget *budget = nullptr;
    // The next frame is not handed out (nor read) while frames to the peer
    // still wait: a peer that asks and does not read its answers makes the
    // service hold one answer, not one per request.
    bool hold_reads_while_sending = false;
    // Where the line of the connection's end goes, when set (bounded with
    // those of other connections of the same cause); outlives the
    // connection.
    BoundedLogs *closing_logs = nullptr;
};

// The cause of a close when the budget of all apps' queues would pass.
inline constexpr const char *kPastTheBudget = "for passing the bound of all apps' queues";

class FrameConnection final : private BudgetMember {
public:
    using Limits = ConnectionLimits;
    using FrameHandler = std::function<void(Frame frame)>;
    // A whole frame whose body could not be read: its type and id, and why.
    using UnreadableHandler = std::function<void(const Frame &head, const std::string &why)>;
    // Called once when the connection ends by itself (end of stream, a
    // broken frame, a failed write, a bound passed); not after close().
    using CloseHandler = std::function<void(const std::string &why)>;

    FrameConnection(EventLoop &loop, UniqueFd fd, std::string label, Limits limits = {});
    ~FrameConnection();
    FrameConnection(const FrameConnection &) = delete;
    FrameConnection &operator=(const FrameConnection &) = delete;

    // Starts reading. Handlers may close this connection, but not destroy
    // it: owners destroy connections from a task posted to the loop. With
    // on_unreadable set, a frame whose body cannot be read goes there and
    // the connection reads on; otherwise it is malformed.
    bool start(FrameHandler on_frame, CloseHandler on_close, UnreadableHandler on_unreadable = {});

    // Queues frame, with attach (if any) passed to the peer along with it.
    // False when the connection is closed or the frame cannot be sent.
    bool send(const Frame &frame, UniqueFd attach = UniqueFd());
    // Queues a whole encoded frame.
    bool send_encoded(std::vector<uint8_t> bytes, UniqueFd attach = UniqueFd());
    // Queues a frame whose body, JSON text, is shared with other
    // connections and never copied.
    bool send_shared(MessageType type, uint32_t id, std::shared_ptr<const std::string> body);

    // From now on the peer must complete a frame within bound: its first
    // one, and each one it has begun. A peer that stays silent after a whole
    // frame (an app waiting for status events) is not held to it, nor is one
    // while its reads are held (it is reading an answer; the queue's bounds
    // govern that), which gets the whole bound again when they resume.
    void set_frame_bound(std::chrono::milliseconds bound);
    // When the last whole frame came (or the connection was made).
    std::chrono::steady_clock::time_point last_frame() const { return last_frame_; }
    // Whether the peer has had its chance to be heard: the loop has read
    // from it (a frame, part of one, or its end), or chance has passed since
    // the connection was made. One that has not may be in the middle of
    // sending its first request.
    bool had_its_chance(std::chrono::milliseconds chance) const {
        return read_from_ || std::chrono::steady_clock::now() - made_ >= chance;
    }

    // The next frame waits (and nothing more is read) until resume_reads():
    // the answer to the frame just handed out comes later, and answers keep
    // the order of their requests. No frame bound runs meanwhile.
    void hold_reads();
    void resume_reads();

    // Ends the connection at once (queued frames are dropped).
    void close();
    // Ends the connection once the queued frames have left.
    void close_after_flush();

    bool open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string &label() const { return label_; }
    size_t queued() const { return queued_; }

private:
    struct Outgoing {
        // The frame, or its head when the body is shared.
        std::vector<uint8_t> bytes;
        std::shared_ptr<const std::string> shared;
        size_t sent = 0;
        UniqueFd attach;

        size_t size() const { return bytes.size() + (shared ? shared->size() : 0); }
    };

    // BudgetMember
    size_t held() const override { return queued_; }
    std::chrono::steady_clock::time_point still_since() const override { return moved_; }
    void cut(const std::string &why) override { fail(kPastTheBudget, why); }

    bool enqueue(Outgoing out);
    // Takes the frame at the front of the queue off the books.
    void pop_front();
    void on_events(uint32_t events);
    void read_ready();
    // Hands out the whole frames the reader holds; false once the
    // connection is closed or holds its reads.
    bool deliver();
    bool holding() const { return held_ || (limits_.hold_reads_while_sending && !out_.empty()); }
    void flush();
    // cause: why connections close, as a line summing them says it after
    // "closed" ("at the end of their stream").
    void fail(const char *cause, const std::string &why);
    void update_interest();
    void update_deadline();

    EventLoop &loop_;
    UniqueFd fd_;
    std::string label_;
    Limits limits_;
    FrameReader reader_;
    FrameHandler on_frame_;
    CloseHandler on_close_;
    UnreadableHandler on_unreadable_;
    std::deque<Outgoing> out_;
    size_t queued_ = 0;
    // When the queue last moved: became non-empty or lost bytes to the peer.
    std::chrono::steady_clock::time_point moved_ = std::chrono::steady_clock::now();
    bool closing_after_flush_ = false;
    bool held_ = false;
    uint32_t interest_ = 0;
    std::chrono::milliseconds frame_bound_{0};
    EventLoop::TimerId deadline_ = 0;
    bool whole_frame_seen_ = false;
    const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_frame_ = made_;
    bool read_from_ = false;
};

}  // namespace pelk::ios::ne
