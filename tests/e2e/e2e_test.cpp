// The whole system's main job, end to end: pelk-gateway with its TUN in one
// namespace, a host behind it in another, pelkvpnd and the extension in the
// client's; a profile started with its start options as the app starts it.
// The tunnel comes up in transfer mode 0 (TLS) and 3 (UDP tunnel, profile
// transfer mode "1"), ping and iperf3 cross it, its address, routes and DNS
// are there while it is up and gone after the stop; a lost link recovers, a
// kick-out by the gateway reaches the app and ends the tunnel, and start/stop
// cycles leave the service's descriptors, threads and memory flat.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "extension/shared/keychain_manager.h"
#include "tests/e2e/e2e_tunnel_fixture.h"

namespace pelk::e2e {
namespace {

using ios::NEVPNStatus;

// MsgCode of the gateway's kick-out.
constexpr long kForcedOffline = 0xb0000;
// How long the client's link stays down.
constexpr std::chrono::seconds kLinkDown{20};
// Start/stop cycles; PELK_E2E_CYCLES sets more for the long run.
constexpr int kDefaultCycles = 5;
// Resident memory the service may grow by over the cycles (allocator slack,
// not a leak of a session's worth).
// Unused under AddressSanitizer, whose quarantine grows it anyway.
[[maybe_unused]] constexpr long kRssSlackKb = 2048;

class EndToEnd : public TunnelFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TunnelFixture::SetUp());
        if (IsSkipped()) {
            return;
        }
        // The client's namespace before any tunnel, for ExpectNothingLeft.
        before_ = world_->ClientSnapshot();
    }

    std::vector<LogFile> FailureLogs() const override {
        return {{"pelkvpnd", "pelkvpnd.out"}, {"gateway", "gateway.log"}};
    }

    bool Ping(int count = 3) {
        const ToolResult r =
            world_->Exec(world_->client_ns(),
                         {"/usr/bin/ping", "-c", std::to_string(count), "-W", "5", kHostBehind});
        return r.status == 0;
    }

    // The throughput iperf3 measured, in bit/s (0 when it failed).
    double Throughput(const std::vector<std::string> &extra) {
        const ToolResult r = world_->Iperf(extra);
        EXPECT_EQ(r.status, 0) << r.output;
        const nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
        if (j.is_discarded() || !j.contains("end")) {
            return 0;
        }
        return j["end"]["sum_received"].value("bits_per_second", 0.0);
    }

    // 8 MiB of known bytes sent from the client to a socket on the host
    // behind the gateway, which compares what arrives: "8388608 same" when
    // every byte came, in order. The receiver runs in the host's namespace
    // and starts the sender in the client's once it listens.
    std::string Upload() {
        static constexpr const char *kReceiver = R"(
import random, socket, subprocess, sys
size = 8 << 20
data = random.Random(7).randbytes(size)
srv = socket.socket()
srv.settimeout(120)
srv.bind((sys.argv[3], 0))
srv.listen(1)
sender = subprocess.Popen([sys.argv[1], "netns", "exec", sys.argv[2], sys.executable, "-c",
    "import random, socket, sys\n"
    "s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)\n"
    "s.sendall(random.Random(7).randbytes(8 << 20))\n"
    "s.close()\n", sys.argv[3], str(srv.getsockname()[1])])
conn, _ = srv.accept()
conn.settimeout(120)
got = bytearray()
while True:
    chunk = conn.recv(1 << 20)
    if not chunk:
        break
    got += chunk
sender.wait(timeout=120)
print(len(got), "same" if got == data else "different")
)";
        const ToolResult r = world_->Exec(
            world_->host_ns(), {"/usr/bin/python3", "-c", kReceiver, pelk_test::IpProgram(),
                                world_->client_ns(), kHostBehind});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    // 8 MiB of known bytes sent from a socket on the host behind the gateway
    // to the client, which compares what arrives: "8388608 same" when every
    // byte came, in order. The sender runs in the host's namespace and
    // starts the receiver in the client's once it listens.
    std::string Download() {
        static constexpr const char *kSender = R"(
import random, socket, subprocess, sys
srv = socket.socket()
srv.settimeout(120)
srv.bind((sys.argv[3], 0))
srv.listen(1)
receiver = subprocess.Popen([sys.argv[1], "netns", "exec", sys.argv[2], sys.executable, "-c",
    "import random, socket, sys\n"
    "s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=120)\n"
    "got = bytearray()\n"
    "while True:\n"
    "    chunk = s.recv(1 << 20)\n"
    "    if not chunk:\n"
    "        break\n"
    "    got += chunk\n"
    "print(len(got), 'same' if got == random.Random(7).randbytes(8 << 20) else 'different')\n",
    sys.argv[3], str(srv.getsockname()[1])])
conn, _ = srv.accept()
conn.settimeout(120)
conn.sendall(random.Random(7).randbytes(8 << 20))
conn.close()
sys.exit(receiver.wait(timeout=120))
)";
        const ToolResult r = world_->Exec(
            world_->host_ns(), {"/usr/bin/python3", "-c", kSender, pelk_test::IpProgram(),
                                world_->client_ns(), kHostBehind});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    // Packets the kernel took from the extension through the client's TUN
    // device: one per write, a joined run counting once.
    uint64_t TunPacketsIn() {
        const std::string out =
            world_->Ip(world_->client_ns(), {"-s", "-j", "link", "show", "dev", "pelktun0"});
        const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_discarded() || !j.is_array() || j.empty()) {
            ADD_FAILURE() << out;
            return 0;
        }
        return j[0]["stats64"]["rx"].value("packets", uint64_t{0});
    }

    // The gateway's one session, as its control socket reports it.
    nlohmann::json Session() {
        const std::optional<std::string> answer = world_->Control(R"({"cmd":"sessions"})");
        const nlohmann::json j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
        if (j.is_discarded() || !j.contains("sessions") || j["sessions"].size() != 1) {
            ADD_FAILURE() << "sessions: " << answer.value_or("(no answer)");
            return {};
        }
        return j["sessions"][0];
    }

    // `mtu`: 1500, or 1444 in UDP mode, where the datagram around a packet
    // must still fit the 1,500-byte link.
    void ExpectSettingsApplied(int mtu) {
        const std::string addr =
            world_->Ip(world_->client_ns(), {"-4", "addr", "show", "dev", "pelktun0"});
        EXPECT_TRUE(std::regex_search(addr, std::regex(R"(inet 198\.18\.100\.\d+/24 )"))) << addr;
        const std::string link =
            world_->Ip(world_->client_ns(), {"link", "show", "dev", "pelktun0"});
        EXPECT_TRUE(Contains(link, "mtu " + std::to_string(mtu) + " ")) << link;
        const std::string routes =
            world_->Ip(world_->client_ns(), {"-4", "route", "show", "table", "20555"});
        EXPECT_TRUE(Contains(routes, "198.18.2.0/24 dev pelktun0")) << routes;
        const std::string resolv = world_->ReadFile(world_->resolv_conf());
        EXPECT_TRUE(Contains(resolv, "nameserver 198.18.100.53\n")) << resolv;
        EXPECT_FALSE(Contains(resolv, "198.18.9.9")) << resolv;
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(world_->ClientSnapshot(), before_);
        // Only the service is left in the client's namespace: the extension
        // ended with its session.
        EXPECT_EQ(world_->Pids(world_->client_ns()), std::vector<pid_t>{world_->vpnd_pid()});
    }

    std::string before_;
};

