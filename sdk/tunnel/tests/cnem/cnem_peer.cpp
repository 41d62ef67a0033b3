/*
 * Plays the server end of a TLS connection for the tunnel tests, one client at a time, over a
 * blocking socket. The listener and TLS context last as long as the object, while accept makes a
 * new session that the read, write and close calls then share. Reads poll against a deadline
 * before each SSL_read, and read_frame keeps the bytes beyond a frame for its next call. A
 * connection ends either with a TLS shutdown or with a bare TCP reset, and both leave the object
 * ready for another accept.
 */
#include "sdk/tunnel/tests/cnem/cnem_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace cnem_test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down and stops at zero: 0.9 ms left gives 0, and a passed deadline never becomes a
// negative timeout, which poll would take as "wait forever".
int ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// With no time left this is false without polling, even if data is waiting. Hang-up and error also
// count as ready, so the caller's next read finds out which it was.
bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ms > 0 && poll(&p, 1, ms) > 0;
}

}  // namespace

TunnelPeer::TunnelPeer() {
    netc_test::PkeyPtr ca_key = netc_test::make_ec_key();
    netc_test::X509Ptr ca =
        netc_test::make_cert({.cn = "tunnel test CA", .key = ca_key.get(), .ca = true});
    netc_test::PkeyPtr key = netc_test::make_ec_key();
    netc_test::X509Ptr cert = netc_test::make_cert({.cn = "127.0.0.1",
                                                    .key = key.get(),
                                                    .issuer = ca.get(),
                                                    .issuer_key = ca_key.get(),
                                                    .san = "IP:127.0.0.1"});
    ca_pem_ = netc_test::pem_of(ca.get());
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local pointers may
    // go at the end of the constructor. Clients verify the chain through ca_pem_.
    SSL_CTX_use_certificate(ctx_, cert.get());
    SSL_CTX_use_PrivateKey(ctx_, key.get());
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero here, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, port_ stays 0.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listen_fd_, 4) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

TunnelPeer::~TunnelPeer() {
    close_conn();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    SSL_CTX_free(ctx_);
}

bool TunnelPeer::accept(int timeout_ms) {
    close_conn();
    if (!wait_fd(listen_fd_, POLLIN, timeout_ms)) {
        return false;
    }
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) {
        return false;
    }
    // Blocking I/O with limits: a test that goes wrong fails instead of hanging.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // timeout_ms is above zero here, since wait_fd refuses anything less; a zero timeval would
    // mean no limit. 1500 ms becomes 1 s and 500000 us.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Bytes left from the previous connection would otherwise be taken for the start of this
    // client's first frame.
    in_.clear();
    return SSL_accept(ssl_) == 1;
}

std::optional<std::vector<uint8_t>> TunnelPeer::read_frame(int timeout_ms) {
    if (ssl_ == nullptr) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (in_.size() >= 16) {
            // The head is 16 bytes and its last two hold the payload length, high byte first: 0x05
            // 0xDC is 1500, so the frame ends after 1516 bytes.
            const size_t total = 16 + ((size_t{in_[14]} << 8) | in_[15]);
            if (in_.size() >= total) {
                std::vector<uint8_t> frame(in_.begin(), in_.begin() + static_cast<long>(total));
                in_.erase(in_.begin(), in_.begin() + static_cast<long>(total));
                return frame;
            }
        }
        // Bytes already decrypted inside the session don't make the socket readable, so poll alone
        // could time out on data that is there. On a timeout a partial frame stays in in_ for the
        // next call.
        if (SSL_pending(ssl_) == 0 && !wait_fd(fd_, POLLIN, ms_until(deadline))) {
            return std::nullopt;
        }
        uint8_t buf[16384];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
            return std::nullopt;
        }
        in_.insert(in_.end(), buf, buf + n);
    }
}

std::optional<std::vector<uint8_t>> TunnelPeer::read_record(int timeout_ms) {
    if (ssl_ == nullptr) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (SSL_pending(ssl_) == 0 && !wait_fd(fd_, POLLIN, ms_until(deadline))) {
            return std::nullopt;
        }
        // SSL_read hands out the data of one record at most; a record not
        // yet complete on the socket reads as "want read".
        std::vector<uint8_t> record(16384);
        const int n = SSL_read(ssl_, record.data(), static_cast<int>(record.size()));
        if (n > 0) {
            record.resize(static_cast<size_t>(n));
            return record;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
            return std::nullopt;
        }
    }
}

bool TunnelPeer::write(std::span<const uint8_t> bytes) {
    return ssl_ != nullptr && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
}

bool TunnelPeer::write_together(const std::vector<std::vector<uint8_t>> &records) {
    if (ssl_ == nullptr) {
        return false;
    }
    // The records are sealed into memory, then sent as one block; the
    // session writes to the socket again afterwards.
    BIO *socket_bio = SSL_get_wbio(ssl_);
    BIO *sealed = BIO_new(BIO_s_mem());
    // The extra reference keeps the socket BIO alive, because SSL_set0_wbio drops the session's
    // reference to the one it replaces. It is taken last, so the failure path has only the memory
    // BIO to free.
    if (socket_bio == nullptr || sealed == nullptr || BIO_up_ref(socket_bio) != 1) {
        BIO_free(sealed);
        return false;
    }
    SSL_set0_wbio(ssl_, sealed);
    bool ok = true;
    for (const std::vector<uint8_t> &r : records) {
        ok = ok &&
             SSL_write(ssl_, r.data(), static_cast<int>(r.size())) == static_cast<int>(r.size());
    }
    char *data = nullptr;
    const long size = BIO_get_mem_data(sealed, &data);
    // send may take only part of the block, so the loop goes on from where it stopped. data points
    // into the memory BIO and is valid only until that is replaced below.
    for (long sent = 0; ok && sent < size;) {
        const ssize_t n = ::send(fd_, data + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
        ok = n > 0;
        sent += n > 0 ? n : 0;
    }
    // Runs on failure too: it hands the extra reference back to the session and frees the memory
    // BIO.
    SSL_set0_wbio(ssl_, socket_bio);
    return ok;
}

bool TunnelPeer::wait_closed(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ssl_ != nullptr) {
        if (!wait_fd(fd_, POLLIN, ms_until(deadline))) {
            return false;
        }
        uint8_t buf[16384];
        // A TLS close and a reset both end the read with 0 or less, so either counts as closed.
        // Without a session the result is false.
        if (SSL_read(ssl_, buf, sizeof buf) <= 0) {
            return true;
        }
    }
    return false;
}

bool TunnelPeer::reset_conn(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool acknowledged = false;
    while (fd_ >= 0 && !acknowledged && Clock::now() < deadline) {
        int unacked = 0;
        // SIOCOUTQ gives the bytes in the send queue that the client has not acknowledged; at 0
        // its kernel has them all. The short wait below spaces out the checks.
        acknowledged = ::ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
        if (!acknowledged) {
            (void)wait_fd(fd_, POLLERR, 5);
        }
    }
    if (fd_ >= 0) {
        // A linger of zero: the close sends a reset (RFC 9293 section 3.10.5).
        const linger reset{1, 0};
        (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // Freed without SSL_shutdown, so no close notice goes out before the reset. The descriptor
    // stays open, as SSL_set_fd does not pass its ownership to the session.
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return acknowledged;
}

// The shutdown notice needs the socket, so the session ends before the descriptor is closed.
// Clearing both members makes a second call harmless, which accept and the destructor count on.
void TunnelPeer::close_conn() {
    if (ssl_ != nullptr) {
        (void)SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace cnem_test
