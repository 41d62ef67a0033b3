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
        : s_(std::move(session)), limits_(limits) {}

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
        // After a want-write the session has taken the data already; the
        // same call sends what is still queued.
        WaitResult r = drive(s_->fd(), deadline_after(limits_.io_ms), [&] {
            int n = s_->write(data.data(), data.size());
            return n == static_cast<int>(data.size()) ? Step::kDone : step_of(*s_);
        });
        return r == WaitResult::kReady;
    }

    void close_notify() override {
        if (!s_ || !s_->connection().established()) {
            return;
        }
        (void)drive(s_->fd(), deadline_after(limits_.io_ms),
                    [&] { return s_->close_notify() == 1 ? Step::kDone : step_of(*s_); });
    }

private:
    std::unique_ptr<gmtls::Session> s_;
    StreamLimits limits_;
};

}  // namespace

std::unique_ptr<Stream> GmTlsStreamFactory::wrap(int fd, const StreamLimits &limits) {
    return std::make_unique<GmTlsStream>(gmtls::Session::create(ctx_, fd), limits);
}

}  // namespace pelk::gw
