// The flow inside a real provider session: settings records from the
// engine's side become settings requests on the provider's channel, their
// outcome completes the start, one read loop feeds the engine's outbound
// entry across reconnects, and inbound frames reach the tunnel device
// without their header.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "extension/shared/console.h"
#include "extension/tests/flow/service_stub.h"
#include "extension/tunnel_flow.h"

namespace pelk::ext::test {
namespace {

// What the provider saw, shared with the test thread.
struct Probe {
    Recorder<int> started;
    Recorder<uint32_t> up;
    Recorder<std::optional<ios::NEError>> applied;
    std::atomic<TunnelFlowHost *> self{nullptr};
};

class FlowProvider final : public ios::NEPacketTunnelProvider, public TunnelFlowHost {
public:
    explicit FlowProvider(Probe &probe) : probe_(probe) {}
    ~FlowProvider() override { TunnelFlowAttach(nullptr); }

    void start_tunnel(const std::optional<ios::Dictionary> &, StartCompletion done) override {
        completion_ = std::move(done);
        TunnelFlowAttach(this);
        probe_.self = this;
        probe_.started.add(1);
    }
    void stop_tunnel(ios::NEProviderStopReason, StopCompletion done) override {
        TunnelFlowAttach(nullptr);
        done();
    }

    ios::NEPacketTunnelProvider &tunnelProvider() override { return *this; }
    void tunnelUp(uint32_t route_mode) override { probe_.up.add(route_mode); }
    void tunnelSettingsApplied(const std::optional<ios::NEError> &error) override {
        completion_(error);
        probe_.applied.add(error);
    }

private:
    Probe &probe_;
    StartCompletion completion_;
};

// The engine's outbound entry: records each packet and how many callers it
// had at once.
struct Outbound {
    Recorder<ios::Data> packets;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
};
Outbound *g_outbound = nullptr;

void record_outbound(const uint8_t *packet, uint32_t length) {
    const int now = ++g_outbound->inside;
    int most = g_outbound->most_inside.load();
    while (now > most && !g_outbound->most_inside.compare_exchange_weak(most, now)) {
    }
    g_outbound->packets.add(ios::Data(packet, packet + length));
    --g_outbound->inside;
}

// An IP packet of `size` bytes (at least 20) with the given version and a
// serial number in its identification field.
ios::Data ip_packet(size_t size, uint16_t serial, uint8_t version = 4) {
    ios::Data p(size, 0);
    p[0] = static_cast<uint8_t>(version << 4 | 5);
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[4] = static_cast<uint8_t>(serial >> 8);
    p[5] = static_cast<uint8_t>(serial);
    for (size_t i = 20; i < size; ++i) {
        p[i] = static_cast<uint8_t>(i * 7 + serial);
    }
    return p;
}

// The engine's frame: 14 bytes of its own header, then the packet.
ios::Data engine_frame(const ios::Data &packet) {
    ios::Data f(kEngineFrameHeader + packet.size(), 0xEE);
    std::copy(packet.begin(), packet.end(), f.begin() + kEngineFrameHeader);
    return f;
}

struct Settings {
    std::vector<CnemRoute> rows;
    cnemInfo info{};
};

Settings settings_record(uint32_t virtual_ip = 0xC612640Au) {
    Settings s;
    s.rows = {{0xC612C800u, 0xFFFFFF00u}};
    s.info.ulVirtualIP = virtual_ip;
    s.info.ulMask = 0xFFFFFF00u;
    s.info.ulDNSNum = 1;
    s.info.aulDNSServerIP[0] = 0xC6126435u;
    s.info.ulGatewayIP = 0xC6120001u;
    s.info.ulRouteNum = 1;
    s.info.pstRoute = s.rows.data();
    s.info.ulRouteMode = 1;
    return s;
}

// The settings callback as the engine calls it: on a thread of its own.
void settings_from_engine(Settings s) {
    std::thread([&s] { csdkCNEMInfoCallBack(&s.info); }).join();
}

class FlowSession : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        g_outbound = &outbound_;
        TunnelFlowSetOutbound(&record_outbound);
        stub_ = std::make_unique<ServiceStub>(
            [this] { return std::make_unique<FlowProvider>(probe_); });
        ASSERT_TRUE(stub_->start());
        ASSERT_TRUE(probe_.started.wait_for_count(1));
    }
    void TearDown() override {
        stub_.reset();
        TunnelFlowSetOutbound(nullptr);
        g_outbound = nullptr;
    }

