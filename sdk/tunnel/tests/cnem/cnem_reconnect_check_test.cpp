// What the tunnel does when its gateway stops serving it although the
// network still carries: a reconnect whose new connection opens but whose
// session the gateway does not confirm (a restarted gateway that knows the
// session no more, a refused or an unanswered VIP request) is a failed
// attempt, so that three of them without a backup link end the tunnel with
// 0xb0002; and a UDP tunnel that stops carrying while TLS still does falls
// back to TLS in the adaptive mode and ends with the UDP tunnel's failure
// in the others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/cnem/cnem_tunnel.h"
#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

namespace cnem_test {
namespace {

const std::string kSessionText = std::to_string(kSession);

std::string session_cmd(const std::string &verb) {
    return R"({"cmd":")" + verb + R"(","session":)" + kSessionText + "}";
}

std::string fault_cmd(const std::string &fault) {
    return R"({"cmd":"fault","fault":)" + fault + "}";
}

// The gateway sends one frame of `type` with `payload` on the tunnel's link.
std::string send_cmd(uint16_t type, std::span<const uint8_t> payload) {
    std::string hex;
    char byte[3];
    for (uint8_t b : payload) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        hex += byte;
    }
    return R"({"cmd":"send","session":)" + kSessionText + R"(,"frames":[{"type":)" +
           std::to_string(type) + R"(,"payload":")" + hex + R"("}]})";
}

bool logged(const std::string &part, size_t n) {
    return eventually([&] { return Recorder::get().count_log(part) >= n; });
}

constexpr const char *kOpened = "[Cnem Reconnect OK]";
constexpr const char *kConfirmed = "[Cnem run][reconnect success create timer]";
constexpr const char *kAttempt = "[Cnem reconnect][current reconnect times = ";
constexpr const char *kTickArmed = "[Cnem detective timer create ok]";
constexpr const char *kNotConfirmed = "[Cnem reconnect][session not confirmed by the gateway]";
constexpr const char *kFallback = "[Cnem UDPDetect TimeOut][Adaptive switch to SSL Tunnel]";

class ReconnectCheckTest : public GwCnemTest {};

struct UnconfirmedCase {
    const char *name;
    // A fault of the gateway's VIP answer before the link drops; none: the
    // gateway restarts on the same port and knows no login.
    const char *fault;
};

TEST_F(ReconnectCheckTest, AReconnectTheGatewayDoesNotConfirmIsAFailedAttempt) {
    const std::vector<UnconfirmedCase> cases = {
        {"gateway restarted, the session unknown to it", nullptr},
        {"VIP request refused: no address can be given", R"({"on":"vip","action":"refuse"})"},
        {"VIP request unanswered", R"({"on":"vip","action":"silent"})"},
    };
    for (const UnconfirmedCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        pelk::gw::Config c = base_config();
        start_gateway(c);
        ASSERT_TRUE(bring_up_gw());
        ASSERT_TRUE(ping(1));
        const auto lost = std::chrono::steady_clock::now();
        if (k.fault == nullptr) {
            c.listeners[0].port = gw_->port(0);
            gw_->stop();
            gw_ = pref_test::start_gateway(c);
            ASSERT_TRUE(gw_);
        } else {
            ASSERT_NE(control(fault_cmd(k.fault)).find("\"ok\":true"), std::string::npos);
            ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
        }
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        const auto ended = std::chrono::steady_clock::now() - lost;
        RecordProperty(std::string("seconds to the end: ") + k.name,
                       std::to_string(std::chrono::duration<double>(ended).count()));
        EXPECT_EQ(Recorder::get().results(),
                  (std::vector<Result>{{CNEM_MSGTYPE_SESSION, CNEM_CODE_RECONNECT_FAILED}}));
        // Each attempt opened its connection and asked again; none was
        // confirmed, each counted, and the third found no backup link.
        EXPECT_EQ(Recorder::get().count_log(kOpened), 3u);
        EXPECT_EQ(Recorder::get().count_log(kNotConfirmed), 3u);
        EXPECT_EQ(Recorder::get().count_log(kAttempt), 3u);
        EXPECT_EQ(Recorder::get().count_log(kConfirmed), 0u);
        EXPECT_EQ(Recorder::get().count_log("[Link Backup Failed][Get Backup Link Failed]"), 1u);
        EXPECT_EQ(Recorder::get().count_log("[Cnem uninit ok]"), 1u);
        EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell was not told again";
    }
}

TEST_F(ReconnectCheckTest, AConfirmedReconnectAfterAnUnconfirmedOneKeepsTheTunnel) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw());
    // The first VIP request after the drop goes unanswered, the next one is
    // answered as before.
    ASSERT_NE(control(fault_cmd(R"({"on":"vip","action":"silent","count":1})")).find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    EXPECT_EQ(Recorder::get().count_log(kNotConfirmed), 1u);
    EXPECT_EQ(Recorder::get().count_log(kAttempt), 1u);
    EXPECT_EQ(Recorder::get().count_log(kOpened), 2u);
    EXPECT_TRUE(ping(2)) << "packets flow on the confirmed connection";
    EXPECT_TRUE(Recorder::get().results().empty());
    // The confirmation clears the count before it arms the keepalive again
    // (the second tick of the tunnel's life); the count is read after that.
    ASSERT_TRUE(logged(kTickArmed, 2)) << Recorder::get().log_text();
    EXPECT_EQ(ctx()->ulReconnectFailures, 0u) << "the confirmed reconnect ends the outage";
}