TEST_F(EndToEnd, PingAndIperfCrossTheTunnelInTlsAndUdpMode) {
    struct Mode {
        const char *name;
        const char *transfer_mode;
        bool udp;
    };
    for (const Mode &mode : {Mode{"TLS (transfer mode 0)", "0", false},
                             Mode{"UDP tunnel (transfer mode 3)", "1", true}}) {
        SCOPED_TRACE(mode.name);
        ASSERT_NO_FATAL_FAILURE(Connect(mode.transfer_mode));
        const std::optional<std::string> record = ResultRecordJson();
        ASSERT_TRUE(record);
        EXPECT_EQ(nlohmann::json::parse(*record),
                  (nlohmann::json{{"source", "appex"},
                                  {"type", "cnem"},
                                  {"result", std::to_string(kTunnelUp)},
                                  {"content", "1"}}));
        ExpectSettingsApplied(mode.udp ? 1444 : 1500);

        EXPECT_TRUE(Ping());
        // A fixed amount each way, not a fixed time: 4 MiB is over 2,900
        // full packets however slowly a loaded machine carries them.
        EXPECT_GT(Throughput({"-n", "4M"}), 0.0);
        EXPECT_GT(Throughput({"-n", "4M", "-R"}), 0.0);
        // The gateway joins a stream's segments before its kernel takes
        // them: the bytes arrive as they were sent.
        EXPECT_EQ(Upload(), "8388608 same\n");
        const nlohmann::json session = Session();
        EXPECT_EQ(session.value("udp", !mode.udp), mode.udp) << session.dump();
        EXPECT_GT(session.value("packets_from_client", 0), 1000) << session.dump();
        EXPECT_GT(session.value("packets_to_client", 0), 1000) << session.dump();

        ASSERT_NO_FATAL_FAILURE(Disconnect());
        ExpectNothingLeft();
    }
}

