#include "app/screens/connection/network_access_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "extension/shared/write_log.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/thread_pool.h"
#include "platform/base/unique_fd.h"

namespace pelk::app {
namespace {

using ext::kLogLevelDebug;
using ext::kLogLevelNotice;

// One attempt to reach the host gives up after this.
constexpr int kConnectTimeoutMs = 10000;
// A host name is at most 253 characters (RFC 1035 section 2.3.4).
constexpr size_t kMaxHostLength = 253;

struct AddrInfoDeleter {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

bool connectWithin(const addrinfo &ai, int timeoutMs) {
    const UniqueFd fd(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (fd.get() < 0) {
        return false;
    }
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1) {
        return false;
    }
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

class TcpNetworkAccessProbe final : public NetworkAccessProbe {
public:
    bool fetch(const std::string &page) override {
        const std::optional<ProbeTarget> target = probeTarget(page);
        if (!target) {
            PELK_WRITE_LOG(kLogLevelNotice, "network probe page is no http(s) address");
            return false;
        }
        const ios::BlockingScope blocking;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(target->host.c_str(), target->port.c_str(), &hints, &found) != 0) {
            return false;
        }
        const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
        for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
            if (connectWithin(*ai, kConnectTimeoutMs)) {
                return true;
            }
        }
        return false;
    }
};

bool isPortText(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoul(std::string(text)) >= 1 && std::stoul(std::string(text)) <= 65535;
}

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':';
}

void attempt(std::shared_ptr<NetworkAccessProbe> probe, std::string page,
             std::shared_ptr<std::atomic<bool>> stopped, int failures) {
    if (stopped->load()) {
        return;
    }
    if (probe->fetch(page)) {
        PELK_WRITE_LOG(kLogLevelDebug, "network probe done");
        return;
    }
    ++failures;
    const std::chrono::seconds pause = probeRetryDelay(failures);
    PELK_WRITE_LOG(kLogLevelDebug, "network probe failed : again in %lld s",
                   static_cast<long long>(pause.count()));
    // The pause runs on the main run loop, whose timers follow the process
    // clock with the rest of the screens; the request itself goes back to
    // a worker.
    ios::dispatch_after(pause, ios::main_queue(),
                        [probe = std::move(probe), page = std::move(page),
                         stopped = std::move(stopped), failures]() mutable {
                            ios::dispatch_async(ios::global_queue(),
                                                [probe = std::move(probe), page = std::move(page),
                                                 stopped = std::move(stopped), failures]() mutable {
                                                    attempt(std::move(probe), std::move(page),
                                                            std::move(stopped), failures);
                                                });
                        });
}

}  // namespace

std::shared_ptr<NetworkAccessProbe> tcpNetworkAccessProbe() {
    return std::make_shared<TcpNetworkAccessProbe>();
}

std::optional<ProbeTarget> probeTarget(std::string_view page) {
    std::string port;
    if (page.starts_with("https://")) {
        page.remove_prefix(8);
        port = "443";
    } else if (page.starts_with("http://")) {
        page.remove_prefix(7);
        port = "80";
    } else {
        return std::nullopt;
    }
    const std::string_view authority = page.substr(0, page.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;  // no user information: nothing to send
    }
    std::string_view host;
    std::string_view rest;
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || !isPortText(rest.substr(1))) {
            return std::nullopt;
        }
        port = std::string(rest.substr(1));
    }
    if (host.empty() || host.size() > kMaxHostLength ||
        !std::all_of(host.begin(), host.end(), isHostChar)) {
        return std::nullopt;
    }
    return ProbeTarget{std::string(host), port};
}

std::chrono::seconds probeRetryDelay(int failures) {
    std::chrono::seconds pause = kProbeFirstRetry;
    for (int i = 1; i < failures && pause < kProbeLongestRetry; ++i) {
        pause *= 2;
    }
    return std::min(pause, kProbeLongestRetry);
}

void applyForNetwork(std::shared_ptr<NetworkAccessProbe> probe, std::string page,
                     std::shared_ptr<std::atomic<bool>> stopped) {
    if (page.empty() || !probe || !stopped) {
        return;
    }
    ios::dispatch_async(ios::global_queue(), [probe = std::move(probe), page = std::move(page),
                                              stopped = std::move(stopped)]() mutable {
        attempt(std::move(probe), std::move(page), std::move(stopped), 0);
    });
}

}  // namespace pelk::app