struct LateVipCase {
    const char *name;
    std::vector<uint8_t> payload;
};

// After a confirmed reconnect the tunnel (static address) still waits in the
// status of its VIP request: a reply that comes now answers nothing. It is
// dropped before it is read, so that whatever it holds neither changes the
// running tunnel's address, mask or DNS servers nor ends the tunnel.
TEST_F(ReconnectCheckTest, AVipReplyAfterTheCheckIsDroppedUnread) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw());
    ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    ASSERT_TRUE(ping(1));
    ASSERT_EQ(status(), CNEM_SM_GETVIP_REQ);
    const CnemCtx before = *ctx();
    pelk::tunnel::peer::NetCfgReply other;
    other.word0 = 0xC6126463;  // 198.18.100.99
    other.mask = 0xFFFF0000;
    other.dhcp_flag = CNEM_DHCP_FLAG_STATIC;
    other.dns[0] = 0xC6120099;
    pelk::tunnel::peer::NetCfgReply no_address = other;
    no_address.dhcp_flag = 0;
    const std::vector<LateVipCase> cases = {
        {"malformed: too short to be read", {0x01, 0x02, 0x03}},
        {"another address, mask and DNS server", pelk::tunnel::peer::netcfg_reply(other)},
        {"no address at all", pelk::tunnel::peer::netcfg_reply(no_address)},
    };
    // The set-up's reply and the reconnect's were read; no other is.
    const size_t read = Recorder::get().count_log("[Cnem parse new netcfginfo][Enter]");
    size_t dropped = 0;
    uint16_t seq = 2;
    for (const LateVipCase &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NE(control(send_cmd(CNEM_CMD_VIP, k.payload)).find("\"ok\":true"),
                  std::string::npos);
        ++dropped;
        ASSERT_TRUE(logged("[vip reply after the reconnect check dropped]", dropped))
            << Recorder::get().log_text();
        EXPECT_TRUE(ping(seq++)) << "the tunnel goes on";
        EXPECT_TRUE(Recorder::get().results().empty());
        EXPECT_EQ(Recorder::get().count_log("[Cnem parse new netcfginfo][Enter]"), read);
        EXPECT_EQ(Recorder::get().count_log("parse vip failed"), 0u);
        const CnemCtx &now = *ctx();
        EXPECT_EQ(now.ulVirtualIP, before.ulVirtualIP);
        EXPECT_EQ(now.ulMask, before.ulMask);
        EXPECT_EQ(now.ulDhcpFlag, before.ulDhcpFlag);
        EXPECT_EQ(now.ulDNSNum, before.ulDNSNum);
        EXPECT_EQ(now.aulDNSServerIP[0], before.aulDNSServerIP[0]);
        EXPECT_EQ(now.stNetCfg.ulVirtualIP, before.stNetCfg.ulVirtualIP);
        EXPECT_EQ(status(), CNEM_SM_GETVIP_REQ);
    }
    EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
}

