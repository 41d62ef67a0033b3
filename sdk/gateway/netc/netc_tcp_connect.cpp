#include "sdk/gateway/netc/netc_tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/compat/vos_sock.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome {
    kConnected,
    kNoAnswer,  // nothing answered within the address's share
    kRefused,   // refused or unreachable, the last word of the address
    kFailed,    // the wait itself failed
    kStopped,   // given up: the record's give-up flag reads true
};

// The one connect in flight to an address; closed when it is replaced or
// the address is left.
class InFlight {
public:
    InFlight() = default;
    ~InFlight() { reset(); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

    int32_t fd() const { return fd_; }
    void reset(int32_t fd = -1) {
        if (fd_ >= 0) {
            (void)VOS_CloseSocket(fd_);
        }
        fd_ = fd;
    }
    int32_t take() {
        const int32_t fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int32_t fd_ = -1;
};

// A new non-blocking socket whose connect to `sin` has begun, or finished
// (`connected`): its descriptor; -1 with the error number in `err` when the
// socket could not be made or the connect failed at once.
int32_t launch(const NetcSocket *sock, const sockaddr_in &sin, bool &connected, int32_t &err) {
    connected = false;
    const int32_t fd = VOS_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (VOS_SetNonBlocking(fd) != 0) {
        err = errno;
        (void)VOS_CloseSocket(fd);
        return -1;
    }
    if (sock->uiNoDelay != 0) {
        int one = 1;
        (void)VOS_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (VOS_Connect(fd, reinterpret_cast<const struct sockaddr *>(&sin), sizeof(sin)) == 0) {
        connected = true;
        return fd;
    }
    err = VOS_GetSocketError();
    if (err == EISCONN) {
        connected = true;
        return fd;
    }
    if (NETC_Socket_Error_Need_Reconnect(err) != 0) {
        return fd;  // under way
    }
    (void)VOS_CloseSocket(fd);
    return -1;
}

// The answered connection takes the record's descriptor number, which the
// record's channel id already names; false when that fails.
bool adopt(NetcSocket *sock, int32_t fd) {
    if (fd == sock->iFd) {
        return true;
    }
    const bool taken = sock->iFd >= 0 && ::dup2(fd, sock->iFd) >= 0;
    (void)VOS_CloseSocket(fd);
    if (!taken) {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][ErrorCode:%d]", errno);
    }
    return taken;
}

// One line per kind of failure of an address: under a limit the same
// refusal comes back with every fresh connect.
void log_failure(int32_t err, bool readable, int32_t &logged) {
    if (err == logged) {
        return;
    }
    logged = err;
    if (readable) {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][reason:ssl readble and writable:<%d>]",
                err);
    } else {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][ErrorCode:%d]", err);
    }
}

bool given_up(const NetcSocket *sock) {
    return sock->pGiveUp != nullptr && sock->pGiveUp->load();
}

int poll_timeout(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
}

// The connects to one address. Under a limit a fresh connect (a new socket
// and SYN) replaces the one in flight when its time is up; without one, the
// one connect has the whole share and the kernel's SYN retries.
class AddressConnect {
public:
    AddressConnect(NetcSocket *sock, uint32_t address, bool limited)
        : sock_(sock),
          limited_(limited),
          interval_(std::chrono::milliseconds(NETC_Get_Timeouts().relaunch_ms)),
          life_(interval_) {
        std::memset(&sin_, 0, sizeof(sin_));
        sin_.sin_family = AF_INET;
        sin_.sin_port = htons(sock->usGwPort);
        sin_.sin_addr.s_addr = address;
    }

    Outcome run(Clock::time_point share_end) {
        Clock::time_point next = Clock::now();
        for (;;) {
            if (given_up(sock_)) {
                return Outcome::kStopped;
            }
            const Clock::time_point now = Clock::now();
            if (now >= share_end) {
                return flight_.fd() < 0 && refused_ ? Outcome::kRefused : Outcome::kNoAnswer;
            }
            if (now >= next) {
                if (const std::optional<Outcome> o = relaunch(now, next)) {
                    return *o;
                }
            }
            Clock::time_point wake = std::min(share_end, next);
            if (sock_->pGiveUp != nullptr) {
                wake = std::min(wake, Clock::now() + kNetcGiveUpCheck);
            }
            // With nothing in flight (refused under a limit) this waits for
            // the next connect.
            if (const std::optional<Outcome> o = look(poll_timeout(wake))) {
                return *o;
            }
        }
    }

private:
    // The connect in flight gives way to a fresh one: first a last look
    // whether it answered meanwhile, so that an answered connection is
    // never closed unused. A connection the gateway accepted and saw closed
    // without a word would read there as a failed handshake; one SYN on the
    // wire at a time keeps two from completing together when the path
    // comes back. Each unanswered connect is given an interval more than
    // the one before it, so that a path whose answer takes longer than an
    // interval is still served.
    std::optional<Outcome> relaunch(Clock::time_point now, Clock::time_point &next) {
        if (flight_.fd() >= 0) {
            if (const std::optional<Outcome> o = look(0)) {
                return o;
            }
            if (flight_.fd() >= 0) {
                flight_.reset();
                life_ += interval_;
            }
        }
        next = limited_ ? now + life_ : Clock::time_point::max();
        bool connected = false;
        int32_t err = 0;
        const int32_t fd = launch(sock_, sin_, connected, err);
        if (fd >= 0 && connected) {
            return adopt(sock_, fd) ? Outcome::kConnected : Outcome::kFailed;
        }
        if (fd >= 0) {
            flight_.reset(fd);
            return std::nullopt;
        }
        return refusal(err, false);
    }

