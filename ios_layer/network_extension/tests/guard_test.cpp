// The service against peers that hold it up or ask too much, with the app's
// side in the test process: connections that stay silent or stop inside a
// frame, more connections than the service keeps, large replies to apps that
// read nothing, a stored list too large for one answer, and a service that
// never answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// Frames from fd until count have come or the stream ends.
std::vector<ne::Frame> frames_from(int fd, size_t count) {
    ne::FrameReader reader;
    std::vector<ne::Frame> out;
    std::vector<uint8_t> buf(64 * 1024);
    pollfd p{fd, POLLIN, 0};
    while (out.size() < count && ::poll(&p, 1, static_cast<int>(kWaitBound.count())) == 1) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        ne::Frame f;
        while (reader.next(f) == ne::FrameReader::Status::kFrame) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Replies the extension sends back are frames of their own, each up to the
// largest size: apps that ask for them and read nothing are held together
// to the service's bound, and the one whose queue stood still longest is
// cut to make room; the others get their replies whole.
TEST_F(ServiceGuards, LargeRepliesToAppsThatDoNotReadStayWithinTheServicesBound) {
    LogLines log;
    // A stored list whose load-all answer is more than a socket takes at
    // once.
    ASSERT_TRUE(pelk::make_private_dirs(tmp_.file("vpnd")));
    std::vector<ne::ConfigurationRecord> records;
    for (int i = 0; i < 6; ++i) {
        ne::ConfigurationRecord r;
        r.identifier = ne::make_configuration_identifier();
        r.generation = 1;
        r.localized_description = "big " + std::to_string(i);
        r.protocol = NETunnelProviderProtocol{
            "198.18.200.1", "", "", {{"blob", Value(std::string(60 * 1024, 'x'))}}, false};
        records.push_back(r);
    }
    ne::Json file = ne::configurations_body(records);
    file["version"] = 1;
    std::ofstream(tmp_.file("vpnd/configurations.json")) << ne::dump_json(file);
    start(10min);
    ManagerPtr m = save("office");
    NEError error;
    ASSERT_TRUE(m->connection().start_vpn_tunnel(std::nullopt, &error)) << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected));
    constexpr size_t kReply = 15 * 1024 * 1024;
    // Two fit within the bound, a third does not.
    static_assert(2 * kReply < ne::kMaxQueuedForApps && 3 * kReply > ne::kMaxQueuedForApps);
    ne::Frame ask;
    ask.type = ne::MessageType::kSendMessage;
    ask.id = 7;
    ask.body = {{"identifier", m->identifier()}, {"wantsReply", true}};
    const std::string action = "{\"action\":\"large\",\"size\":" + std::to_string(kReply) + "}";
    ask.payload.assign(action.begin(), action.end());
    // What comes before the reply's payload: the answer that the message
    // was taken, and the reply's head.
    const size_t before_payload =
        ne::encode_frame(ne::Frame{ne::MessageType::kResult, 7, ne::Json::object(), {}})->size() +
        ne::encode_frame_head(ne::MessageType::kMessageReply, 7,
                              ne::dump_json({{"hasData", true}}).size(), kReply)
            ->size();
    std::vector<ne::UniqueFd> apps;
    for (size_t i = 0; i < 3; ++i) {
        apps.push_back(connect_raw());
        ASSERT_TRUE(send_all(apps.back().get(), ne::encode_frame(ask).value())) << i;
        // Its reply has begun to leave before the next app asks.
        ASSERT_TRUE(eventually([&] {
            int unread = 0;
            return ::ioctl(apps.back().get(), FIONREAD, &unread) == 0 &&
                   static_cast<size_t>(unread) > before_payload;
        })) << i;
    }
    const std::string cut =
        "closing: frames queued for all apps would pass " + std::to_string(ne::kMaxQueuedForApps);
    EXPECT_TRUE(log.wait_for(cut)) << log.all();

    // Apps that ask for the list and read nothing share one answer, which
    // the service holds once: the two replies still fit beside it.
    std::vector<ne::UniqueFd> listers;
    for (uint32_t i = 0; i < 16; ++i) {
        listers.push_back(connect_raw());
        ne::Frame load_all;
        load_all.type = ne::MessageType::kLoadAll;
        load_all.id = 100 + i;
        ASSERT_TRUE(send_all(listers.back().get(), ne::encode_frame(load_all).value())) << i;
        ASSERT_TRUE(eventually([&] {
            int unread = 0;
            return ::ioctl(listers.back().get(), FIONREAD, &unread) == 0 && unread > 0;
        })) << i;
    }
    // A hello answered shows the service has done all that was asked.
    ne::UniqueFd last = connect_raw();
    ASSERT_TRUE(send_all(last.get(), hello_frame()));
    ASSERT_EQ(frames_from(last.get(), 1).size(), 1u);
    const std::string lines = log.all();
    EXPECT_EQ(lines.find(cut), lines.rfind(cut)) << "cut once\n" << lines;
    for (uint32_t i = 0; i < listers.size(); ++i) {
        const std::vector<ne::Frame> got = frames_from(listers[i].get(), 1);
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].id, 100 + i);
        const ne::Json *list = ne::json_array(got[0].body, "configurations");
        ASSERT_NE(list, nullptr) << i;
        EXPECT_EQ(list->size(), records.size() + 1) << i;
    }

    // The first, cut, gets the answer and part of its reply; the others
    // read theirs whole.
    const std::vector<size_t> whole = {1, 2, 2};
    for (size_t i = 0; i < apps.size(); ++i) {
        const std::vector<ne::Frame> got = frames_from(apps[i].get(), 2);
        ASSERT_EQ(got.size(), whole[i]) << i;
        EXPECT_EQ(got[0].type, ne::MessageType::kResult) << i;
        EXPECT_FALSE(ne::error_from_json(got[0].body)) << i;
        if (got.size() == 2) {
            EXPECT_EQ(got[1].type, ne::MessageType::kMessageReply) << i;
            EXPECT_EQ(got[1].payload, std::vector<uint8_t>(kReply, 'l')) << i;
        }
    }
    EXPECT_FALSE(still_open(apps[0].get()));
    EXPECT_TRUE(still_open(apps[1].get()));
    EXPECT_TRUE(still_open(apps[2].get()));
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

