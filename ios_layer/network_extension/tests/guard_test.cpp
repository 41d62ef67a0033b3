// The service against peers that hold it up or ask too much, with the app's
// side in the test process: connections that stay silent or stop inside a
// frame, more connections than the service keeps, a stored list too large
// for one answer, and a service that never answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios::test {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> hello_frame() {
    ne::Frame hello;
    hello.type = ne::MessageType::kHello;
    hello.id = 1;
    return ne::encode_frame(hello).value();
}

bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// What the service does next on fd: a frame, or the end of the connection.
enum class Next { kFrame, kClosed, kNothing };

Next next_from(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) {
        return Next::kNothing;
    }
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? Next::kFrame : Next::kClosed;
}

// Takes what the service sent (status events) and tells whether the
// connection is still open.
bool still_open(int fd) {
    for (;;) {
        uint8_t buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

constexpr std::chrono::milliseconds kWaitBound =
    std::chrono::duration_cast<std::chrono::milliseconds>(kEventBound);

class ServiceGuards : public ServiceHarness {
protected:
    void start(std::chrono::milliseconds frame_bound) {
        start_service([this] { return in_process_platform(log_); },
                      [frame_bound](ne::ServiceOptions &o) { o.frame_bound = frame_bound; });
    }

    ne::UniqueFd connect_raw() {
        ne::UniqueFd fd = ne::connect_unix(socket_path());
        EXPECT_TRUE(fd) << std::strerror(errno);
        return fd;
    }

    std::shared_ptr<PlatformLog> log_ = std::make_shared<PlatformLog>();
};

TEST_F(ServiceGuards, PeersThatSendNothingOrPartOfAFrameAreClosedWithinTheBound) {
    start(300ms);
    // Said hello and now only listens, as the app does: kept.
    ne::UniqueFd listener = connect_raw();
    ASSERT_TRUE(send_all(listener.get(), hello_frame()));
    ASSERT_EQ(next_from(listener.get(), kWaitBound), Next::kFrame);
    ne::UniqueFd silent = connect_raw();
    ne::UniqueFd partial = connect_raw();
    const std::vector<uint8_t> hello = hello_frame();
    ASSERT_TRUE(send_all(partial.get(), {hello.begin(), hello.begin() + 7}));
    // After a whole frame, a second one begun and never ended.
    ne::UniqueFd stalled = connect_raw();
    std::vector<uint8_t> one_and_a_half = hello;
    one_and_a_half.insert(one_and_a_half.end(), hello.begin(), hello.begin() + 9);
    ASSERT_TRUE(send_all(stalled.get(), one_and_a_half));
    ASSERT_EQ(next_from(stalled.get(), kWaitBound), Next::kFrame);

    EXPECT_EQ(next_from(silent.get(), kWaitBound), Next::kClosed);
    EXPECT_EQ(next_from(partial.get(), kWaitBound), Next::kClosed);
    EXPECT_EQ(next_from(stalled.get(), kWaitBound), Next::kClosed);
    // The listener came first: its bound, were it held to one, has passed.
    EXPECT_EQ(next_from(listener.get(), 0ms), Next::kNothing);
    ASSERT_TRUE(send_all(listener.get(), hello_frame()));
    EXPECT_EQ(next_from(listener.get(), kWaitBound), Next::kFrame);
}

TEST_F(ServiceGuards, ConnectionsHeldOpenNeverLockTheAppOut) {
    // No bound helps here: each peer said hello and stays.
    start(10min);
    std::vector<ne::UniqueFd> held;
    for (size_t i = 0; i <= ne::kMaxAppClients; ++i) {
        held.push_back(connect_raw());
        ASSERT_TRUE(send_all(held.back().get(), hello_frame()));
        ASSERT_EQ(next_from(held.back().get(), kWaitBound), Next::kFrame) << i;
    }
    // The 33rd took the place of the idlest, the first.
    EXPECT_EQ(next_from(held[0].get(), kWaitBound), Next::kClosed);
    const Loaded loaded = load_all();
    EXPECT_EQ(loaded.error, std::nullopt);
    ManagerPtr m = save("office");
    EXPECT_FALSE(m->identifier().empty());
    // The app took the place of the next idlest.
    EXPECT_EQ(next_from(held[1].get(), kWaitBound), Next::kClosed);
    EXPECT_TRUE(still_open(held[2].get()));
}

// A list stored by an earlier service, too large for one answer: load-all
// says so instead of leaving the app waiting.
TEST_F(ServiceGuards, ALoadAllAnswerTooLargeComesAsAnErrorAndNothingIsLost) {
    ASSERT_TRUE(pelk::make_private_dirs(tmp_.file("vpnd")));
    std::vector<ne::ConfigurationRecord> records;
    ne::Json list = ne::Json::array();
    for (int i = 0; i < 17; ++i) {
        ne::ConfigurationRecord r;
        r.identifier = ne::make_configuration_identifier();
        r.generation = 1;
        r.localized_description = "big " + std::to_string(i);
        r.protocol = NETunnelProviderProtocol{
            "198.18.200.1", "", "", {{"blob", Value(std::string(63 * 1024, 'x'))}}, false};
        records.push_back(r);
    }
    ne::Json file = ne::configurations_body(records);
    file["version"] = 1;
    std::ofstream(tmp_.file("vpnd/configurations.json")) << ne::dump_json(file);
    start(10s);
    const Loaded loaded = load_all();
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->is(NEVPNError::kConfigurationReadWriteFailed));
    EXPECT_NE(loaded.error->localized_description.find("do not fit in one answer"),
              std::string::npos)
        << loaded.error->localized_description;
    // Every one is still there, and each loads on its own.
    for (const ne::ConfigurationRecord &r : records) {
        ne::Frame load;
        load.type = ne::MessageType::kLoad;
        load.body = {{"identifier", r.identifier}};
        const ne::Reply reply = ne::ServiceClient::shared().request_sync(load);
        ASSERT_TRUE(reply.delivered);
        EXPECT_EQ(reply.error, std::nullopt);
        const ne::Json *c = ne::json_object(reply.body, "configuration");
        ASSERT_NE(c, nullptr);
        std::string why;
        EXPECT_EQ(ne::record_from_json(*c, &why), r) << why;
    }
}

TEST_F(ServiceGuards, ARequestTheServiceNeverAnswersCompletesWithAnError) {
    // A socket where the service would be, which takes requests and never
    // answers.
    env_ = std::make_unique<ScopedEnv>("PELK_RUNTIME_DIR", tmp_.path());
    ne::UniqueFd mute(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = tmp_.file(ne::kServiceSocketName);
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(mute.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(mute.get(), 4), 0);
    ne::ServiceClient::shared().disconnect();
    Recorder<ne::Reply> done;
    ne::Frame load_all;
    load_all.type = ne::MessageType::kLoadAll;
    ne::ServiceClient::shared().request(
        load_all, [&](ne::Reply r) { done.add(std::move(r)); }, 300ms);
    ASSERT_TRUE(done.wait_for_count(1));
    const ne::Reply reply = done.values().front();
    EXPECT_FALSE(reply.delivered);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->localized_description, "the VPN service did not answer within 300 ms");
}

}  // namespace
}  // namespace pelk::ios::test
