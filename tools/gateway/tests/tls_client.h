// A small blocking TLS client for driving the gateway in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tools/gateway/lib/request_log.h"

namespace pelk::gw::test {

class TlsClient {
public:
    ~TlsClient() { close(); }

    // Connects and, unless `handshake` is false, completes a verified handshake.
    bool connect(const std::string &ip, uint16_t port, const std::string &ca_pem,
                 bool handshake = true) {
        // The gateway may close while a request is still being written.
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            return false;
        }
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!handshake) {
            return true;
        }
        return do_handshake(ca_pem);
    }

    bool do_handshake(const std::string &ca_pem) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        BIO *bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        bool ok = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }

    bool send(const std::vector<uint8_t> &data) {
        size_t written = 0;
        return SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1 &&
               written == data.size();
    }
    bool send(const std::string &text) {
        return send(std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Sends close_notify: the gateway sees the end of the request stream.
    void finish() {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }

    // One SSL_read: at most one record's worth.
    std::vector<uint8_t> read_once(size_t max = 4096) {
        std::vector<uint8_t> buf(max);
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            end_error_ = SSL_get_error(ssl_, n);
        }
        ERR_clear_error();
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    // How the last read ended: SSL_ERROR_ZERO_RETURN after the gateway's
    // close_notify, SSL_ERROR_SYSCALL at a bare end of the stream.
    int end_error() const { return end_error_; }

    // Everything until the gateway closes (or the 5 s receive time-out).
    std::vector<uint8_t> read_all() {
        std::vector<uint8_t> out;
        while (true) {
            std::vector<uint8_t> chunk = read_once();
            if (chunk.empty()) {
                return out;
            }
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }

    // True when nothing arrives within ms and the connection stays open.
    bool quiet_for(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    void close() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int end_error_ = SSL_ERROR_NONE;
};

// Waits (generously) until the log holds at least n records.
inline std::vector<RequestRecord> wait_for_records(const RequestLog &log, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return log.snapshot();
}

}  // namespace pelk::gw::test