// A download in every mode, on a standard and a national-algorithm channel:
// the bytes arrive as they were sent, and the client's TUN device took the
// stream's segments in fewer writes than there were segments, since the
// extension joins the segments of each burst from the gateway.
TEST_F(EndToEnd, ADownloadArrivesIntactThroughJoinedWritesInEveryMode) {
    struct Mode {
        const char *name;
        const char *transfer_mode;
        bool gm;
    };
    // 8 MiB in segments of at most 1,460 bytes of payload.
    constexpr uint64_t kSegments = (8u << 20) / 1460;
    for (const Mode &mode : {Mode{"Reliable (TLS)", "0", false}, Mode{"Quick (UDP)", "1", false},
                             Mode{"Adaptive", "2", false}, Mode{"Reliable, GM-TLS", "0", true}}) {
        SCOPED_TRACE(mode.name);
        ASSERT_NO_FATAL_FAILURE(Connect(mode.transfer_mode, mode.gm));
        const uint64_t before = TunPacketsIn();
        EXPECT_EQ(Download(), "8388608 same\n");
        const uint64_t writes = TunPacketsIn() - before;
        EXPECT_GT(writes, 0u);
        // One write per segment would be at least kSegments. How many
        // fewer it takes depends on how the segments fall into bursts: a
        // reader that keeps up with a slow sender (a loaded machine) gets
        // bursts of one or two. The bench measures the effect; this shows
        // that joined runs reach the device whole.
        EXPECT_LT(writes, kSegments)
            << writes << " writes for at least " << kSegments << " segments";
        ASSERT_NO_FATAL_FAILURE(Disconnect());
    }
}

// A gateway that reads each TLS record as exactly one frame, as the engine's
// own reader does: a ping flood and a TCP stream through the tunnel in TLS
// and GM-TLS mode leave no record holding more or less than one frame.
class EndToEndOneFramePerRecord : public EndToEnd {
protected:
    std::string ExtraTunnel() const override { return R"("one_frame_per_record": true)"; }
};

