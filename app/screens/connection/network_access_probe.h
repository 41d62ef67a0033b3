// The network-access probe the main screen runs once at start: one request
// for a page, repeated after a failure with a growing pause. The page is a
// user-defaults setting and empty by default, in which case nothing is
// asked of the network at all.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::app {

// The user-defaults key of the page ("https://host[:port]/path").
inline constexpr std::string_view kNetworkProbePageKey = "networkProbePage";

// The pause after the first failure, doubled after each further one up to
// the last.
inline constexpr std::chrono::seconds kProbeFirstRetry{1};
inline constexpr std::chrono::seconds kProbeLongestRetry{300};

class NetworkAccessProbe {
public:
    virtual ~NetworkAccessProbe() = default;
    // One request for page; true when it ended without an error. Blocks
    // the calling worker.
    virtual bool fetch(const std::string &page) = 0;
};

// The probe of the app: a TCP connection to the page's host and port (443
// unless given), closed at once; the request's content is never used.
std::shared_ptr<NetworkAccessProbe> tcpNetworkAccessProbe();

// Host and port of an "http(s)://host[:port]/..." page ("[v6]" brackets
// allowed); nothing for any other text.
struct ProbeTarget {
    std::string host;
    std::string port;
};
std::optional<ProbeTarget> probeTarget(std::string_view page);

// The pause before attempt number n + 1 after n failures (n >= 1).
std::chrono::seconds probeRetryDelay(int failures);

// Runs probe for page on the global queue until one fetch succeeds or
// stopped is set; retries wait on the process clock. An empty page does
// nothing.
void applyForNetwork(std::shared_ptr<NetworkAccessProbe> probe, std::string page,
                     std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace pelk::app
