// The provider's lifetime against its settings completions: the host that
// runs a provider for the service keeps it until every settings completion
// it handed to the global queue has returned, and a channel gone without a
// host leaves its queued completions safe to run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/provider_channel.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/wire.h"

namespace pelk::ios::test {
namespace {

using ne::Frame;
using ne::FrameReader;
using ne::Json;
using ne::MessageType;
using ne::UniqueFd;

std::pair<UniqueFd, UniqueFd> socket_pair(int type) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool send_frame(int fd, const Frame &frame, std::span<const int> fds = {}) {
    const std::optional<std::vector<uint8_t>> bytes = ne::encode_frame(frame);
    return bytes && ne::send_with_fds(fd, *bytes, fds) == static_cast<ssize_t>(bytes->size());
}

// The next frame the provider sends, waiting a generous bound for it.
std::optional<Frame> receive_frame(int fd, FrameReader &reader) {
    Frame frame;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        if (reader.next(frame) == FrameReader::Status::kFrame) {
            return frame;
        }
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::milliseconds(kEventBound).count());
        if (::poll(&p, 1, ms) != 1) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
    }
}

std::string error_name(const std::optional<NEError> &error) {
    if (!error) {
        return "none";
    }
    if (error->is(NETunnelProviderError::kNetworkSettingsCanceled)) {
        return "canceled";
    }
    return describe(*error);
}

// What the provider and its completion went through, in order, and the
// latches the test holds them on.
struct Probe {
    Recorder<std::string> events;
    std::atomic<bool> destroyed{false};
    Semaphore completion_may_return;
    Semaphore stop_may_return;
    bool settings_at_start = true;
};

