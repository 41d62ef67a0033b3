#include "tools/gateway/lib/stream_transport.h"

#include "sdk/gateway/netc/netc_record_sink.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <openssl/err.h>

namespace pelk::gw {

Deadline deadline_after(uint32_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

WaitResult wait_until(int fd, short events, Deadline deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return WaitResult::kTimedOut;
        }
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), INT32_MAX)));
        if (rc > 0) {
            return WaitResult::kReady;
        }
        if (rc < 0 && errno != EINTR) {
            return WaitResult::kFailed;
        }
    }
}

WaitResult drive(int fd, Deadline deadline, const std::function<Step()> &step) {
    for (;;) {
        switch (step()) {
            case Step::kDone:
                return WaitResult::kReady;
            case Step::kFailed:
                return WaitResult::kFailed;
            case Step::kWantRead: {
                WaitResult w = wait_until(fd, POLLIN, deadline);
                if (w != WaitResult::kReady) {
                    return w;
                }
                break;
            }
            case Step::kWantWrite: {
                WaitResult w = wait_until(fd, POLLOUT, deadline);
                if (w != WaitResult::kReady) {
                    return w;
                }
                break;
            }
        }
    }
}

namespace {

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// The first queued error of the library as text, the queue cleared.
std::string take_ssl_error() {
    char buf[256] = {};
    unsigned long e = ERR_get_error();
    if (e != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
    }
    ERR_clear_error();
    return buf;
}

Step step_of(int ssl_error) {
    switch (ssl_error) {
        case SSL_ERROR_WANT_READ:
            return Step::kWantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::kWantWrite;
        default:
            return Step::kFailed;
    }
}

class TlsStream : public Stream {
public:
    TlsStream(SSL_CTX *ctx, int fd, const StreamLimits &limits)
        : ssl_(SSL_new(ctx)), fd_(fd), limits_(limits), stall_(limits.io_ms) {
        if (ssl_) {
            SSL_set_fd(ssl_.get(), fd);
            // The library takes what the socket holds in one read and cuts
            // the records out of it, rather than two reads (header, body)
            // per record; read_some looks at what it holds before waiting
            // on the socket.
            SSL_set_read_ahead(ssl_.get(), 1);
        }
    }

    bool handshake(std::string &error) override {
        if (!ssl_) {
            error = "SSL_new failed";
            return false;
        }
        std::string why;
        WaitResult r = drive(fd_, deadline_after(limits_.handshake_ms), [&] {
            ERR_clear_error();
            int rc = SSL_accept(ssl_.get());
            if (rc == 1) {
                return Step::kDone;
            }
            Step s = step_of(SSL_get_error(ssl_.get(), rc));
            why = take_ssl_error();
            return s;
        });
        if (r == WaitResult::kReady) {
            return true;
        }
        if (r == WaitResult::kTimedOut) {
            error = "handshake not finished within " + std::to_string(limits_.handshake_ms) + " ms";
        } else {
            error = !why.empty() ? why : "peer closed during the handshake";
        }
        return false;
    }

