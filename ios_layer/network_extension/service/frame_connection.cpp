/*
 * Carries framed messages over a non-blocking socket watched by an EventLoop. Bytes read pass
 * through a FrameReader to the frame handler, one frame at a time; outgoing frames wait in a queue
 * that flush() writes as far as the socket takes them. SendBudget bounds what its members have
 * queued together and cuts the one that has stood still longest. Errors go through fail(), which
 * logs, closes and tells the close handler, while close() alone tells nobody. Handlers may close
 * the connection or hold its reads, so both are tested again after calls that may run one.
 */
#include "ios_layer/network_extension/service/frame_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

// With sixteen reads to an event, one connection takes at most 1 MiB before the loop turns to
// others.
constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness event, so that one busy peer cannot hold the loop.
constexpr int kReadsPerEvent = 16;

long long ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

}  // namespace

// Kept as a plain pointer: a member must leave before it is destroyed.
void SendBudget::join(BudgetMember &member) {
    members_.push_back(&member);
}

void SendBudget::leave(BudgetMember &member) {
    std::erase(members_, &member);
}

// Makes room by cutting the stillest member until the frame fits. False, with nothing charged,
// when that member is the sender or nobody holds anything; others may have been cut by then. With
// a bound of 1000 and 900 queued, a 20-byte head whose 200-byte body is already in shared_ needs
// 20 and fits; with a new body it needs 220 and somebody is cut.
bool SendBudget::charge(BudgetMember &sender, size_t bytes, const std::string *shared) {
    // Cutting a member may let go of the shared body as well.
    auto needed = [&] {
        return bytes + (shared != nullptr && !shared_.contains(shared) ? shared->size() : 0);
    };
    while (queued_ + needed() > bound_) {
        BudgetMember *stillest = nullptr;
        for (BudgetMember *m : members_) {
            // Cutting a member that holds nothing would free nothing.
            if (m->held() > 0 &&
                (stillest == nullptr || m->still_since() < stillest->still_since())) {
                stillest = m;
            }
        }
        if (stillest == nullptr || stillest == &sender) {
            return false;
        }
        // The loop relies on the cut giving back what the member held; otherwise the same one
        // would be chosen again.
        stillest->cut("frames queued for all apps would pass " + std::to_string(bound_) +
                      " bytes, and its " + std::to_string(stillest->held()) +
                      " bytes have not moved for " +
                      std::to_string(ms_since(stillest->still_since())) + " ms");
    }
    // Before the count below goes up: once the body is in shared_, needed() leaves out its size.
    queued_ += needed();
    if (shared != nullptr) {
        ++shared_[shared];
    }
    return true;
}

// Undoes one charge() and must get the same bytes and body. The body's size goes with its last
// holder and is read here, so the body must still exist.
void SendBudget::release(size_t bytes, const std::string *shared) {
    queued_ -= bytes;
    if (shared == nullptr) {
        return;
    }
    auto it = shared_.find(shared);
    if (it != shared_.end() && --it->second == 0) {
        queued_ -= shared->size();
        shared_.erase(it);
    }
}

FrameConnection::FrameConnection(EventLoop &loop, UniqueFd fd, std::string label, Limits limits)
    : loop_(loop),
      fd_(std::move(fd)),
      label_(std::move(label)),
      limits_(limits),
      reader_(limits.max_frame) {
    if (limits_.budget != nullptr) {
        limits_.budget->join(*this);
    }
}

FrameConnection::~FrameConnection() {
    // Gives the queued frames back to the budget before the membership ends.
    close();
    if (limits_.budget != nullptr) {
        limits_.budget->leave(*this);
    }
}

bool FrameConnection::start(FrameHandler on_frame, CloseHandler on_close,
                            UnreadableHandler on_unreadable) {
    on_frame_ = std::move(on_frame);
    on_close_ = std::move(on_close);
    on_unreadable_ = std::move(on_unreadable);
    if (on_unreadable_) {
        // Only with a handler does the reader report such frames, and deliver() calls it untested.
        // A new reader has nothing buffered, so this must come before the first read.
        reader_ = FrameReader(limits_.max_frame, FrameReader::Bodies::kReport);
    }
    if (!fd_ || !set_nonblocking(fd_.get())) {
        return false;
    }
    // Must match what the loop has registered: update_interest() calls modify() only when the two
    // differ.
    interest_ = EPOLLIN | EPOLLRDHUP;
    return loop_.watch(fd_.get(), interest_, [this](uint32_t ev) { on_events(ev); });
}

bool FrameConnection::send(const Frame &frame, UniqueFd attach) {
    if (!fd_ || closing_after_flush_) {
        return false;
    }
    std::optional<std::vector<uint8_t>> bytes = encode_frame(frame);
    if (!bytes) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s: %s frame too large", label_.c_str(),
                       message_type_name(frame.type));
        return false;
    }
    return enqueue(Outgoing{std::move(*bytes), nullptr, 0, std::move(attach)});
}