// True while a thread of this process sleeps in the kernel waiting for
// `lock`: a futex wait (x86-64 system call 202) on the mutex's word, which
// is the first one of the mutex.
bool a_thread_waits_for(std::mutex &lock) {
    char wait[48];
    std::snprintf(wait, sizeof wait, "202 0x%jx ",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&lock)));
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        std::string line;
        if (std::getline(in, line) && line.rfind(wait, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A reconnect's VIP reply and the reconnect tick that finds the check still
// open decide under the configuration's lock which of them takes the check.
// Here the reply is read while the check is open and then waits for the
// lock, and the check is taken meanwhile, as the tick takes it: the reply,
// once it holds the lock, finds the check taken and is dropped. Had it
// judged the check before the lock, it would still be taken as the
// reconnect's answer (its other address ending the running tunnel).
TEST_F(ReconnectCheckTest, AVipReplyThatWaitedForTheLockWhileTheCheckWasTakenIsDropped) {
    start_gateway(base_config());
    ASSERT_TRUE(bring_up_gw());
    // The reconnect's own VIP reply waits a little, so that the ticks are
    // far away once the reconnect is confirmed: no tick takes the lock or
    // the check in this test.
    ASSERT_NE(control(R"({"cmd":"fault","fault":{"on":"vip","delay_ms":400,"count":1}})")
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(logged(kOpened, 1)) << Recorder::get().log_text();
    CNEM_Keepalive_SetSeconds(600, 600);
    ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
    ASSERT_TRUE(ping(1));
    ASSERT_EQ(status(), CNEM_SM_GETVIP_REQ);
    const CnemCtx before = *ctx();
    const size_t read = Recorder::get().count_log("[Cnem parse new netcfginfo][Enter]");
    const size_t dropped =
        Recorder::get().count_log("[vip reply after the reconnect check dropped]");

    pelk::tunnel::peer::NetCfgReply other;
    other.word0 = 0xC6126463;  // 198.18.100.99
    other.mask = 0xFFFF0000;
    other.dhcp_flag = CNEM_DHCP_FLAG_STATIC;
    CnemTunnel &t = cnem_tunnel();
    std::unique_lock lock(t.cfg_lock);
    // A reconnect's check is open, as after new sockets opened.
    g_uiReConnectResult.store(1);
    ASSERT_NE(control(send_cmd(CNEM_CMD_VIP, pelk::tunnel::peer::netcfg_reply(other)))
                  .find("\"ok\":true"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return a_thread_waits_for(t.cfg_lock); }))
        << "the reader waits for the lock";
    // The tick takes the open check, under the lock.
    uint32_t open = 1;
    ASSERT_TRUE(g_uiReConnectResult.compare_exchange_strong(open, 0));
    lock.unlock();

    ASSERT_TRUE(logged("[vip reply after the reconnect check dropped]", dropped + 1))
        << Recorder::get().log_text();
    EXPECT_TRUE(ping(2)) << "the tunnel goes on";
    EXPECT_TRUE(Recorder::get().results().empty());
    EXPECT_EQ(Recorder::get().count_log("[Cnem parse new netcfginfo][Enter]"), read + 1)
        << "read while the check was open, and not taken";
    EXPECT_EQ(Recorder::get().count_log(kConfirmed), 1u);
    const CnemCtx &now = *ctx();
    EXPECT_EQ(now.ulVirtualIP, before.ulVirtualIP);
    EXPECT_EQ(now.ulMask, before.ulMask);
    EXPECT_EQ(now.stNetCfg.ulVirtualIP, before.stNetCfg.ulVirtualIP);
    EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the shell is not told again";
}

struct UdpStopsCase {
    const char *name;
    uint32_t tunnel_mode;
    std::vector<Result> results;  // what the tunnel reports
};

TEST_F(ReconnectCheckTest, AUdpTunnelThatStopsCarryingIsNoticed) {
    const std::vector<UdpStopsCase> cases = {
        {"adaptive: falls back to TLS", CNEM_TUNNELMODE_ADAPTIVE, {}},
        {"UDP only: ends", CNEM_TUNNELMODE_QUICK, {{CNEM_MSGTYPE_START, CNEM_CODE_UDPS_FAILED}}},
    };
    for (const UdpStopsCase &k : cases) {
        SCOPED_TRACE(k.name);
        Recorder::get().clear();
        start_gateway(base_config());
        ASSERT_TRUE(bring_up_gw(k.tunnel_mode));
        ASSERT_TRUE(ping(1));
        // A quiet UDP tunnel is probed at the ticks and the answers are the
        // gateway's: nothing but the echo replies reaches the shell.
        const size_t probes = records("tunnel_udp_detect", "answered");
        ASSERT_TRUE(eventually([&] {
            return records("tunnel_udp_detect", "answered") >= probes + 2;
        })) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().packets().size(), 1u);
        EXPECT_TRUE(Recorder::get().results().empty());
        // From now on the gateway's UDP socket takes nothing in.
        ASSERT_NE(control(fault_cmd(R"({"on":"udp"})")).find("\"ok\":true"), std::string::npos);
        if (k.results.empty()) {
            ASSERT_TRUE(logged(kFallback, 1)) << Recorder::get().log_text();
            EXPECT_TRUE(eventually([&] { return records("tunnel_switch_to_tls") == 1; }));
            EXPECT_TRUE(ping(2)) << "packets flow over TLS";
            EXPECT_EQ(ctx()->ulTransMode, 0u);
            EXPECT_TRUE(Recorder::get().results().empty());
            EXPECT_EQ(Recorder::get().settings().size(), 1u) << "the settings stay";
            // The notice may have gone out on a connection that was already
            // dying: the reconnect's new connection says it again, so that a
            // gateway that missed it stops sending by UDP.
            ASSERT_NE(control(session_cmd("drop_link")).find("\"ok\":true"), std::string::npos);
            ASSERT_TRUE(logged(kConfirmed, 1)) << Recorder::get().log_text();
            EXPECT_TRUE(eventually([&] { return records("tunnel_switch_to_tls") == 2; }))
                << gateway_log();
            EXPECT_TRUE(ping(3)) << "packets flow over the new TLS connection";
            EXPECT_EQ(ctx()->ulTransMode, 0u);
            EXPECT_TRUE(Recorder::get().results().empty());
            send_bizctl(CNEM_BIZCTL_STOP);
            ASSERT_TRUE(eventually([] { return Recorder::get().bizctls().size() == 1; }));
            continue;
        }
        ASSERT_TRUE(wait_results(1)) << Recorder::get().log_text();
        EXPECT_EQ(Recorder::get().results(), k.results);
        EXPECT_EQ(Recorder::get().count_log("[Cnem UDPDetect TimeOut][reason:UDPS Tunnel connect "
                                            "failed]"),
                  1u);
        EXPECT_EQ(Recorder::get().count_log(kFallback), 0u);
        EXPECT_EQ(records("tunnel_switch_to_tls"), 0u);
    }
}

}  // namespace
}  // namespace cnem_test