// A provider configuration nested levels deep as JSON, its own object
// counted: {"k":{"k":...{"leaf":1}}}.
Dictionary nested_configuration(size_t levels) {
    Dictionary d = {{"leaf", Value(int64_t{1})}};
    for (size_t i = 1; i < levels; ++i) {
        d = Dictionary{{"k", Value(std::move(d))}};
    }
    return d;
}

// A provider configuration of exactly size bytes as JSON text.
Dictionary configuration_of_size(size_t size) {
    const size_t overhead = std::string("{\"blob\":\"\"}").size();
    return {{"blob", Value(std::string(size - overhead, 'x'))}};
}

// The next frame the service sends on fd; nullopt when it closes first.
std::optional<ne::Frame> read_frame(int fd) {
    ne::FrameReader reader;
    uint8_t buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kWaitBound.count())) != 1) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        reader.append(buf, static_cast<size_t>(n));
        ne::Frame f;
        if (reader.next(f) == ne::FrameReader::Status::kFrame) {
            return f;
        }
    }
}

// A frame as bytes, its lengths as given: bodies the encoder refuses.
std::vector<uint8_t> raw_frame(ne::MessageType type, uint32_t id, const std::string &body,
                               size_t payload = 0) {
    std::vector<uint8_t> out;
    auto u32 = [&](size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    u32(ne::kFrameHeaderSize + body.size() + payload);
    out.push_back(static_cast<uint8_t>(type));
    u32(id);
    u32(body.size());
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + payload, 0);
    return out;
}

std::vector<uint8_t> head_of(std::vector<uint8_t> frame) {
    frame.resize(ne::kLengthFieldSize + ne::kFrameHeaderSize);
    return frame;
}

TEST_F(ServiceGuards, AConfigurationTooDeepOrTooLargeIsRefusedThroughTheLibraryAndNothingStored) {
    start(10s);
    const std::string deeper = "providerConfiguration is nested deeper than 28 levels";
    const std::string larger = "providerConfiguration is larger than 65536 bytes";
    struct Case {
        const char *name;
        Dictionary configuration;
        std::string description;
        std::string refused;  // empty: saved
    };
    const std::vector<Case> cases = {
        {"nested 28 levels", nested_configuration(28), "deep", ""},
        // Once stored as the next level's answer refused it.
        {"nested 29 levels", nested_configuration(29), "deep", deeper},
        // Once "the VPN service cannot be reached": the request passed 32.
        {"nested 31 levels", nested_configuration(31), "deep", deeper},
        // Once stored as {}.
        {"nested 39 levels", nested_configuration(39), "deep", deeper},
        {"nested past what JSON is written for", nested_configuration(70), "deep", deeper},
        {"65536 bytes", configuration_of_size(65536), "large", ""},
        {"65537 bytes", configuration_of_size(65537), "large", larger},
        {"a description of 1025 bytes",
         {},
         std::string(1025, 'd'),
         "localizedDescription is not a text of at most 1024 bytes"},
    };
    std::vector<ManagerPtr> saved;
    for (const Case &c : cases) {
        ManagerPtr m = NETunnelProviderManager::create();
        m->set_localized_description(c.description);
        auto p = std::make_shared<NETunnelProviderProtocol>();
        p->server_address = "198.18.200.1";
        p->provider_configuration = c.configuration;
        m->set_protocol_configuration(p);
        Recorder<std::optional<NEError>> done;
        m->save_to_preferences([&](std::optional<NEError> e) { done.add(e); });
        ASSERT_TRUE(done.wait_for_count(1)) << c.name;
        const std::optional<NEError> error = done.values().front();
        if (c.refused.empty()) {
            EXPECT_EQ(error, std::nullopt) << c.name << ": " << describe(*error);
            EXPECT_FALSE(m->identifier().empty()) << c.name;
            saved.push_back(m);
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(error->is(NEVPNError::kConfigurationInvalid)) << c.name << describe(*error);
        EXPECT_EQ(error->code, 1) << c.name;
        EXPECT_EQ(error->localized_description, c.refused) << c.name;
        EXPECT_TRUE(m->identifier().empty()) << c.name;
    }
    // What was saved reads back whole; nothing stands in for the others.
    const Loaded loaded = load_all();
    ASSERT_EQ(loaded.error, std::nullopt);
    ASSERT_EQ(loaded.managers.size(), saved.size());
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(loaded.managers[i]->identifier(), saved[i]->identifier());
        EXPECT_EQ(loaded.managers[i]->protocol_configuration()->provider_configuration,
                  saved[i]->protocol_configuration()->provider_configuration);
    }
}