TEST_F(EndToEndOneFramePerRecord, EveryRecordIsOneFrameUnderAPingFlood) {
    constexpr int kFlood = 3000;
    for (const bool gm : {false, true}) {
        SCOPED_TRACE(gm ? "GM-TLS" : "TLS");
        ASSERT_NO_FATAL_FAILURE(Connect("0", gm));
        // Flood pings of mixed sizes, bounded by count and time: a loaded
        // machine sends fewer in the time, each of them answered.
        int answered = 0;
        for (const char *size : {"56", "1400"}) {
            const ToolResult flood = world_->Exec(
                world_->client_ns(), {"/usr/bin/ping", "-f", "-c", std::to_string(kFlood), "-w",
                                      "40", "-s", size, kHostBehind});
            std::smatch m;
            ASSERT_TRUE(std::regex_search(
                flood.output, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
                << flood.output;
            const int sent = std::stoi(m[1].str());
            const int received = std::stoi(m[2].str());
            EXPECT_GT(sent, kFlood / 4) << flood.output;
            EXPECT_GT(received, sent * 9 / 10) << flood.output;
            answered += received;
        }
        // A stream's bursts: several records in one send.
        EXPECT_GT(Throughput({"-t", "2"}), 0.0);
        // Each answered ping went to the gateway as a record of its own, and
        // the stream added more.
        const nlohmann::json session = Session();
        EXPECT_EQ(session.value("bad_records", -1), 0) << session.dump();
        EXPECT_GT(session.value("records_from_client", 0), answered) << session.dump();
        EXPECT_GT(session.value("packets_from_client", 0), answered) << session.dump();
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        ExpectNothingLeft();
    }
}

TEST_F(EndToEnd, ALinkDownForTwentySecondsRecoversWithoutAResult) {
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    world_->Ip(world_->client_ns(), {"link", "set", "up0", "down"});
    // The fault lasts this long on purpose: it is the outage being survived.
    std::this_thread::sleep_for(kLinkDown);
    world_->Ip(world_->client_ns(), {"link", "set", "up0", "up"});
    // The network comes back as it was (the kernel dropped the link's
    // default route with the link).
    world_->Ip(world_->client_ns(), {"route", "replace", "default", "via", "198.18.1.1"});
    EXPECT_TRUE(Eventually([&] { return Ping(1); }));
    EXPECT_EQ(manager_->connection().status(), NEVPNStatus::kConnected);
    // No result reached the app: the record is still that of the tunnel-up.
    EXPECT_EQ(ResultCode(), kTunnelUp);
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    ExpectNothingLeft();
}

TEST_F(EndToEnd, AGatewayKickOutReachesTheAppAndEndsTheTunnel) {
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    const std::optional<std::string> kicked = world_->Control(R"({"cmd":"kick"})");
    ASSERT_TRUE(kicked);
    EXPECT_TRUE(Contains(*kicked, "\"ok\":true")) << *kicked;
    EXPECT_TRUE(Eventually([&] { return ResultCode() == kForcedOffline; }))
        << ResultRecordJson().value_or("(none)");
    // The extension cancels the tunnel; the service stops it and takes its
    // settings back.
    ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    ExpectNothingLeft();
}

TEST_F(EndToEnd, StartStopCyclesKeepTheServiceFlat) {
    int cycles = kDefaultCycles;
    if (const char *n = ::getenv("PELK_E2E_CYCLES")) {
        cycles = std::max(2, std::atoi(n));
    }
    ProcessCounts first;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        ASSERT_NO_FATAL_FAILURE(Connect(i % 2 == 0 ? "0" : "1"));
        ASSERT_TRUE(Ping(1));
        ASSERT_NO_FATAL_FAILURE(Disconnect());
        if (i == 0) {
            first = CountsOf(world_->vpnd_pid());
        }
    }
    const ProcessCounts last = CountsOf(world_->vpnd_pid());
    RecordProperty("cycles", cycles);
    RecordProperty("fds", std::to_string(first.fds) + " -> " + std::to_string(last.fds));
    RecordProperty("threads",
                   std::to_string(first.threads) + " -> " + std::to_string(last.threads));
    RecordProperty("rss_kb", std::to_string(first.rss_kb) + " -> " + std::to_string(last.rss_kb));
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_EQ(last.threads, first.threads);
#if defined(PELK_ASAN)
    // AddressSanitizer keeps freed memory in quarantine, so resident memory
    // grows with every cycle whatever the service does; here LeakSanitizer
    // at the service's exit is the check for what a cycle leaves behind.
    ExpectNothingLeft();
    EXPECT_EQ(world_->StopService(), 0) << world_->ReadFile(world_->folder() + "/pelkvpnd.out");
#else
    EXPECT_LE(last.rss_kb, first.rss_kb + kRssSlackKb);
    ExpectNothingLeft();
#endif
}

// The processes of the client's namespace other than the service: the
// extension while it runs.
std::vector<pid_t> Extensions(const World &world) {
    std::vector<pid_t> pids = world.Pids(world.client_ns());
    pids.erase(std::remove(pids.begin(), pids.end(), world.vpnd_pid()), pids.end());
    return pids;
}

// pelkvpnd is killed while the tunnel runs: nothing of its own runs, but the
// extension still has the network, and it logs out of the gateway before it
// ends rather than leave its session there.
TEST_F(EndToEnd, AKilledServiceLeavesNoSessionAtTheGateway) {
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    ASSERT_EQ(Extensions(*world_).size(), 1u);
    ASSERT_EQ(::kill(world_->vpnd_pid(), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return world_->Pids(world_->client_ns()).empty(); }))
        << "the extension still runs";
    // The gateway's request log, read once its writer has stopped.
    std::string why;
    ASSERT_TRUE(world_->RestartGateway(&why)) << why;
    std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
    int logouts = 0;
    for (std::string line; std::getline(log, line);) {
        if (Contains(line, "kind=logout")) {
            ++logouts;
            EXPECT_TRUE(Contains(line, "session=\"ended\"")) << line;
        }
    }
    EXPECT_EQ(logouts, 1);
}

