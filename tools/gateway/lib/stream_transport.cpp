#include "tools/gateway/lib/stream_transport.h"

#include <poll.h>

#include <openssl/err.h>

namespace pelk::gw {
namespace {

struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

class TlsStream : public Stream {
public:
    TlsStream(SSL_CTX *ctx, int fd) : ssl_(SSL_new(ctx)), fd_(fd) {
        if (ssl_) {
            SSL_set_fd(ssl_.get(), fd);
        }
    }

    bool handshake(std::string &error) override {
        if (!ssl_) {
            error = "SSL_new failed";
            return false;
        }
        ERR_clear_error();
        int rc = SSL_accept(ssl_.get());
        if (rc != 1) {
            char buf[256] = {};
            unsigned long e = ERR_get_error();
            if (e != 0) {
                ERR_error_string_n(e, buf, sizeof buf);
                error = buf;
            } else {
                error = "peer closed or timed out during the handshake";
            }
            ERR_clear_error();
            return false;
        }
        return true;
    }

    ReadStatus read_some(std::span<uint8_t> out, size_t &got, int timeout_ms) override {
        got = 0;
        // Bytes already decrypted need no wait on the socket.
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd p{fd_, POLLIN, 0};
            int rc = ::poll(&p, 1, timeout_ms);
            if (rc == 0) {
                return ReadStatus::kTimeout;
            }
            if (rc < 0) {
                return ReadStatus::kError;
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
            // A record arrived that carried no application data (a TLS 1.3
            // key update, say); the caller reads again.
            return ReadStatus::kData;
        }
        return err == SSL_ERROR_ZERO_RETURN ? ReadStatus::kClosed : ReadStatus::kError;
    }

    bool write_record(std::span<const uint8_t> data) override {
        size_t off = 0;
        while (off < data.size()) {
            size_t written = 0;
            ERR_clear_error();
            if (SSL_write_ex(ssl_.get(), data.data() + off, data.size() - off, &written) != 1) {
                ERR_clear_error();
                return false;
            }
            off += written;
        }
        return true;
    }

    void close_notify() override {
        if (ssl_ && SSL_is_init_finished(ssl_.get())) {
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
    }

private:
    std::unique_ptr<SSL, SslFree> ssl_;
    int fd_;
};

}  // namespace

std::unique_ptr<Stream> TlsStreamFactory::wrap(int fd) {
    return std::make_unique<TlsStream>(ctx_.get(), fd);
}

}  // namespace pelk::gw
