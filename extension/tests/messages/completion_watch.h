// Watches what becomes of one provider message's completion: answered
// (once, with data or nil) or dropped by everyone holding it unanswered.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"

namespace pelk::ext::test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
inline constexpr auto kWait = std::chrono::seconds(20);

// What became of one message's completion.
struct Outcome {
    bool answered = false;
    std::optional<ios::Data> reply;
    // The completion was dropped without an answer.
    bool dropped = false;
};

// Watches one completion: answered, or dropped by everyone holding it.
class Watch {
public:
    ios::NEPacketTunnelProvider::AppMessageCompletion completion() {
        auto guard = std::make_shared<Guard>(this);
        return [this, guard](std::optional<ios::Data> reply) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++answers_;
                outcome_.answered = true;
                outcome_.reply = std::move(reply);
            }
            done_.signal();
        };
    }

    // Waits until the completion was answered or dropped.
    std::optional<Outcome> wait() {
        if (!done_.wait_for(kWait)) {
            return std::nullopt;
        }
        // A completion that answered is dropped after it: wait for that too,
        // so that no thread still holds the watch.
        if (!gone_.wait_for(kWait)) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mu_);
        EXPECT_LE(answers_, 1);
        return outcome_;
    }

private:
    struct Guard {
        explicit Guard(Watch *w) : watch(w) {}
        ~Guard() {
            bool signal_done = false;
            {
                std::lock_guard<std::mutex> lock(watch->mu_);
                if (!watch->outcome_.answered) {
                    watch->outcome_.dropped = true;
                    signal_done = true;
                }
            }
            if (signal_done) {
                watch->done_.signal();
            }
            watch->gone_.signal();
        }
        Watch *watch;
    };

    std::mutex mu_;
    Outcome outcome_;
    int answers_ = 0;
    ios::Semaphore done_;
    ios::Semaphore gone_;
};

}  // namespace pelk::ext::test
