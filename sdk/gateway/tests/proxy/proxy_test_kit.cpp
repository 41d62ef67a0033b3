/*
 * Starts real proxy programs for the tests and provides the client records and socket helpers used
 * with them. A ProxyProcess expands the place holders, forks, executes the program and polls its
 * port until it accepts; its destructor ends the process group. A failed start is kept as text for
 * the caller to check, not thrown. make_socket builds a record aimed at such a proxy or at a
 * scripted one, and echo_through then checks the tunnel. The descriptor helpers serve the scripted
 * side of a connection.
 */
#include "sdk/gateway/tests/proxy/proxy_test_kit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "sdk/gateway/tests/netc/netc_test_util.h"

namespace proxy_test {

namespace {

std::string expand(std::string text, const std::string &conf, uint16_t port) {
    for (const auto &[key, value] :
         {std::pair<std::string, std::string>{"{conf}", conf}, {"{port}", std::to_string(port)}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            // Moving past the inserted value keeps it from being searched again, so a value that
            // held its own key could not loop forever.
            at += value.size();
        }
    }
    return text;
}

// The probe is a real connection that is closed at once, so the proxy sees one short client before
// the test's own.
bool listens(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0;
    close(fd);
    return ok;
}

}  // namespace

ProxyProcess::ProxyProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::string &conf) {
    // On this return pid_ is still -1, so the destructor has nothing to stop.
    if (access(program.c_str(), X_OK) != 0) {
        failure_ = program + " is not installed";
        return;
    }
    port_ = netc_test::free_port();
    std::string conf_path = dir_.file("proxy.conf");
    if (!conf.empty()) {
        dir_.write("proxy.conf", expand(conf, conf_path, port_));
    }
    // All strings are built before the fork, because the child must not allocate memory.
    std::vector<std::string> argv_text = {program};
    for (const auto &a : args) {
        argv_text.push_back(expand(a, conf_path, port_));
    }
    std::string log_path = dir_.file("proxy.log");
    std::vector<char *> argv;
    for (auto &a : argv_text) {
        // These pointers lead into the strings of argv_text, which must not be changed or resized
        // before execv.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        setpgid(0, 0);
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
        // sees the end of the child in its waiting loop.
        _exit(127);
    }
    if (pid_ < 0) {
        failure_ = "fork failed";
        return;
    }
    // Set on both sides, so the group exists whichever process runs first. If the child has
    // already called execv this call fails, but then the child has set the group itself.
    setpgid(pid_, pid_);
    // 600 tries with 50 ms between them make the 30 s of the message below.
    for (int i = 0; i < 600; ++i) {
        if (listens(port_)) {
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its pid may be given to another process, so the
            // destructor must not signal it.
            pid_ = -1;
            failure_ = program + " exited before listening";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ stays set here, so the destructor still stops the program.
    failure_ = program + " did not listen within 30 s";
}

ProxyProcess::~ProxyProcess() {
    if (pid_ > 0) {
        // The whole group: dante runs helper processes beside its main one.
        kill(-pid_, SIGTERM);
        int status = 0;
        // Gives the program about 2 s (100 times 20 ms) to end by itself.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // If the loop has already reaped the child, waitpid returns -1 here and the kill is
        // skipped.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
}

SockPtr make_socket(uint32_t type, uint16_t gw_port, const ProxySpec &proxy,
                    const std::string &service) {
    SockPtr s(NETC_Socket_New(type));
    if (!s) {
        return s;
    }
    std::string address = "127.0.0.1:" + std::to_string(gw_port);
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_ADDRESS, address.c_str()), 0u);
    if (!service.empty()) {
        EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_SERVICE_NAME, service.c_str()), 0u);
    }
    ProxyInfo info;
    std::memset(&info, 0, sizeof(info));
    info.usType = proxy.proxy_type;
    info.usPort = proxy.proxy_port;
    // The zeroed last byte keeps the host terminated even when it is cut. User and password may
    // fill their fields to the last byte and then have no terminator.
    std::strncpy(info.szHost, proxy.proxy_host.c_str(), sizeof(info.szHost) - 1);
    std::memcpy(info.szUser, proxy.user.data(), std::min(proxy.user.size(), sizeof(info.szUser)));
    std::memcpy(info.szPassword, proxy.password.data(),
                std::min(proxy.password.size(), sizeof(info.szPassword)));
    EXPECT_EQ(NETC_Socket_SetOpt(s.get(), NETC_OPT_PROXY, &info), 0u);
    return s;
}

std::string read_until(int fd, const std::string &marker) {
    std::string got;
    // Generous: a client on a busy machine may be slow to send; one that
    // closes ends the wait at once.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The search covers all that was read, so a marker split over two receives is found. The short
    // poll lets the loop look at the deadline regularly.
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void send_text(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error; SIGPIPE would end the whole
        // test process.
        ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// For stream records: the send must report exactly the text's size, while a SOCKS5 datagram record
// adds its header to the count. A failure shows as a text that differs from the one sent.
std::string echo_through(NetcSocket *sock, const std::string &text) {
    if (NETC_Socket_Send(sock, text.data(), static_cast<uint32_t>(text.size())) !=
        static_cast<int32_t>(text.size())) {
        return "<send failed>";
    }
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        int32_t n = NETC_Socket_Recv(sock, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace proxy_test
