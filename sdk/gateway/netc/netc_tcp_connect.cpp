#include "sdk/gateway/netc/netc_tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/compat/vos_sock.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome {
    kConnected,
    kNoAnswer,  // nothing answered within the address's share
    kRefused,   // refused or unreachable, without a limit
    kFailed,    // the wait itself failed
    kStopped,   // given up: the record's give-up flag reads true
};

// The connects in flight to one address; what is left is closed with it.
class Flight {
public:
    Flight() = default;
    ~Flight() {
        for (int32_t fd : fds_) {
            (void)VOS_CloseSocket(fd);
        }
    }
    Flight(const Flight &) = delete;
    Flight &operator=(const Flight &) = delete;

    void add(int32_t fd) { fds_.push_back(fd); }
    const std::vector<int32_t> &fds() const { return fds_; }
    void drop(size_t i) {
        (void)VOS_CloseSocket(fds_[i]);
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    int32_t take(size_t i) {
        const int32_t fd = fds_[i];
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
        return fd;
    }

private:
    std::vector<int32_t> fds_;
};

int32_t pending_error(int32_t fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (VOS_Getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return -1;
    }
    return err;
}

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

Outcome connect_address(NetcSocket *sock, uint32_t address, Clock::time_point share_end,
                        bool limited) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(sock->usGwPort);
    sin.sin_addr.s_addr = address;
    const auto interval = std::chrono::milliseconds(NETC_Get_Timeouts().relaunch_ms);
    Flight flight;
    Clock::time_point next = Clock::now();
    int32_t logged = 0;
    std::vector<struct pollfd> pfds;
    for (;;) {
        if (given_up(sock)) {
            return Outcome::kStopped;
        }
        const Clock::time_point now = Clock::now();
        if (now >= share_end) {
            return Outcome::kNoAnswer;
        }
        if (now >= next) {
            next = limited ? now + interval : Clock::time_point::max();
            bool connected = false;
            int32_t err = 0;
            const int32_t fd = launch(sock, sin, connected, err);
            if (fd >= 0 && connected) {
                return adopt(sock, fd) ? Outcome::kConnected : Outcome::kFailed;
            }
            if (fd >= 0) {
                flight.add(fd);
            } else {
                log_failure(err, false, logged);
                if (!limited) {
                    return Outcome::kRefused;
                }
            }
        }
        pfds.clear();
        for (int32_t fd : flight.fds()) {
            pfds.push_back({fd, POLLIN | POLLOUT, 0});
        }
        // With nothing in flight (refused under a limit) this waits for
        // the next connect.
        Clock::time_point wake = std::min(share_end, next);
        if (sock->pGiveUp != nullptr) {
            wake = std::min(wake, Clock::now() + kNetcGiveUpCheck);
        }
        const int rc = ::poll(pfds.data(), pfds.size(), poll_timeout(wake));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][ErrorCode:%d]", errno);
            return Outcome::kFailed;
        }
        for (size_t i = pfds.size(); i-- > 0;) {
            const short events = pfds[i].revents;
            if ((events & (POLLOUT | POLLERR | POLLHUP)) == 0) {
                continue;
            }
            const int32_t pending = pending_error(pfds[i].fd);
            if (pending == 0) {
                return adopt(sock, flight.take(i)) ? Outcome::kConnected : Outcome::kFailed;
            }
            log_failure(pending, (events & POLLIN) != 0, logged);
            flight.drop(i);
            if (!limited) {
                return Outcome::kRefused;
            }
        }
    }
}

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
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = addresses[i];
        const bool last = i + 1 == count;
        Clock::time_point share_end = end;
        if (!last) {
            const Clock::time_point now = Clock::now();
            share_end = now + std::min(attempt, (end - now) / static_cast<int>(count - i));
        }
        const Outcome outcome = connect_address(sock, address, share_end, limited);
        if (outcome == Outcome::kConnected) {
            sock->uiGwAddr = address;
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
            DDM_LOG(kNetc, kWarn, "[%lu][SSL Connect][%08x did not answer, next address %08x]",
                    ntohl(address), ntohl(addresses[i + 1]));
        } else if (outcome == Outcome::kRefused) {
            return 1;
        }
    }
    if (limited) {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][reason:connect time limit %u ms]",
                sock->uiConnectLimitMs);
    } else {
        DDM_LOG(kNetc, kError, "[%lu][SSL Connect failed][reason:reach max reconnect time]");
    }
    return 1;
}