    ReadStatus read_some(std::span<uint8_t> out, size_t &got, int timeout_ms) override {
        got = 0;
        // Bytes the library holds already, decrypted or not, need no wait
        // on the socket.
        if (SSL_has_pending(ssl_.get()) == 0) {
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, timeout_ms);
            if (rc == 0) {
                return ReadStatus::kTimeout;
            }
            if (rc < 0) {
                return errno == EINTR ? ReadStatus::kData : ReadStatus::kError;
            }
        }
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), out.data(), static_cast<int>(out.size()));
        if (n > 0) {
            got = static_cast<size_t>(n);
            return ReadStatus::kData;
        }
        int err = SSL_get_error(ssl_.get(), n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) {
            // Part of a record, or a record that carried no application data
            // (a TLS 1.3 key update, say); the caller reads again.
            return ReadStatus::kData;
        }
        return err == SSL_ERROR_ZERO_RETURN ? ReadStatus::kClosed : ReadStatus::kError;
    }

    bool write_record(std::span<const uint8_t> data) override {
        if (sinking_) {
            const std::span<const uint8_t> piece = data;
            return send_all(send_pending()) &&
                   send_all(write_records(std::span<const std::span<const uint8_t>>(&piece, 1)));
        }
        size_t off = 0;
        WaitResult r = drive(fd_, deadline_after(limits_.io_ms), [&] {
            while (off < data.size()) {
                size_t written = 0;
                ERR_clear_error();
                if (SSL_write_ex(ssl_.get(), data.data() + off, data.size() - off, &written) != 1) {
                    // After a want-write the same bytes go again (OpenSSL
                    // keeps the record it built from them).
                    Step s = step_of(SSL_get_error(ssl_.get(), 0));
                    ERR_clear_error();
                    return s;
                }
                off += written;
            }
            return Step::kDone;
        });
        return r == WaitResult::kReady;
    }

    SendStatus write_records(std::span<const std::span<const uint8_t>> pieces) override {
        if (pending_output() != 0 || (!sinking_ && !start_sink())) {
            return SendStatus::kFailed;
        }
        for (const std::span<const uint8_t> piece : pieces) {
            size_t written = 0;
            ERR_clear_error();
            // The sink takes everything: a piece of one record's plain text
            // is sealed whole, as one record, or the session is broken.
            if (!piece.empty() &&
                (SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &written) != 1 ||
                 written != piece.size())) {
                ERR_clear_error();
                return SendStatus::kFailed;
            }
        }
        stall_.moved();
        return send_pending();
    }

    SendStatus send_pending() override {
        while (sent_ < sealed_.size()) {
            const ssize_t n =
                ::send(fd_, sealed_.data() + sent_, sealed_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return stall_.over() ? SendStatus::kFailed : SendStatus::kBlocked;
                }
                return SendStatus::kFailed;
            }
            sent_ += static_cast<size_t>(n);
            stall_.moved();
        }
        // The buffer keeps its capacity: the next batch allocates nothing.
        sealed_.clear();
        sent_ = 0;
        return SendStatus::kSent;
    }

    size_t pending_output() const override { return sealed_.size() - sent_; }

    void close_notify() override {
        if (!ssl_ || !SSL_is_init_finished(ssl_.get())) {
            return;
        }
        // 0 means sent and the peer's own close_notify not yet seen: that
        // is all a server that closes next needs.
        (void)drive(fd_, deadline_after(limits_.io_ms), [&] {
            ERR_clear_error();
            int rc = SSL_shutdown(ssl_.get());
            Step s = rc >= 0 ? Step::kDone : step_of(SSL_get_error(ssl_.get(), rc));
            ERR_clear_error();
            return s;
        });
        // With the sink the alert (and what was still queued before it) is
        // only sealed so far.
        if (sinking_) {
            (void)send_all(send_pending());
        }
    }

private:
    // From now on records are sealed into sealed_ rather than written to
    // the socket; only once the handshake is over, which keeps the
    // library's own writing.
    bool start_sink() {
        const BIO_METHOD *method = pelk::netc::record_sink_method();
        BIO *sink = method == nullptr ? nullptr : BIO_new(method);
        if (sink == nullptr || SSL_is_init_finished(ssl_.get()) != 1) {
            BIO_free(sink);
            return false;
        }
        BIO_set_data(sink, &sealed_);
        SSL_set0_wbio(ssl_.get(), sink);
        sinking_ = true;
        return true;
    }

    // Waits until what is sealed has left, within the I/O limit.
    bool send_all(SendStatus first) {
        if (first != SendStatus::kBlocked) {
            return first == SendStatus::kSent;
        }
        WaitResult r = drive(fd_, deadline_after(limits_.io_ms), [&] {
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

    std::unique_ptr<SSL, SslFree> ssl_;
    int fd_;
    StreamLimits limits_;
    OutputStall stall_;
    // Records sealed for the socket, and how much of them left already.
    std::vector<uint8_t> sealed_;
    size_t sent_ = 0;
    bool sinking_ = false;
};

}  // namespace

std::unique_ptr<Stream> TlsStreamFactory::wrap(int fd, const StreamLimits &limits) {
    return std::make_unique<TlsStream>(ctx_.get(), fd, limits);
}

}  // namespace pelk::gw
