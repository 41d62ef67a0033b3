#include "tools/gateway/lib/gm_stream.h"

#include <poll.h>

#include <cerrno>

#include "sdk/gateway/gmtls/gmtls_session.h"

namespace pelk::gw {
namespace {

// What the session asks for after a result that is not a success.
Step step_of(const gmtls::Session &s) {
    switch (s.last_error()) {
        case gmtls::kErrorWantRead:
            return Step::kWantRead;
        case gmtls::kErrorWantWrite:
            return Step::kWantWrite;
        default:
            return Step::kFailed;
    }
}

class GmTlsStream : public Stream {
public:
    GmTlsStream(std::unique_ptr<gmtls::Session> session, const StreamLimits &limits)
        : s_(std::move(session)), limits_(limits), stall_(limits.io_ms) {}

    bool handshake(std::string &error) override {
        if (!s_) {
            error = "GM-TLS session could not be created";
            return false;
        }
        WaitResult r = drive(s_->fd(), deadline_after(limits_.handshake_ms),
                             [&] { return s_->handshake() == 1 ? Step::kDone : step_of(*s_); });
        if (r == WaitResult::kReady) {
            return true;
        }
        const std::string &why = s_->connection().failure();
        if (r == WaitResult::kTimedOut) {
            error = "handshake not finished within " + std::to_string(limits_.handshake_ms) + " ms";
        } else {
            error = !why.empty() ? why : "peer closed during the handshake";
        }
        return false;
    }

    ReadStatus read_some(std::span<uint8_t> out, size_t &got, int timeout_ms) override {
        got = 0;
        if (s_->pending() == 0) {
            pollfd p{s_->fd(), POLLIN, 0};
            int rc = ::poll(&p, 1, timeout_ms);
            if (rc == 0) {
                return ReadStatus::kTimeout;
            }
            if (rc < 0) {
                return errno == EINTR ? ReadStatus::kData : ReadStatus::kError;
            }
        }
        int n = s_->read(out.data(), out.size());
        if (n > 0) {
            got = static_cast<size_t>(n);
            return ReadStatus::kData;
        }
        switch (s_->last_error()) {
            case gmtls::kErrorWantRead:
                return ReadStatus::kData;  // part of a record, or one without application data
            case gmtls::kErrorZeroReturn:
                return ReadStatus::kClosed;
            default:
                return ReadStatus::kError;
        }
    }

    bool write_record(std::span<const uint8_t> data) override {
        if (queued_ && !finish_batch()) {
            return false;
        }
        // After a want-write the session has taken the data already; the
        // same call sends what is still queued.
        WaitResult r = drive(s_->fd(), deadline_after(limits_.io_ms), [&] {
            int n = s_->write(data.data(), data.size());
            return n == static_cast<int>(data.size()) ? Step::kDone : step_of(*s_);
        });
        return r == WaitResult::kReady;
    }

    SendStatus write_records(std::span<const std::span<const uint8_t>> pieces) override {
        // A read also sends what an earlier batch left: when it sent all of
        // it, nothing is pending, but the session still counts that write as
        // under way until a call without pieces completes it.
        if (queued_ && (pending_output() != 0 || send_pending() != SendStatus::kSent)) {
            return SendStatus::kFailed;
        }
        // The session seals every piece as records of its own into its
        // output and sends them in one send; after a want-write it holds
        // them (queued_) and a call without pieces sends the rest.
        stall_.moved();
        queued_ = true;
        const SendStatus st = result_of(s_->write_records(pieces));
        last_pending_ = pending_output();
        return st;
    }

    SendStatus send_pending() override {
        if (!queued_) {
            return SendStatus::kSent;
        }
        const SendStatus st = result_of(s_->write_records({}));
        if (st == SendStatus::kBlocked) {
            // Bytes may also have left with a read's flush since the last
            // look: any change of what is left counts as moving.
            if (pending_output() != last_pending_) {
                last_pending_ = pending_output();
                stall_.moved();
            } else if (stall_.over()) {
                return SendStatus::kFailed;
            }
        }
        return st;
    }

    size_t pending_output() const override {
        return queued_ ? s_->connection().output().size() : 0;
    }

    void close_notify() override {
        if (!s_ || !s_->connection().established()) {
            return;
        }
        (void)drive(s_->fd(), deadline_after(limits_.io_ms),
                    [&] { return s_->close_notify() == 1 ? Step::kDone : step_of(*s_); });
    }

private:
    SendStatus result_of(int rc) {
        if (rc >= 0) {
            queued_ = false;
            return SendStatus::kSent;
        }
        return s_->last_error() == gmtls::kErrorWantWrite ? SendStatus::kBlocked
                                                          : SendStatus::kFailed;
    }

    // Waits until a batch that is still queued has left, within the I/O
    // limit.
    bool finish_batch() {
        WaitResult r = drive(s_->fd(), deadline_after(limits_.io_ms), [&] {
            switch (send_pending()) {
                case SendStatus::kSent:
                    return Step::kDone;
                case SendStatus::kBlocked:
                    return Step::kWantWrite;
                case SendStatus::kFailed:
                    break;
            }
            return Step::kFailed;
        });
        return r == WaitResult::kReady;
    }

    std::unique_ptr<gmtls::Session> s_;
    StreamLimits limits_;
    OutputStall stall_;
    bool queued_ = false;  // a batch the session holds until the socket takes it
    size_t last_pending_ = 0;
};

}  // namespace

std::unique_ptr<Stream> GmTlsStreamFactory::wrap(int fd, const StreamLimits &limits) {
    return std::make_unique<GmTlsStream>(gmtls::Session::create(ctx_, fd), limits);
}

}  // namespace pelk::gw
