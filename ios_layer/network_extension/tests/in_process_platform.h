// The service's platform inside the test process: TUN devices are datagram
// socket pairs whose far end the test holds, the extension is the test
// provider on a thread of its own, and settings are recorded, not applied.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/service/service_platform.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"

namespace pelk::ios::test {

// What the fake platform saw, shared with the test thread.
struct PlatformLog {
    // Applied settings, and clears, in order ("apply", "clear").
    Recorder<std::string> events;
    Recorder<ne::ValidatedSettings> applied;
    // The far ends of the devices made, by device name.
    std::mutex mu;
    std::map<std::string, ne::UniqueFd> far_ends;
    std::atomic<int> appliers_alive{0};
    // Set to make the next application fail.
    std::atomic<bool> fail_apply{false};

    // A copy of each extension's channel end, so that a test can end the
    // extension as a crash would: both ways of its channel shut at once.
    std::vector<ne::UniqueFd> extension_channels;

    // Ends the extension launched last without asking it to stop.
    void end_extension() {
        std::lock_guard<std::mutex> lock(mu);
        if (!extension_channels.empty()) {
            ::shutdown(extension_channels.back().get(), SHUT_RDWR);
        }
    }

    int far_end(const std::string &name) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = far_ends.find(name);
        return it == far_ends.end() ? -1 : it->second.get();
    }
};

ne::ServicePlatform in_process_platform(std::shared_ptr<PlatformLog> log);

}  // namespace pelk::ios::test
