#include "sdk/tunnel/cnem/cnem_conn.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/netc/netc_tls_session.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
}

bool wait_fd(int fd, short events, int ms) {
    if (ms <= 0) {
        return false;
    }
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, ms);
    return rc > 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
}

}  // namespace

CnemConn::CnemConn(NetcSocket *sock) : sock_(sock) {
    // The tunnel's reader drains the session while it holds input
    // (buffered()), so one read may take every record the socket holds: a
    // burst of small records (a stream's acknowledgements) costs one system
    // call instead of two per record.
    if (sock_ != nullptr && sock_->pstTls != nullptr) {
        sock_->pstTls->read_ahead();
    }
}

CnemConn::~CnemConn() {
    (void)NETC_Socket_Close(sock_);
}

int32_t CnemConn::read_some(std::span<uint8_t> buf) {
    if (buf.empty()) {
        return 0;
    }
    int n = 0;
    int err = SSL_ERROR_NONE;
    int sys = 0;
    {
        const std::lock_guard lock(ssl_lock_);
        if (sock_ == nullptr || sock_->pstTls == nullptr) {
            return -1;
        }
        n = sock_->pstTls->read(buf.data(), buf.size());
        err = sock_->pstTls->error(n);
        sys = sock_->pstTls->sys_errno();
    }
    if (n > 0) {
        return n;
    }
    // A session that needs to write first (renegotiation) finishes on the
    // next send or read; both cases mean "nothing now", as does a socket
    // that reports it would block.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        (err == SSL_ERROR_SYSCALL && n < 0 && (sys == EAGAIN || sys == EINTR))) {
        return 0;
    }
    return -1;
}

bool CnemConn::buffered() {
    const std::lock_guard lock(ssl_lock_);
    return sock_ != nullptr && sock_->pstTls != nullptr && sock_->pstTls->has_buffered_input();
}

uint32_t CnemConn::write_all(std::span<const uint8_t> data, Writer who) {
    return write_records(std::span<const std::span<const uint8_t>>(&data, 1), who);
}

uint32_t CnemConn::write_records(std::span<const std::span<const uint8_t>> frames, Writer who) {
    if (who == Writer::kPacket && control_waiting_.load() != 0) {
        return 1;
    }
    if (who == Writer::kControl) {
        control_waiting_.fetch_add(1);
    }
    const std::lock_guard writer(write_lock_);
    if (who == Writer::kControl) {
        control_waiting_.fetch_sub(1);
    }
    if (sock_ == nullptr) {
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(NETC_Get_Timeouts().writable_ms);
    bool sealed = false;
    {
        const std::lock_guard lock(ssl_lock_);
        if (sock_->pstTls == nullptr) {
            return 1;
        }
        // Records sealed before a failure are in out_ all the same: their
        // sequence numbers are spent, so they go on the wire.
        sealed = sock_->pstTls->seal_records(frames, out_) >= 0;
    }
    for (;;) {
        if (!send_out(deadline)) {
            return 1;
        }
        // What a read sealed meanwhile (an answer to the peer) waited for
        // these records; once nothing more waits, the session sends its
        // own again.
        const std::lock_guard lock(ssl_lock_);
        if (sock_->pstTls == nullptr || !sock_->pstTls->take_output(out_)) {
            return sealed ? 0 : 1;
        }
    }
}

bool CnemConn::send_out(Clock::time_point deadline) {
    while (out_sent_ < out_.size()) {
        const ssize_t n = ::send(sock_->iFd, out_.data() + out_sent_, out_.size() - out_sent_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        const bool would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (would_block && wait_fd(sock_->iFd, POLLOUT, ms_left(deadline))) {
            continue;
        }
        // Out of time (the rest goes first with the next write), or a socket
        // that takes nothing more: a reset or an end the reader reports once
        // it has read what came before it.
        return false;
    }
    out_.clear();
    out_sent_ = 0;
    return true;
}

void CnemConn::shutdown() {
    if (sock_ != nullptr && sock_->iFd >= 0) {
        (void)::shutdown(sock_->iFd, SHUT_RDWR);
    }
}

// A connection is replaced when its path failed: what it still queues (a
// keepalive, DHCP renewals, packets written before the loss was noticed)
// would otherwise leave with the kernel's retransmissions once the path
// heals, seconds after the new connection took over, and a gateway that
// still holds the old connection would act on it (a stale renewal, a
// packet out of its time). A linger of zero makes the close an abort (RFC
// 9293 section 3.10.5): the send queue is dropped and a reset goes out.
// The shutdown ends the waits of the reader and the senders, so that the
// close follows within moments, once they have left the connection; a
// path that is cut passes nothing meanwhile.
void CnemConn::abort() {
    if (sock_ == nullptr || sock_->iFd < 0) {
        return;
    }
    const linger reset{1, 0};
    (void)::setsockopt(sock_->iFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    (void)::shutdown(sock_->iFd, SHUT_RDWR);
}