// The same with a gateway that takes the logout and never answers it: the
// extension still ends within its bound rather than wait on the gateway.
// The milliseconds it took are printed.
class EndToEndSilentLogout : public EndToEnd {
protected:
    std::string ExtraListener() const override {
        return R"("faults": [{"on": "logout", "action": "silent"}])";
    }
};

TEST_F(EndToEndSilentLogout, AKilledServiceWithAGatewayThatNeverAnswersStillLetsTheExtensionEnd) {
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(world_->vpnd_pid(), SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return world_->Pids(world_->client_ns()).empty(); }))
        << "the extension still runs";
    RecordProperty("extension_end_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - killed)
                                      .count()));
}

// The ways a tunnel is stopped while its login's answer is on its way.
enum class StopWay { kAppStops, kServiceEnds, kServiceKilled };

std::string StopWayName(const ::testing::TestParamInfo<StopWay> &info) {
    switch (info.param) {
        case StopWay::kAppStops:
            return "TheAppStops";
        case StopWay::kServiceEnds:
            return "TheServiceEnds";
        case StopWay::kServiceKilled:
            return "TheServiceIsKilled";
    }
    return "Unknown";
}

// A gateway that holds back its login answer: the session exists on the
// gateway from the moment the login is logged, its answer comes later.
class EndToEndLoginAnswerHeldBack : public EndToEnd, public ::testing::WithParamInterface<StopWay> {
protected:
    // Long enough for the stop to reach the extension first on a loaded
    // machine, well within the stop's bounds.
    static constexpr int kAnswerDelayMs = 3000;

    std::string ExtraListener() const override {
        return R"("faults": [{"on": "login", "delay_ms": )" + std::to_string(kAnswerDelayMs) + "}]";
    }

    bool LoginLogged() const {
        return Contains(world_->ReadFile(world_->folder() + "/gateway.log"), "kind=login ");
    }
};

// The tunnel is stopped while the gateway holds back the login's answer: once
// the answer comes, the extension logs that session out, so the gateway keeps
// no session of it. The milliseconds from the stop to the extension's end are
// printed.
TEST_P(EndToEndLoginAnswerHeldBack, TheLoginIsLoggedOutOnceItsAnswerComes) {
    std::string why;
    const std::optional<ios::Dictionary> options = StartOptions(MakeProfile("0"), &why);
    ASSERT_TRUE(options) << why;
    ASSERT_TRUE(Start(manager_, *options, &why)) << why;
    ASSERT_TRUE(Eventually([&] { return LoginLogged(); })) << "no login reached the gateway";
    const auto stopped = std::chrono::steady_clock::now();
    switch (GetParam()) {
        case StopWay::kAppStops:
            ASSERT_NO_FATAL_FAILURE(Disconnect());
            break;
        case StopWay::kServiceEnds:
            EXPECT_EQ(world_->StopService(), 0);
            break;
        case StopWay::kServiceKilled:
            ASSERT_EQ(::kill(world_->vpnd_pid(), SIGKILL), 0);
            break;
    }
    EXPECT_TRUE(Eventually([&] { return Extensions(*world_).empty(); }))
        << "the extension still runs";
    RecordProperty("extension_end_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - stopped)
                                      .count()));
    // The gateway's request log, read once its writer has stopped.
    ASSERT_TRUE(world_->RestartGateway(&why)) << why;
    std::istringstream log(world_->ReadFile(world_->folder() + "/gateway.log"));
    std::vector<std::string> logins;
    std::vector<std::string> logouts;
    for (std::string line; std::getline(log, line);) {
        if (Contains(line, "kind=login ")) {
            logins.push_back(line);
        } else if (Contains(line, "kind=logout ")) {
            logouts.push_back(line);
        }
    }
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(Contains(logins[0], "account=\"ok\"")) << logins[0];
    EXPECT_TRUE(Contains(logins[0], "after " + std::to_string(kAnswerDelayMs) + " ms"))
        << logins[0];
    ASSERT_EQ(logouts.size(), 1u) << "the login's session stayed at the gateway";
    EXPECT_TRUE(Contains(logouts[0], "session=\"ended\"")) << logouts[0];
}

