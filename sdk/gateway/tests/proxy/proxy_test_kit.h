// Helpers of the proxy suites: real proxies from the system started on a
// free loopback port, scripted proxies, and connection records aimed at a
// proxy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"

namespace proxy_test {

struct SockDeleter {
    void operator()(NetcSocket *s) const { (void)NETC_Socket_Close(s); }
};
using SockPtr = std::unique_ptr<NetcSocket, SockDeleter>;

// A proxy program run in the foreground in a process group of its own, with
// its configuration in a temporary folder; stopped by its pid.
class ProxyProcess {
public:
    // `args` may hold "{conf}" and "{port}", replaced by the configuration
    // file and the chosen port; `conf` is the configuration text with the
    // same place holders.
    ProxyProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::string &conf = "");
    ~ProxyProcess();
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    // Empty when the proxy listens; otherwise why it does not.
    const std::string &failure() const { return failure_; }
    uint16_t port() const { return port_; }

private:
    netc_test::TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string failure_;
};

// A record of `type` aimed at the gateway 127.0.0.1:`gw_port` through the
// proxy 127.0.0.1:`proxy_port` of `proxy_type`.
struct ProxySpec {
    uint16_t proxy_type = NETC_PROXY_HTTP_CONNECT;
    uint16_t proxy_port = 0;
    std::string user;
    std::string password;
    std::string proxy_host = "127.0.0.1";
};
SockPtr make_socket(uint32_t type, uint16_t gw_port, const ProxySpec &proxy,
                    const std::string &service = "127.0.0.1");

// Reads from `fd` until `marker` was seen, the peer closed or 5 s passed.
std::string read_until(int fd, const std::string &marker);
// Sends all of `text`.
void send_text(int fd, const std::string &text);

// Echo over a record: sends `text` and reads the same number of bytes back.
std::string echo_through(NetcSocket *sock, const std::string &text);

}  // namespace proxy_test