    Probe probe_;
    Outbound outbound_;
    std::unique_ptr<ServiceStub> stub_;
};

TEST_F(FlowSession, SettingsAreAppliedThenTheLoopFeedsTheEngine) {
    const uint64_t loops = TunnelFlowStats().read_loops;
    Settings s = settings_record();
    settings_from_engine(s);

    ASSERT_TRUE(probe_.applied.wait_for_count(1));
    EXPECT_EQ(probe_.up.values(), std::vector<uint32_t>{1});
    EXPECT_EQ(probe_.applied.values().front(), std::nullopt);
    ASSERT_TRUE(stub_->start_completions.wait_for_count(1));
    EXPECT_EQ(stub_->start_completions.values().front(), std::nullopt);
    ASSERT_EQ(stub_->settings.size(), 1u);
    EXPECT_EQ(stub_->settings.values().front(),
              ios::settings_to_json(TunnelNetworkSettings(s.info)));

    // IPv4 within the MTU passes; IPv6 and a packet over the MTU do not.
    const uint64_t dropped = TunnelFlowStats().outbound_dropped;
    const std::vector<ios::Data> sent = {ip_packet(60, 1), ip_packet(80, 2, 6), ip_packet(1501, 3),
                                         ip_packet(1500, 4), ip_packet(20, 5)};
    for (const ios::Data &p : sent) {
        ASSERT_TRUE(stub_->send_packet(p));
    }
    ASSERT_TRUE(outbound_.packets.wait_for_count(3));
    EXPECT_EQ(outbound_.packets.values(), (std::vector<ios::Data>{sent[0], sent[3], sent[4]}));
    EXPECT_EQ(TunnelFlowStats().outbound_dropped - dropped, 2u);
    EXPECT_EQ(TunnelFlowStats().read_loops - loops, 1u);
}