// For bytes that are encoded already; they are queued as they come, without a check of their
// framing.
bool FrameConnection::send_encoded(std::vector<uint8_t> bytes, UniqueFd attach) {
    if (!fd_ || closing_after_flush_) {
        return false;
    }
    return enqueue(Outgoing{std::move(bytes), nullptr, 0, std::move(attach)});
}

// Queues a head of its own and a reference to the body, so many connections can send one string
// without copying it.
bool FrameConnection::send_shared(MessageType type, uint32_t id,
                                  std::shared_ptr<const std::string> body) {
    if (!fd_ || closing_after_flush_ || !body) {
        return false;
    }
    std::optional<std::vector<uint8_t>> head = encode_frame_head(type, id, body->size(), 0);
    if (!head) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s: %s frame too large", label_.c_str(),
                       message_type_name(type));
        return false;
    }
    return enqueue(Outgoing{std::move(*head), std::move(body), 0, UniqueFd()});
}

// Two bounds apply: the connection's own counts a shared body in full, the budget counts it once
// for everyone. The frame joins the queue only after both agree, so a failure here releases just
// the frames charged before it.
bool FrameConnection::enqueue(Outgoing out) {
    const size_t size = out.size();
    if (queued_ + size > limits_.max_queued) {
        fail("for not reading what they were sent",
             "the peer does not read: " + std::to_string(queued_) + " bytes queued, " +
                 std::to_string(size) + " more would pass " + std::to_string(limits_.max_queued));
        return false;
    }
    if (limits_.budget != nullptr &&
        !limits_.budget->charge(*this, out.bytes.size(), out.shared.get())) {
        fail(kPastTheBudget, "frames queued for all apps would pass " +
                                 std::to_string(limits_.budget->bound()) +
                                 " bytes, and its own have waited longest");
        return false;
    }
    // Time spent with an empty queue must not count as standing still.
    if (out_.empty()) {
        moved_ = std::chrono::steady_clock::now();
    }
    queued_ += size;
    out_.push_back(std::move(out));
    flush();
    // A frame queued outside a delivery (an event, a relayed reply) may
    // have made this connection hold its reads.
    update_deadline();
    // The first write happens above and may have failed, which closes the connection.
    return fd_.valid();
}

// Zero or less turns the bound off. A deadline already running keeps its time; the new bound
// counts from the next one.
void FrameConnection::set_frame_bound(std::chrono::milliseconds bound) {
    frame_bound_ = bound;
    update_deadline();
}

void FrameConnection::update_deadline() {
    // A connection holding its reads waits on its peer's reading, which the
    // queue's bounds govern, not the frame bound.
    const bool waiting = fd_ && !holding() && (!whole_frame_seen_ || reader_.buffered() > 0);
    // Until the first whole frame even silence is timed; after it only a frame begun and not
    // finished, so an idle peer may stay.
    if (frame_bound_.count() <= 0 || !waiting) {
        loop_.cancel(deadline_);
        deadline_ = 0;
        return;
    }
    // A running deadline is not pushed back, so a peer sending a byte now and then cannot stretch
    // it.
    if (deadline_ != 0) {
        return;
    }
    deadline_ = loop_.after(frame_bound_, [this] {
        deadline_ = 0;
        fail("for no whole frame in time",
             "no whole frame within " + std::to_string(frame_bound_.count()) + " ms");
    });
}

// May be called from a frame handler: deliver() looks again before it takes the next frame.
void FrameConnection::hold_reads() {
    held_ = true;
    update_deadline();
    update_interest();
}

void FrameConnection::resume_reads() {
    held_ = false;
    // Frames read before the hold come first; the socket is watched again
    // for the rest.
    deliver();
}

void FrameConnection::close() {
    loop_.cancel(deadline_);
    deadline_ = 0;
    if (!fd_) {
        return;
    }
    // Before the reset, while the number still means this socket to the loop.
    loop_.unwatch(fd_.get());
    fd_.reset();
    while (!out_.empty()) {
        pop_front();
    }
}

// Refuses further frames from here on; flush() closes once the last one is out, without calling
// the close handler.
void FrameConnection::close_after_flush() {
    if (out_.empty()) {
        close();
        return;
    }
    closing_after_flush_ = true;
}

void FrameConnection::fail(const char *cause, const std::string &why) {
    if (!fd_) {
        return;
    }
    if (limits_.closing_logs != nullptr) {
        limits_.closing_logs->log(cause, LogLevel::kWarning,
                                  "pelkvpnd: " + label_ + ": closing: " + why);
    } else {
        foundation_log(LogLevel::kWarning, "pelkvpnd: %s: closing: %s", label_.c_str(),
                       why.c_str());
    }
    // Closed first, so the handler finds the queue empty and its budget returned.
    close();
    if (on_close_) {
        // Moved out, so that it is called once at most.
        CloseHandler handler = std::move(on_close_);
        handler(why);
    }
}