// Asks for settings at the start or while stopping; its completion waits
// for the test, then uses the provider as an extension's completion does.
class HeldProvider : public NEPacketTunnelProvider {
public:
    explicit HeldProvider(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
    ~HeldProvider() override {
        probe_->destroyed = true;
        probe_->events.add("destroyed");
    }

    void start_tunnel(const std::optional<Dictionary> &, StartCompletion completion) override {
        if (probe_->settings_at_start) {
            ask_for_settings();
        }
        completion(std::nullopt);
    }

    void stop_tunnel(NEProviderStopReason reason, StopCompletion completion) override {
        probe_->events.add("stopping " + std::to_string(static_cast<int>(reason)));
        EXPECT_TRUE(probe_->stop_may_return.wait_for(kEventBound));
        if (!probe_->settings_at_start) {
            ask_for_settings();
        }
        completion();
    }

private:
    void ask_for_settings() {
        std::shared_ptr<Probe> probe = probe_;
        set_tunnel_network_settings(std::nullopt, [this, probe](std::optional<NEError> error) {
            probe->events.add("completion " + error_name(error));
            EXPECT_TRUE(probe->completion_may_return.wait_for(kEventBound));
            // The provider and its flow are still there: reading them is what
            // a completion that starts the tunnel's read loop does.
            probe->events.add(probe->destroyed ? "returns after the provider went"
                                               : "returns with the provider alive");
            packet_flow().read_packet_views([](auto, auto) {});
        });
    }

    std::shared_ptr<Probe> probe_;
};

Frame frame_of(MessageType type, uint32_t id, Json body = Json::object()) {
    Frame frame;
    frame.type = type;
    frame.id = id;
    frame.body = std::move(body);
    return frame;
}

bool has(const std::vector<std::string> &events, const std::string &event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

bool waiting_logged(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        if (line.find("waiting for 1 settings completions") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The service's end of one provider session, with the host on a thread.
class ServiceEnd {
public:
    explicit ServiceEnd(std::shared_ptr<Probe> probe) {
        std::tie(service_, provider_end_) = socket_pair(SOCK_STREAM);
        std::tie(tun_near_, tun_far_) = socket_pair(SOCK_DGRAM);
        const int channel = provider_end_.release();
        host_ = std::async(std::launch::async, [channel, probe] {
            return run_packet_tunnel_provider_on(
                channel, [probe] { return std::make_unique<HeldProvider>(probe); });
        });
    }
    ~ServiceEnd() {
        if (host_.valid()) {
            ::shutdown(service_.get(), SHUT_RDWR);
            host_.wait();
        }
    }

    int fd() const { return service_.get(); }
    FrameReader &reader() { return reader_; }

    bool start() {
        Frame frame;
        frame.type = MessageType::kProviderStart;
        const int tun = tun_near_.get();
        const bool sent = send_frame(service_.get(), frame, std::span<const int>(&tun, 1));
        tun_near_ = UniqueFd();
        return sent;
    }

    // Ends the session as the service does when it closes the channel.
    void end() { ::shutdown(service_.get(), SHUT_WR); }

    // The host's exit status, once it returned within the bound.
    std::optional<int> finished() {
        if (host_.wait_for(kEventBound) != std::future_status::ready) {
            return std::nullopt;
        }
        return host_.get();
    }

private:
    UniqueFd service_;
    UniqueFd provider_end_;
    UniqueFd tun_near_;
    UniqueFd tun_far_;
    FrameReader reader_;
    std::future<int> host_;
};

class LogLines {
public:
    LogLines() {
        set_foundation_log_hook(
            [this](LogLevel, std::string_view line) { lines.add(std::string(line)); });
    }
    ~LogLines() { set_foundation_log_hook({}); }

    Recorder<std::string> lines;
};

TEST(ProviderHost, KeepsTheProviderUntilEverySettingsCompletionReturned) {
    enum class When { kAnsweredBeforeTheEnd, kPendingAtTheEnd, kAskedWhileStopping };
    struct Case {
        const char *name;
        When when;
        const char *completion;
    };
    const std::vector<Case> cases = {
        {"answered, still running when the session ends", When::kAnsweredBeforeTheEnd,
         "completion none"},
        {"still waiting for the answer when the session ends", When::kPendingAtTheEnd,
         "completion canceled"},
        {"asked for by stop_tunnel after the session ended", When::kAskedWhileStopping,
         "completion canceled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        auto probe = std::make_shared<Probe>();
        probe->settings_at_start = c.when != When::kAskedWhileStopping;
        {
            ServiceEnd service(probe);
            ASSERT_TRUE(service.start());
            std::optional<Frame> frame = receive_frame(service.fd(), service.reader());
            ASSERT_TRUE(frame);
            if (probe->settings_at_start) {
                ASSERT_EQ(frame->type, MessageType::kSetSettings);
                frame = receive_frame(service.fd(), service.reader());
                ASSERT_TRUE(frame);
            }
            ASSERT_EQ(frame->type, MessageType::kStartCompleted);
            if (c.when == When::kAnsweredBeforeTheEnd) {
                ASSERT_TRUE(send_frame(service.fd(), frame_of(MessageType::kSettingsApplied, 1)));
                ASSERT_TRUE(probe->events.wait_for_count(1));
            }
            if (c.when == When::kAskedWhileStopping) {
                ASSERT_TRUE(send_frame(service.fd(),
                                       frame_of(MessageType::kProviderStop, 0, {{"reason", 1}})));
                ASSERT_TRUE(probe->events.wait_for_count(1));
            }
            // A channel that ends without a stop gets one all the same.
            service.end();
            probe->stop_may_return.signal();
            // The host has closed the channel and now either waits for the
            // completion or (wrongly) destroys the provider under it.
            ASSERT_TRUE(
                eventually([&] { return waiting_logged(log.lines.values()) || probe->destroyed; }));
            EXPECT_FALSE(probe->destroyed);
            ASSERT_TRUE(probe->events.wait_until(
                [&](const std::vector<std::string> &e) { return has(e, c.completion); }));
            EXPECT_FALSE(probe->destroyed);
            probe->completion_may_return.signal();
            EXPECT_EQ(service.finished(), 0);
        }
        // The completion and the stop run on queues of their own: only the
        // end is in a fixed order.
        std::vector<std::string> events = probe->events.values();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[2], "returns with the provider alive");
        EXPECT_EQ(events[3], "destroyed");
        events.resize(2);
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, (std::vector<std::string>{
                              c.completion,
                              c.when == When::kAskedWhileStopping ? "stopping 1" : "stopping 0"}));
    }
}

// A channel destroyed while its completions are still queued or running:
// they run to the end and count nothing in a channel that is gone.
TEST(ProviderChannel, CompletionsOutliveTheChannel) {
    auto [near, far] = socket_pair(SOCK_STREAM);
    Recorder<std::string> events;
    Semaphore may_return;
    auto channel = std::make_unique<ne::ProviderChannel>(std::move(near));
    for (int i = 0; i < 2; ++i) {
        channel->request_settings(nullptr, [&](std::optional<NEError> error) {
            events.add("completion " + error_name(error));
            EXPECT_TRUE(may_return.wait_for(kEventBound));
            events.add("returned");
        });
    }
    channel->close();
    ASSERT_TRUE(events.wait_for_count(2));
    channel.reset();
    may_return.signal();
    may_return.signal();
    ASSERT_TRUE(events.wait_for_count(4));
    EXPECT_EQ(events.values(),
              (std::vector<std::string>{"completion canceled", "completion canceled", "returned",
                                        "returned"}));
}

// The wait returns only once every completion handed out has returned, and
// says whether it found one.
TEST(ProviderChannel, WaitsForCompletionsStillRunning) {
    auto [near, far] = socket_pair(SOCK_STREAM);
    ne::ProviderChannel channel(std::move(near));
    EXPECT_FALSE(channel.wait_for_completions());

    std::atomic<bool> returned{false};
    Semaphore entered;
    Semaphore may_return;
    channel.request_settings(nullptr, [&](std::optional<NEError>) {
        entered.signal();
        EXPECT_TRUE(may_return.wait_for(kEventBound));
        returned = true;
    });
    channel.close();
    ASSERT_TRUE(entered.wait_for(kEventBound));
    // Let the completion return only once the wait has begun.
    LogLines log;
    std::thread releaser([&] {
        EXPECT_TRUE(log.lines.wait_until(waiting_logged));
        may_return.signal();
    });
    EXPECT_TRUE(channel.wait_for_completions());
    EXPECT_TRUE(returned);
    releaser.join();
    EXPECT_FALSE(channel.wait_for_completions());
}

}  // namespace
}  // namespace pelk::ios::test
