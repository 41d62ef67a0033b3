/*
 * Runs small loopback servers on ports the kernel picks, and changes process-wide settings for the
 * length of a test. The TCP and UDP peers each own a thread that polls in short steps and watches
 * a stop flag; their destructors set the flag, join the thread and only then close the socket it
 * was polling. A TCP peer serves one client at a time through a handler that borrows the
 * connection, and its destructor can shut that connection down to end a handler that is waiting.
 * Other helpers provide ports that do not answer or refuse, and run a body inside a network
 * namespace of its own.
 */
#include "sdk/gateway/tests/netc/netc_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_mempt.h"
#include "platform/tests/support/child_process.h"

namespace netc_test {

namespace {

// Port 0 lets the kernel choose; getsockname then replaces the address, so `bound` receives the
// real port. On failure the result is -1 and `bound` is left alone. The caller owns the
// descriptor.
int loopback_socket(int type, uint16_t port, uint16_t *bound) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(sin.sin_port);
    return fd;
}

// Waits in steps of 50 ms, so a stop request is noticed soon even when nothing arrives. A timeout
// and a failed poll both just go round again; false means only that `stop` was set.
bool readable(int fd, const std::atomic<bool> &stop) {
    while (!stop.load()) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 50);
        if (rc > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void EngineEnv::SetUp() {
    // Each suite file registers the environment; the memory starts once.
    static bool started = false;
    if (started) {
        return;
    }
    // Set before the assertions, so a start that failed is not tried a second time.
    started = true;
    ASSERT_EQ(vosMemPtInit(nullptr), 0u);
    ASSERT_EQ(KZQ_MemInit(nullptr), 0u);
}

// The old limits are saved before any change. The handshake and the TLS read get three times the
// argument: 200 gives 600 ms for those two and 200 ms for the others.
ShortTimeouts::ShortTimeouts(uint32_t ms) : saved_(NETC_Get_Timeouts()) {
    NetcTimeouts t;
    t.recv_ms = ms;
    t.connect_retry_ms = ms;
    t.ssl_connect_wait_ms = ms;
    t.writable_ms = ms;
    t.proxy_connect_ms = ms;
    t.handshake_ms = ms * 3;
    t.ssl_read_ms = ms * 3;
    NETC_Set_Timeouts(t);
}

// The limits belong to the whole process, so objects of this type have to nest: each one puts back
// what it found.
ShortTimeouts::~ShortTimeouts() {
    NETC_Set_Timeouts(saved_);
}

// The socket is listening before the constructor returns, so a client can connect at once, even
// before the thread accepts. If the set-up fails, no thread is started.
TcpPeer::TcpPeer(Serve serve) {
    listen_fd_ = loopback_socket(SOCK_STREAM, 0, &port_);
    if (listen_fd_ < 0 || listen(listen_fd_, 8) != 0) {
        return;
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
        while (readable(listen_fd_, stop_)) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            {
                // The flag is tested and the descriptor published under one lock. Otherwise the
                // destructor could run between the two, find no connection to shut down, and then
                // wait in join for a handler that nobody wakes.
                std::lock_guard<std::mutex> hold(served_mu_);
                if (stop_.load()) {
                    close(fd);
                    break;
                }
                served_fd_ = fd;
            }
            serve(fd);
            {
                // Withdrawn before the close below, so the destructor cannot shut down a
                // descriptor number that has since been given to something else.
                std::lock_guard<std::mutex> hold(served_mu_);
                served_fd_ = -1;
            }
            close(fd);
        }
    });
}

TcpPeer::~TcpPeer() {
    {
        std::lock_guard<std::mutex> hold(served_mu_);
        stop_ = true;
        // Shut down and not closed: the handler is still using the descriptor. This wakes it from
        // poll or recv, and the thread then closes the connection itself.
        if (served_fd_ >= 0) {
            (void)shutdown(served_fd_, SHUT_RDWR);
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

// Longest wait of a peer for its client: far beyond any pause of a busy
// machine. A peer ended by the test returns at once (its connection is shut
// down).
constexpr int kPeerWaitMs = 120000;

// Returns when the client ends its stream, on an error or after the long wait. Closing the
// connection is left to TcpPeer, as with every handler.
void serve_echo(int fd) {
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, kPeerWaitMs) <= 0) {
            return;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return;
        }
        ssize_t off = 0;
        // A send may take only part of the data, so the rest is offered again until all that was
        // received has gone back.
        while (off < n) {
            ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
                return;
            }
            off += w;
        }
    }
}