void FrameConnection::on_events(uint32_t events) {
    // Writing comes first, as a drained queue may end the hold tested below.
    if (fd_ && (events & EPOLLOUT) != 0) {
        flush();
    }
    if (!fd_) {
        return;
    }
    if (holding()) {
        // Only the queue is watched now; a peer gone entirely is reported
        // all the same, and nobody is left to read what waits for it.
        if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
            fail("as their peers hung up with bytes unread",
                 "the peer hung up with " + std::to_string(queued_) + " bytes unread");
        }
        return;
    }
    // The queue has drained: the requests that waited come first.
    if (!deliver()) {
        return;
    }
    // Hang-ups and errors are read too: the read yields the bytes still waiting, then the end or
    // the error to report.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        read_ready();
    }
}

// Hands over the whole frames already read; true when more may be read. If two and a half frames
// are buffered, two go to the handler and the half left over starts a deadline.
bool FrameConnection::deliver() {
    while (fd_ && !holding()) {
        Frame frame;
        std::string why;
        const FrameReader::Status st = reader_.next(frame, &why);
        if (st == FrameReader::Status::kNeedMore) {
            break;
        }
        if (st == FrameReader::Status::kMalformed) {
            fail("for malformed frames", "malformed frame: " + why);
            return false;
        }
        // Each frame begun afterwards gets the whole bound again.
        whole_frame_seen_ = true;
        last_frame_ = std::chrono::steady_clock::now();
        loop_.cancel(deadline_);
        deadline_ = 0;
        if (st == FrameReader::Status::kUnreadable) {
            on_unreadable_(frame, why);
        } else {
            on_frame_(std::move(frame));
        }
    }
    update_deadline();
    update_interest();
    return fd_ && !holding();
}

void FrameConnection::read_ready() {
    // One buffer for every connection of the loop's thread: reads are
    // copied into the reader at once.
    thread_local std::vector<uint8_t> buf(kReadChunk);
    // What is left after the last round is not lost: the watch is level-triggered and reports the
    // socket again.
    for (int round = 0; round < kReadsPerEvent && fd_ && !holding(); ++round) {
        std::vector<UniqueFd> fds;
        const ssize_t n = recv_with_fds(fd_.get(), buf.data(), buf.size(), &fds);
        read_from_ = read_from_ || n >= 0;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            fail("for failed reads", std::string("read failed: ") + std::strerror(errno));
            return;
        }
        // Checked before the end of stream; returning closes the received descriptors with their
        // vector.
        if (!fds.empty()) {
            // Nobody hands the service descriptors.
            fail("for descriptors sent",
                 "peer sent " + std::to_string(fds.size()) + " descriptors");
            return;
        }
        if (n == 0) {
            fail("at the end of their stream", "end of stream");
            return;
        }
        reader_.append(buf.data(), static_cast<size_t>(n));
        if (!deliver()) {
            return;
        }
    }
}

void FrameConnection::flush() {
    while (fd_ && !out_.empty()) {
        Outgoing &o = out_.front();
        int attach[1] = {o.attach.get()};
        std::span<const int> fds;
        // The descriptor travels with the frame's first bytes only, not again after a partial
        // write.
        if (o.sent == 0 && o.attach) {
            fds = std::span<const int>(attach, 1);
        }
        std::span<const uint8_t> rest;
        // Head and body are written separately, sent counting across both. With a 16-byte head, 10
        // sent leaves 6 of the head; 40 sent means going on at byte 24 of the body.
        if (o.sent < o.bytes.size()) {
            rest = std::span<const uint8_t>(o.bytes).subspan(o.sent);
        } else {
            rest = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(o.shared->data()),
                                            o.shared->size())
                       .subspan(o.sent - o.bytes.size());
        }
        const ssize_t n = send_with_fds(fd_.get(), rest, fds);
        if (n < 0) {
            fail("for failed writes", std::string("write failed: ") + std::strerror(errno));
            return;
        }
        if (n == 0) {
            // The socket takes no more for now; update_interest() below asks for EPOLLOUT.
            break;
        }
        o.attach.reset();
        moved_ = std::chrono::steady_clock::now();
        o.sent += static_cast<size_t>(n);
        if (o.sent < o.size()) {
            continue;
        }
        pop_front();
    }
    if (fd_ && out_.empty() && closing_after_flush_) {
        close();
        return;
    }
    update_interest();
}

// Also drops unsent frames on close. A frame counts in full until it leaves: with 90 of 100 bytes
// sent, all 100 are still charged.
void FrameConnection::pop_front() {
    const Outgoing &o = out_.front();
    queued_ -= o.size();
    if (limits_.budget != nullptr) {
        limits_.budget->release(o.bytes.size(), o.shared.get());
    }
    out_.pop_front();
}

void FrameConnection::update_interest() {
    if (!fd_) {
        return;
    }
    // While holding, unread input would wake the loop over and over; epoll reports EPOLLHUP and
    // EPOLLERR unasked. EPOLLOUT is likewise wanted only with frames queued, since an idle socket
    // is nearly always writable.
    uint32_t want = holding() ? 0u : EPOLLIN | EPOLLRDHUP;
    if (!out_.empty()) {
        want |= EPOLLOUT;
    }
    if (want != interest_) {
        interest_ = want;
        loop_.modify(fd_.get(), want);
    }
}

}  // namespace pelk::ios::ne