INSTANTIATE_TEST_SUITE_P(Stops, EndToEndLoginAnswerHeldBack,
                         ::testing::Values(StopWay::kAppStops, StopWay::kServiceEnds,
                                           StopWay::kServiceKilled),
                         StopWayName);

// The extension's lines go to its own rotated file only: the service's
// output keeps what escapes the file, among them a crash report.
TEST_F(EndToEnd, TheExtensionsLinesStayInItsFileAndItsCrashReachesTheServicesOutput) {
    // The level the app keeps for the extension (none keeps every line out).
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value("3")), 0);
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    const std::vector<pid_t> extension = Extensions(*world_);
    ASSERT_EQ(extension.size(), 1u);
    ASSERT_EQ(::kill(extension[0], SIGSEGV), 0);
    ASSERT_TRUE(WaitStatus(manager_, NEVPNStatus::kDisconnected, kEventBound));
    // Both read once their writers have ended.
    EXPECT_EQ(world_->StopService(), 0);
    const std::string file = ExtensionLog();
    const std::string out = world_->ReadFile(world_->folder() + "/pelkvpnd.out");
    for (const char *line : {"csdkCNEMInfoCallBack callback", "cSDKWriteLogCallBack uiMod"}) {
        EXPECT_TRUE(Contains(file, line)) << line;
        EXPECT_FALSE(Contains(out, line)) << line << "\n" << out;
    }
    // Only the start's first line, written before the log file is open,
    // escapes it.
    EXPECT_EQ(CountOf(out, "PelkClient_API_Service_WriteLog"), 1u) << out;
    EXPECT_EQ(CountOf(out, "startTunnelWithOptions username : "), 1u) << out;
    EXPECT_TRUE(Contains(out, "Crash:\n--------Unhandled exception---------\n")) << out;
}

// A session that ends as it should flushes what the extension buffered on
// its standard output: the engine marks every one of its log calls there,
// and none of the marks reaches the service's output. Its end is told
// without the extension's last line, which says nothing about it.
TEST_F(EndToEnd, AStoppedSessionLeavesNoEngineMarksInTheServicesOutput) {
    ASSERT_EQ(ext::KeyChainManager::getInstance().save(ext::kLogLevelKey, ios::Value("3")), 0);
    ASSERT_NO_FATAL_FAILURE(Connect("0"));
    ASSERT_TRUE(Ping(1));
    ASSERT_NO_FATAL_FAILURE(Disconnect());
    EXPECT_TRUE(Eventually([&] { return Extensions(*world_).empty(); }))
        << "the extension still runs";
    EXPECT_EQ(world_->StopService(), 0);
    const std::string out = world_->ReadFile(world_->folder() + "/pelkvpnd.out");
    EXPECT_TRUE(Contains(ExtensionLog(), "csdkCNEMInfoCallBack callback"));
    EXPECT_EQ(CountOf(out, "ios DDM_log_file start"), 0u) << out;
    EXPECT_TRUE(Contains(out, "session \"e2e\": extension ended (0)\n")) << out;
}

}  // namespace
}  // namespace pelk::e2e