TEST_F(ServiceGuards, RequestsTooDeepOrTooLargeAreAnsweredWithErrorOneOrCutWithTheirBound) {
    LogLines log;
    start(10s);
    auto save_body = [](const ne::Json &provider_configuration) {
        return ne::dump_json({{"configuration",
                               {{"localizedDescription", "raw"},
                                {"protocol",
                                 {{"serverAddress", "198.18.200.1"},
                                  {"providerConfiguration", provider_configuration}}}}}});
    };
    auto nested_json = [](size_t levels) {
        ne::Json j = {{"leaf", 1}};
        for (size_t i = 1; i < levels; ++i) {
            j = ne::Json{{"k", std::move(j)}};
        }
        return j;
    };
    const std::string body_33_deep = ne::dump_json({{"configuration", nested_json(32)}});
    std::string too_long_body = save_body({{"blob", ""}});
    too_long_body.insert(too_long_body.find("\"\"") + 1,
                         std::string(ne::kMaxJsonBody + 1 - too_long_body.size(), 'x'));
    struct Case {
        const char *name;
        std::vector<uint8_t> request;
        std::string answer;  // empty: the connection is cut, with this in the log
        std::string log;
    };
    const std::vector<Case> cases = {
        {"provider configuration nested 29 levels",
         raw_frame(ne::MessageType::kSave, 11, save_body(nested_json(29))),
         "providerConfiguration is nested deeper than 28 levels", ""},
        // Once the connection closed with no answer.
        {"body nested 33 levels", raw_frame(ne::MessageType::kSave, 12, body_33_deep),
         "the save request is refused: body: nested deeper than 32", ""},
        {"body of 1048577 bytes", raw_frame(ne::MessageType::kSave, 13, too_long_body),
         "the save request is refused: body length 1048577 outside 2..1048576", ""},
        // Its head is enough: the length alone passes the bound.
        {"frame past the largest request",
         head_of(raw_frame(ne::MessageType::kSendMessage, 14, "{}",
                           ne::kMaxRequestFrameSize - ne::kFrameHeaderSize - 1)),
         "",
         "closing: malformed frame: frame length " + std::to_string(ne::kMaxRequestFrameSize + 1) +
             " outside 11.." + std::to_string(ne::kMaxRequestFrameSize)},
    };
    for (const Case &c : cases) {
        ne::UniqueFd fd = connect_raw();
        ASSERT_TRUE(send_all(fd.get(), c.request)) << c.name;
        const std::optional<ne::Frame> answer = read_frame(fd.get());
        if (c.answer.empty()) {
            EXPECT_FALSE(answer) << c.name;
            EXPECT_TRUE(log.wait_for(c.log)) << c.name << "\n" << log.all();
            continue;
        }
        ASSERT_TRUE(answer) << c.name;
        const std::optional<NEError> error = ne::error_from_json(answer->body);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, 1) << c.name;
        EXPECT_EQ(error->localized_description, c.answer) << c.name;
        // The stream reads on.
        ASSERT_TRUE(send_all(fd.get(), hello_frame())) << c.name;
        const std::optional<ne::Frame> hello = read_frame(fd.get());
        ASSERT_TRUE(hello) << c.name;
        EXPECT_EQ(hello->id, 1u) << c.name;
        EXPECT_FALSE(ne::error_from_json(hello->body)) << c.name;
    }
    const Loaded loaded = load_all();
    EXPECT_EQ(loaded.error, std::nullopt);
    EXPECT_TRUE(loaded.managers.empty());
}

}  // namespace
}  // namespace pelk::ios::test