TEST_F(FlowSession, AReconnectAppliesTheSettingsAgainAndKeepsOneLoop) {
    const uint64_t loops = TunnelFlowStats().read_loops;
    settings_from_engine(settings_record());
    ASSERT_TRUE(probe_.applied.wait_for_count(1));
    // The reconnect brings the settings again, here with another address.
    Settings again = settings_record(0xC612640Bu);
    again.info.ulRouteMode = 3;
    settings_from_engine(again);
    ASSERT_TRUE(probe_.applied.wait_for_count(2));
    EXPECT_EQ(probe_.up.values(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(probe_.applied.values(),
              (std::vector<std::optional<ios::NEError>>{std::nullopt, std::nullopt}));
    ASSERT_EQ(stub_->settings.size(), 2u);
    EXPECT_EQ(stub_->settings.values()[1],
              ios::settings_to_json(TunnelNetworkSettings(again.info)));

    // Every packet reaches the engine once, in order, one at a time.
    constexpr uint16_t kPackets = 300;
    std::vector<ios::Data> sent;
    for (uint16_t i = 0; i < kPackets; ++i) {
        sent.push_back(ip_packet(40 + i % 200, i));
        ASSERT_TRUE(stub_->send_packet(sent.back()));
    }
    ASSERT_TRUE(outbound_.packets.wait_for_count(kPackets));
    EXPECT_EQ(outbound_.packets.values(), sent);
    EXPECT_EQ(outbound_.most_inside.load(), 1);
    EXPECT_EQ(TunnelFlowStats().read_loops - loops, 1u);
}

TEST_F(FlowSession, RefusedSettingsEndTheStartWithTheirError) {
    const uint64_t loops = TunnelFlowStats().read_loops;
    const ios::NEError refusal =
        ios::NEError::tunnel(ios::NETunnelProviderError::kNetworkSettingsFailed, "no device");
    stub_->set_answer([&](const ios::ne::Json &) { return refusal; });
    settings_from_engine(settings_record());
    ASSERT_TRUE(probe_.applied.wait_for_count(1));
    EXPECT_EQ(probe_.applied.values().front(), refusal);
    ASSERT_TRUE(stub_->start_completions.wait_for_count(1));
    ASSERT_TRUE(stub_->start_completions.values().front());
    EXPECT_TRUE(stub_->start_completions.values().front()->is(
        ios::NETunnelProviderError::kNetworkSettingsFailed));
    EXPECT_EQ(TunnelFlowStats().read_loops, loops);
}

TEST_F(FlowSession, RecordsThatCannotBeSettingsAreRefusedBeforeTheSystem) {
    struct Case {
        const char *name;
        uint32_t virtual_ip;
        uint32_t mask;
        uint32_t gateway;
    };
    const std::vector<Case> cases = {
        {"no address", 0, 0xFFFFFF00u, 0xC6120001u},
        {"broadcast address", 0xFFFFFFFFu, 0xFFFFFF00u, 0xC6120001u},
        {"mask with a hole", 0xC612640Au, 0xFF00FF00u, 0xC6120001u},
        {"no gateway", 0xC612640Au, 0xFFFFFF00u, 0},
    };
    for (const Case &c : cases) {
        Settings s = settings_record(c.virtual_ip);
        s.info.ulMask = c.mask;
        s.info.ulGatewayIP = c.gateway;
        settings_from_engine(s);
    }
    csdkCNEMInfoCallBack(nullptr);
    ASSERT_TRUE(probe_.applied.wait_for_count(cases.size() + 1));
    for (const std::optional<ios::NEError> &e : probe_.applied.values()) {
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->is(ios::NETunnelProviderError::kNetworkSettingsInvalid))
            << ios::describe(*e);
    }
    // Nothing went to the system and no tunnel-up record was written: the
    // first settings request is that of the good record after them.
    settings_from_engine(settings_record());
    ASSERT_TRUE(probe_.applied.wait_for_count(cases.size() + 2));
    EXPECT_EQ(probe_.applied.values().back(), std::nullopt);
    EXPECT_EQ(stub_->settings.size(), 1u);
    EXPECT_EQ(probe_.up.values(), std::vector<uint32_t>{1});
}

TEST_F(FlowSession, InboundFramesReachTheDeviceWithoutTheirHeader) {
    const uint64_t dropped = TunnelFlowStats().inbound_dropped;
    // A frame of the header or less carries no packet: dropped. The packet
    // after it shows nothing reached the device in between.
    uint16_t serial = 0;
    for (uint32_t length : {0u, 1u, 13u, 14u}) {
        const ios::Data frame(length, 0x45);
        processInBuffer(frame.data(), length);
        const ios::Data marker = ip_packet(20, ++serial);
        const ios::Data f = engine_frame(marker);
        processInBuffer(f.data(), static_cast<uint32_t>(f.size()));
        EXPECT_EQ(stub_->receive_packet(), marker) << "after a frame of " << length;
    }
    processInBuffer(nullptr, 100);
    EXPECT_EQ(TunnelFlowStats().inbound_dropped - dropped, 5u);
    // Exactly the L bytes after the header, never bytes beyond the frame.
    for (size_t size : {21u, 576u, 1500u, 9000u}) {
        const ios::Data packet = ip_packet(size, ++serial);
        ios::Data f = engine_frame(packet);
        f.push_back(0xAA);  // past the length handed over
        processInBuffer(f.data(), static_cast<uint32_t>(f.size() - 1));
        EXPECT_EQ(stub_->receive_packet(), packet) << size;
    }
}

std::atomic<int> g_refused_lines{0};

void count_console(const char *line) {
    if (std::strstr(line, "processInBuffer writePackets failed") != nullptr) {
        ++g_refused_lines;
    }
}

TEST_F(FlowSession, ARefusedWriteDropsThePacketWithFewLogLines) {
    set_console_writer(&count_console);
    const TunnelFlowCounters before = TunnelFlowStats();
    const auto began = std::chrono::steady_clock::now();
    // Nobody reads the device: once its queue is full, writes are refused.
    constexpr int kFrames = 2000;
    const ios::Data f = engine_frame(ip_packet(1400, 7));
    for (int i = 0; i < kFrames; ++i) {
        processInBuffer(f.data(), static_cast<uint32_t>(f.size()));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const TunnelFlowCounters after = TunnelFlowStats();
    const uint64_t written = after.inbound_packets - before.inbound_packets;
    const uint64_t refused = after.inbound_refused - before.inbound_refused;
    EXPECT_EQ(written + refused, static_cast<uint64_t>(kFrames));
    EXPECT_GT(refused, 0u);
    // One line a second at most, however many packets were lost.
    EXPECT_GE(g_refused_lines.load(), 1);
    EXPECT_LE(g_refused_lines.load(), 1 + seconds.count());
    // What was written is on the device, whole.
    uint64_t queued = 0;
    ios::Data buf(2000);
    ssize_t n;
    while ((n = ::recv(stub_->tun(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        EXPECT_EQ(n, 1400);
        ++queued;
    }
    EXPECT_EQ(queued, written);
    set_console_writer(nullptr);
}

TEST_F(FlowSession, ADeviceThatFailsEndsTheReadsButNothingHangs) {
    settings_from_engine(settings_record());
    ASSERT_TRUE(probe_.applied.wait_for_count(1));
    const ios::Data packet = ip_packet(60, 1);
    ASSERT_TRUE(stub_->send_packet(packet));
    ASSERT_TRUE(outbound_.packets.wait_for_count(1));
    // The device goes away under the flow: its reads end, and every write
    // of the engine's reader is refused at once and counted.
    ASSERT_EQ(::shutdown(stub_->tun(), SHUT_RDWR), 0);
    const uint64_t refused = TunnelFlowStats().inbound_refused;
    const ios::Data f = engine_frame(packet);
    for (int i = 0; i < 100; ++i) {
        processInBuffer(f.data(), static_cast<uint32_t>(f.size()));
    }
    EXPECT_EQ(TunnelFlowStats().inbound_refused - refused, 100u);
    EXPECT_EQ(outbound_.packets.size(), 1u);
    // The session still ends normally (TearDown closes it).
}

TEST_F(FlowSession, ADetachedProviderIsLeftAlone) {
    // A completion that arrives after the provider went does nothing.
    stub_->set_answer([](const ios::ne::Json &) {
        TunnelFlowAttach(nullptr);
        return std::optional<ios::NEError>();
    });
    settings_from_engine(settings_record());
    ASSERT_TRUE(stub_->settings.wait_for_count(1));
    stub_->set_answer(nullptr);
    const uint64_t dropped = TunnelFlowStats().inbound_dropped;
    const ios::Data f = engine_frame(ip_packet(40, 1));
    processInBuffer(f.data(), static_cast<uint32_t>(f.size()));
    EXPECT_EQ(TunnelFlowStats().inbound_dropped - dropped, 1u);
    Settings late = settings_record();
    csdkCNEMInfoCallBack(&late.info);
    EXPECT_EQ(probe_.up.values(), std::vector<uint32_t>{1});

    // Attached again, the provider gets the next settings and only those.
    TunnelFlowAttach(probe_.self.load());
    settings_from_engine(settings_record());
    ASSERT_TRUE(probe_.applied.wait_for_count(1));
    ASSERT_TRUE(stub_->settings.wait_for_count(2));
    EXPECT_EQ(probe_.applied.size(), 1u);
    EXPECT_EQ(probe_.up.values(), (std::vector<uint32_t>{1, 1}));

    // Attach and detach while the engine's reader delivers: each frame is
    // written or dropped, never used on a provider that is going.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        const ios::Data g = engine_frame(ip_packet(40, 2));
        while (!done) {
            processInBuffer(g.data(), static_cast<uint32_t>(g.size()));
        }
    });
    for (int i = 0; i < 200; ++i) {
        TunnelFlowAttach(nullptr);
        TunnelFlowAttach(probe_.self.load());
    }
    done = true;
    reader.join();
}

}  // namespace
}  // namespace pelk::ext::test
