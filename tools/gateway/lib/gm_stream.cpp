#include "tools/gateway/lib/gm_stream.h"

#include <poll.h>

#include <chrono>

#include "sdk/gateway/gmtls/gmtls_session.h"

namespace pelk::gw {
namespace {

class GmTlsStream : public Stream {
public:
    explicit GmTlsStream(std::unique_ptr<gmtls::Session> session) : s_(std::move(session)) {}

    bool handshake(std::string &error) override {
        if (!s_) {
            error = "GM-TLS session could not be created";
            return false;
        }
        // The socket blocks with a receive time-out, so a want-read here
        // means the peer stayed quiet for that long.
        if (s_->handshake() == 1) {
            return true;
        }
        const std::string &why = s_->connection().failure();
        error = !why.empty() ? why
                : s_->last_error() == gmtls::kErrorWantRead
                    ? "peer stayed quiet during the handshake"
                    : "peer closed during the handshake";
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
                return ReadStatus::kError;
            }
        }
        int n = s_->read(out.data(), out.size());
        if (n > 0) {
            got = static_cast<size_t>(n);
            return ReadStatus::kData;
        }
        switch (s_->last_error()) {
            case gmtls::kErrorWantRead:
                return ReadStatus::kData;  // a record without application data
            case gmtls::kErrorZeroReturn:
                return ReadStatus::kClosed;
            default:
                return ReadStatus::kError;
        }
    }

    bool write_record(std::span<const uint8_t> data) override {
        // The socket blocks with a send time-out: a want-write that persists
        // means the peer stopped reading.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            int n = s_->write(data.data(), data.size());
            if (n == static_cast<int>(data.size())) {
                return true;
            }
            if (s_->last_error() != gmtls::kErrorWantWrite ||
                std::chrono::steady_clock::now() >= until) {
                return false;
            }
            pollfd p{s_->fd(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }

    void close_notify() override {}

private:
    std::unique_ptr<gmtls::Session> s_;
};

}  // namespace

std::unique_ptr<Stream> GmTlsStreamFactory::wrap(int fd) {
    return std::make_unique<GmTlsStream>(gmtls::Session::create(ctx_, fd));
}

}  // namespace pelk::gw