// Waits for the hang-up only and not for input, so data from the client, such as the start of a
// handshake, stays unread and does not end the wait.
void serve_silent(int fd) {
    struct pollfd pfd = {fd, POLLRDHUP, 0};
    (void)poll(&pfd, 1, kPeerWaitMs);
}

// Returning at once is enough: TcpPeer closes the connection after its handler.
void serve_close(int /*fd*/) {}

// Only sets the option; the reset goes out when TcpPeer closes the descriptor after this returns.
void serve_reset(int fd) {
    // A close with a zero linger time sends a reset, not the end of the
    // stream.
    const struct linger now = {1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
}

UdpEcho::UdpEcho() {
    fd_ = loopback_socket(SOCK_DGRAM, 0, &port_);
    if (fd_ < 0) {
        return;
    }
    thread_ = std::thread([this] {
        char buf[2048];
        while (readable(fd_, stop_)) {
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n =
                recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            // An empty datagram has a length of 0 and is sent back too; only a failed receive is
            // skipped.
            if (n >= 0) {
                (void)sendto(fd_, buf, static_cast<size_t>(n), 0,
                             reinterpret_cast<sockaddr *>(&from), len);
            }
        }
    });
}

UdpEcho::~UdpEcho() {
    // No lock is needed here: the thread waits only in readable(), which sees the flag within one
    // step.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

FullListener::FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        listen(fd_, 0) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        return;
    }
    port_ = ntohs(sin.sin_port);
    // A backlog of 0 still queues one connection: the first filler takes
    // that place, the others' SYNs are dropped like every later one.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects whose SYNs are dropped would otherwise hang here.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(c, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        fillers_.push_back(c);
    }
    // Waits up to two seconds for the first filler to be connected, so that the queue is taken
    // before a test uses the port.
    pollfd first{fillers_[0], POLLOUT, 0};
    (void)poll(&first, 1, 2000);
}

FullListener::~FullListener() {
    for (int c : fillers_) {
        close(c);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// The port was bound but never listened on, so a connect to it is refused for as long as nobody
// else takes it. The result is 0 if no socket could be had.
uint16_t refused_port() {
    uint16_t port = 0;
    int fd = loopback_socket(SOCK_STREAM, 0, &port);
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Nothing reserves the port once this returns, so the caller should bind it soon.
uint16_t free_port() {
    return refused_port();
}

// Returns an empty string when `body` has run, otherwise the reason it did not. Leaving a
// namespace affects only the calling thread, so the work is done on a thread of its own and the
// rest of the process keeps its network.
std::string in_own_loopback(const std::function<std::string()> &setup,
                            const std::function<void()> &body) {
    std::string why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        const std::string ip = pelk_test::IpProgram();
        if (ip.empty()) {
            why = "no ip program";
            return;
        }
        // A new network namespace starts with its loopback interface down, and nothing could
        // connect over it until it is brought up.
        const pelk_test::ToolResult lo = pelk_test::RunTool({ip, "link", "set", "lo", "up"});
        if (lo.status != 0) {
            why = "loopback up: " + lo.output;
            return;
        }
        why = setup();
        if (why.empty()) {
            body();
        }
    });
    t.join();
    return why;
}

// Reads the counter of the calling thread's namespace, hence thread-self: inside in_own_loopback
// it differs from that of the process. The result is -1 if the counter is not found.
long active_opens() {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    // The file comes in pairs of lines, names above values, so both are read together and then
    // walked word by word in step until the wanted name lines up with its number.
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Tcp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "ActiveOpens") {
                return std::stol(value);
            }
        }
    }
    return -1;
}

}  // namespace netc_test