    // Waits up to `timeout_ms` for the connect in flight (or only the time
    // with none): an outcome when the address has given its last word.
    std::optional<Outcome> look(int timeout_ms) {
        struct pollfd pfd = {flight_.fd(), POLLIN | POLLOUT, 0};
        const int rc = ::poll(&pfd, flight_.fd() >= 0 ? 1 : 0, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) {
                return std::nullopt;
            }
            DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][ErrorCode:%d]", errno);
            return Outcome::kFailed;
        }
        if (rc == 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return std::nullopt;
        }
        const int32_t pending = netc_pending_error(flight_.fd());
        if (pending == 0) {
            return adopt(sock_, flight_.take()) ? Outcome::kConnected : Outcome::kFailed;
        }
        flight_.reset();
        return refusal(pending, (pfd.revents & POLLIN) != 0);
    }

    // A connect refused, or without a route: under a limit the next fresh
    // connect tries again (a port or a route that comes back with the
    // link), unless the record says a refusal ends the connect.
    std::optional<Outcome> refusal(int32_t err, bool readable) {
        log_failure(err, readable, logged_);
        sock_->iConnErrno = err;
        refused_ = true;
        if (!limited_ || sock_->uiRefusalEnds != 0) {
            return Outcome::kRefused;
        }
        return std::nullopt;
    }

    NetcSocket *sock_;
    const bool limited_;
    const Clock::duration interval_;
    Clock::duration life_;
    struct sockaddr_in sin_;
    InFlight flight_;
    int32_t logged_ = 0;
    bool refused_ = false;
};

}  // namespace

uint32_t netc_tcp_connect(NetcSocket *sock, Clock::time_point end, bool limited) {
    uint32_t count = 1;
    const uint32_t *addresses = &sock->uiGwAddr;
    if (sock->stAddrList.uiCount != 0) {
        count = std::min<uint32_t>(sock->stAddrList.uiCount, CAUTH_ADDR_LIST_MAX);
        addresses = sock->stAddrList.auiAddr;
    }
    const Clock::duration attempt =
        std::chrono::milliseconds(NETC_Get_Timeouts().ssl_connect_wait_ms);
    sock->iConnErrno = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = addresses[i];
        const bool last = i + 1 == count;
        Clock::time_point share_end = end;
        if (!last) {
            const Clock::time_point now = Clock::now();
            share_end = now + std::min(attempt, (end - now) / static_cast<int>(count - i));
        }
        const Outcome outcome = AddressConnect(sock, address, limited).run(share_end);
        if (outcome == Outcome::kConnected) {
            sock->uiGwAddr = address;
            sock->iConnErrno = 0;
            if (i != 0) {
                DDM_LOG(kNetc, kInfo, "[%lu][SSL Connect][address %u of %u answered: %08x]", i + 1,
                        count, ntohl(address));
            }
            return 0;
        }
        if (outcome == Outcome::kFailed) {
            return 1;
        }
        if (outcome == Outcome::kStopped) {
            DDM_LOG(kNetc, kInfo, "[%lu][SSL Connect given up][reason:the tunnel stops]");
            return 1;
        }
        if (!last) {
            DDM_LOG(kNetc, kWarn, "[%lu][SSL Connect][%08x %s, next address %08x]", ntohl(address),
                    outcome == Outcome::kRefused ? "refused" : "did not answer",
                    ntohl(addresses[i + 1]));
        } else if (outcome == Outcome::kRefused && (!limited || sock->uiRefusalEnds != 0)) {
            return 1;
        }
    }
    if (limited) {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][reason:connect time limit %u ms]",
                sock->uiConnectLimitMs);
    } else {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][reason:reach max reconnect time]");
    }
    // Time ran out: a host error seen on the way is the better word.
    if (sock->iConnErrno == 0) {
        sock->iConnErrno = ETIMEDOUT;
    }
    return 1;
}
