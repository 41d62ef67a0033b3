#include "ios_layer/network_extension/service/frame_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Reads per readiness event, so that one busy peer cannot hold the loop.
constexpr int kReadsPerEvent = 16;

}  // namespace

FrameConnection::FrameConnection(EventLoop &loop, UniqueFd fd, std::string label)
    : loop_(loop), fd_(std::move(fd)), label_(std::move(label)) {}

FrameConnection::~FrameConnection() {
    close();
}

bool FrameConnection::start(FrameHandler on_frame, CloseHandler on_close) {
    on_frame_ = std::move(on_frame);
    on_close_ = std::move(on_close);
    if (!fd_ || !set_nonblocking(fd_.get())) {
        return false;
    }
    return loop_.watch(fd_.get(), EPOLLIN | EPOLLRDHUP, [this](uint32_t ev) { on_events(ev); });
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
    if (queued_ + bytes->size() > kMaxQueuedBytes) {
        fail("the peer does not read (" + std::to_string(queued_) + " bytes queued)");
        return false;
    }
    queued_ += bytes->size();
    out_.push_back(Outgoing{std::move(*bytes), 0, std::move(attach)});
    flush();
    return fd_.valid();
}

void FrameConnection::set_frame_bound(std::chrono::milliseconds bound) {
    frame_bound_ = bound;
    update_deadline();
}

void FrameConnection::update_deadline() {
    const bool waiting = fd_ && (!whole_frame_seen_ || reader_.buffered() > 0);
    if (frame_bound_.count() <= 0 || !waiting) {
        loop_.cancel(deadline_);
        deadline_ = 0;
        return;
    }
    if (deadline_ != 0) {
        return;
    }
    deadline_ = loop_.after(frame_bound_, [this] {
        deadline_ = 0;
        foundation_log(LogLevel::kWarning, "pelkvpnd: %s: no whole frame within %lld ms: closing",
                       label_.c_str(), static_cast<long long>(frame_bound_.count()));
        fail("no whole frame within " + std::to_string(frame_bound_.count()) + " ms");
    });
}

void FrameConnection::close() {
    loop_.cancel(deadline_);
    deadline_ = 0;
    if (!fd_) {
        return;
    }
    loop_.unwatch(fd_.get());
    fd_.reset();
    out_.clear();
    queued_ = 0;
}

void FrameConnection::close_after_flush() {
    if (out_.empty()) {
        close();
        return;
    }
    closing_after_flush_ = true;
}

void FrameConnection::fail(const std::string &why) {
    if (!fd_) {
        return;
    }
    close();
    if (on_close_) {
        CloseHandler handler = std::move(on_close_);
        handler(why);
    }
}

void FrameConnection::on_events(uint32_t events) {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        read_ready();
    }
    if (fd_ && (events & EPOLLOUT) != 0) {
        flush();
    }
}

void FrameConnection::read_ready() {
    std::vector<uint8_t> buf(kReadChunk);
    for (int round = 0; round < kReadsPerEvent && fd_; ++round) {
        std::vector<UniqueFd> fds;
        const ssize_t n = recv_with_fds(fd_.get(), buf.data(), buf.size(), &fds);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            fail(std::string("read failed: ") + std::strerror(errno));
            return;
        }
        if (!fds.empty()) {
            // Nobody hands the service descriptors.
            fail("peer sent " + std::to_string(fds.size()) + " descriptors");
            return;
        }
        if (n == 0) {
            fail("end of stream");
            return;
        }
        reader_.append(buf.data(), static_cast<size_t>(n));
        for (;;) {
            Frame frame;
            std::string why;
            const FrameReader::Status st = reader_.next(frame, &why);
            if (st == FrameReader::Status::kNeedMore) {
                break;
            }
            if (st == FrameReader::Status::kMalformed) {
                foundation_log(LogLevel::kError, "pelkvpnd: %s: malformed frame (%s): closing",
                               label_.c_str(), why.c_str());
                fail("malformed frame: " + why);
                return;
            }
            // Each frame begun afterwards gets the whole bound again.
            whole_frame_seen_ = true;
            last_frame_ = std::chrono::steady_clock::now();
            loop_.cancel(deadline_);
            deadline_ = 0;
            on_frame_(std::move(frame));
            if (!fd_) {
                return;
            }
        }
        update_deadline();
    }
}

void FrameConnection::flush() {
    while (fd_ && !out_.empty()) {
        Outgoing &o = out_.front();
        int attach[1] = {o.attach.get()};
        std::span<const int> fds;
        if (o.sent == 0 && o.attach) {
            fds = std::span<const int>(attach, 1);
        }
        const ssize_t n = send_with_fds(
            fd_.get(), std::span<const uint8_t>(o.bytes.data() + o.sent, o.bytes.size() - o.sent),
            fds);
        if (n < 0) {
            fail(std::string("write failed: ") + std::strerror(errno));
            return;
        }
        if (n > 0) {
            o.attach.reset();
        }
        o.sent += static_cast<size_t>(n);
        if (o.sent < o.bytes.size()) {
            break;
        }
        queued_ -= o.bytes.size();
        out_.pop_front();
    }
    if (fd_ && out_.empty() && closing_after_flush_) {
        close();
        return;
    }
    update_interest();
}

void FrameConnection::update_interest() {
    const bool want = !out_.empty();
    if (fd_ && want != want_write_) {
        want_write_ = want;
        loop_.modify(fd_.get(), EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u));
    }
}

}  // namespace pelk::ios::ne
