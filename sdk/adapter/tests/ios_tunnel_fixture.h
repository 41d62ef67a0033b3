// The fixture of the tunnel tests through the adapter: the engine's real
// modules against the test gateway's tunnel side, the extension's callbacks
// captured, first connect and login, and the notifications in order.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ios_layer/foundation/notification_center.h"
#include "platform/clock/vos_cputick.h"
#include "sdk/adapter/ios_adapter.h"
#include "sdk/adapter/oc_result.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/tests/netc/tls_test_kit.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "tools/gateway/lib/gm_pki.h"
#include "platform/tests/support/eventually.h"

namespace {

using pelk::ios::Notification;
using pelk::ios::NotificationCenter;

// The engine's threads run past main: no exit-time clean-up of the crypto
// library under them.
const bool g_no_crypto_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr uint32_t kUserId = 7;
constexpr uint32_t kGatewayInner = 0xC6126401;  // 198.18.100.1, the gateway's inner address
constexpr uint32_t kFirstAddress = 0xC612640A;  // 198.18.100.10, first of the pool
constexpr uint32_t kLoopback = 0x7F000001;

struct Posted {
    std::string func;
    std::string result;
    bool has_content = false;
};

struct Captured {
    std::mutex mu;
    std::vector<Posted> posted;
    std::vector<cnemInfo> settings;
    std::vector<std::vector<CnemRoute>> routes;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::thread::id> packet_threads;
    // Each end of a burst: how many packets had come by then, and on which
    // thread it was told.
    std::vector<std::pair<size_t, std::thread::id>> burst_ends;
};

[[maybe_unused]] Captured &captured() {
    // Never destroyed: engine threads may still report while the process exits.
    static auto *c = new Captured;
    return *c;
}

// The engine's log lines, printed when a test fails: the engine writes no log
// file of its own here, and a failure that needs load to show is read from them.
struct EngineLog {
    std::mutex mu;
    std::string text;
};

[[maybe_unused]] EngineLog &engine_log() {
    // Never destroyed, as above.
    static auto *log = new EngineLog;
    return *log;
}

[[maybe_unused]] int32_t KeepEngineLine(uint32_t area, uint32_t level, const char *text) {
    const std::lock_guard lock(engine_log().mu);
    engine_log().text += std::to_string(area) + "/" + std::to_string(level) + " " + text + "\n";
    return 0;
}

[[maybe_unused]] int32_t OnSettings(cnemInfo *info) {
    const std::lock_guard lock(captured().mu);
    cnemInfo copy = *info;
    copy.pstRoute = nullptr;
    captured().settings.push_back(copy);
    captured().routes.emplace_back(info->pstRoute, info->pstRoute + info->ulRouteNum);
    return 0;
}

[[maybe_unused]] void OnPacket(const uint8_t *frame, uint32_t length) {
    const std::lock_guard lock(captured().mu);
    // The packet starts 14 bytes into the frame.
    captured().packets.emplace_back(frame + 14, frame + length);
    captured().packet_threads.push_back(std::this_thread::get_id());
}

[[maybe_unused]] void OnBurstEnd() {
    const std::lock_guard lock(captured().mu);
    captured().burst_ends.emplace_back(captured().packets.size(), std::this_thread::get_id());
}

// Every packet delivered so far is followed by the end of its burst, told
// on the thread that delivered it: the shell never waits for the end of a
// burst that has already ended.
[[maybe_unused]] void ExpectEveryBurstEnded() {
    EXPECT_TRUE(pelk_test::Eventually(
        [] {
            const std::lock_guard lock(captured().mu);
            return !captured().burst_ends.empty() &&
                   captured().burst_ends.back().first == captured().packets.size();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5)));
    const std::lock_guard lock(captured().mu);
    const Captured &c = captured();
    size_t end = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        while (end < c.burst_ends.size() &&
               (c.burst_ends[end].first <= i || c.burst_ends[end].second != c.packet_threads[i])) {
            ++end;
        }
        ASSERT_LT(end, c.burst_ends.size()) << "no end after packet " << i;
    }
}

[[maybe_unused]] bool Eventually(const std::function<bool()> &pred, int seconds = 20) {
    return pelk_test::Eventually(pred, std::chrono::seconds(seconds), std::chrono::milliseconds(5));
}

// RFC 1071 checksum of `bytes`.
[[maybe_unused]] uint16_t Checksum(const std::vector<uint8_t> &bytes, size_t from, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += (uint32_t{bytes[from + i]} << 8) | bytes[from + i + 1];
    }
    if (len % 2 != 0) {
        sum += uint32_t{bytes[from + len - 1]} << 8;
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

[[maybe_unused]] void Put16(std::vector<uint8_t> &p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

[[maybe_unused]] void Put32(std::vector<uint8_t> &p, size_t at, uint32_t v) {
    Put16(p, at, static_cast<uint16_t>(v >> 16));
    Put16(p, at + 2, static_cast<uint16_t>(v));
}

// An ICMP echo request (RFC 792) of `total` bytes from `src` to `dst`.
[[maybe_unused]] std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst, uint16_t seq,
                                                  uint16_t total = 84) {
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    Put16(p, 2, total);
    Put16(p, 4, seq);
    p[8] = 64;
    p[9] = 1;
    Put32(p, 12, src);
    Put32(p, 16, dst);
    Put16(p, 10, Checksum(p, 0, 20));
    p[20] = 8;
    Put16(p, 24, 0x1234);
    Put16(p, 26, seq);
    for (size_t i = 28; i < total; ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    Put16(p, 22, Checksum(p, 20, total - 20));
    return p;
}

[[maybe_unused]] std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_no_crypto_atexit);
        ASSERT_EQ(setenv("PELK_HOME", home_.path().c_str(), 1), 0);
        home_.write(NETC_GATEWAY_CA_FILE, pref_test::test_pem().ca_cert);
        {
            const std::lock_guard lock(engine_log().mu);
            engine_log().text.clear();
        }
        ddm_log_SetCallBack(&KeepEngineLine);
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
        ios_engine_wire();
        SETNEMINFO_SetCallBack(&OnSettings);
        ios_sendbuftovnic_SetCallBack(&OnPacket);
        ios_vnicburstend_SetCallBack(&OnBurstEnd);
        // Frequent looks keep the cases quick; the first connect still waits
        // a minute for the site, as a loaded machine may need (twelve runs at
        // once beside other work took more than 5 s to open its TLS
        // connection).
        PrefTimings t;
        t.poll_ms = 100;
        t.polls = 600;
        PREF_Set_Timings(t);
        // On such a machine one handshake or one reply can also take longer
        // than the 10 to 15 s that both ends allow it in service: the cases
        // wait a minute on either side, and fail on what they test.
        saved_timeouts_ = NETC_Get_Timeouts();
        NetcTimeouts patient = saved_timeouts_;
        patient.recv_ms = kPatientMs;
        patient.handshake_ms = kPatientMs;
        patient.ssl_read_ms = kPatientMs;
        patient.writable_ms = kPatientMs;
        NETC_Set_Timeouts(patient);
        config_.handshake_timeout_ms = kPatientMs;
        config_.io_timeout_ms = kPatientMs;
        token_ = NotificationCenter::default_center().add_observer(
            OC_NOTIFICATION_NAME, [](const Notification &note) {
                const std::string *func = pelk::ios::string_for_key(note.user_info, "func");
                const std::string *result = pelk::ios::string_for_key(note.user_info, "result");
                const std::lock_guard lock(captured().mu);
                captured().posted.push_back(
                    {func != nullptr ? *func : "?", result != nullptr ? *result : "?",
                     pelk::ios::value_for_key(note.user_info, "content") != nullptr});
            });
        config_.listeners = {pref_test::listener("127.0.0.1")};
        pelk::gw::AccountConfig account;
        account.user = "alice";
        account.password = "p&ss";
        account.user_id = kUserId;
        config_.accounts = {account};
        config_.tunnel.dns = {0xC6120035, 0xC6120036};
    }
    void TearDown() override {
        NETC_Set_Timeouts(saved_timeouts_);
        NotificationCenter::default_center().remove_observer(token_);
        ddm_log_SetCallBack(nullptr);
        if (HasFailure()) {
            const std::lock_guard lock(engine_log().mu);
            std::fprintf(stderr, "=== the engine's log:\n%s", engine_log().text.c_str());
        }
    }

    // First connect and login; the tunnel's gateway is the login's. With
    // `gm` every connection is GM-TLS.
    void Connect(const pelk::gw::GmPemBundle *gm = nullptr) {
        if (gm != nullptr) {
            gw_ = std::make_unique<pelk::gw::Gateway>(config_, pref_test::test_pem(), *gm);
            std::string error;
            ASSERT_TRUE(gw_->start(error)) << error;
        } else {
            gw_ = pref_test::start_gateway(config_);
        }
        ASSERT_TRUE(gw_);
        SslFirstConnInfo first{};
        first.isSecurity = gm != nullptr ? 1 : 0;
        first.siteList.listFlag = 1;
        std::snprintf(first.siteList.sites[0].address, SSL_SITE_ADDRESS_SIZE, "127.0.0.1");
        first.siteList.sites[0].port = gw_->port(0);
        first.siteList.siteCount = 1;
        ASSERT_EQ(ios_SSL_FirstConn(&first), 0u);
        ASSERT_EQ(Next(), "firstConnect_result=" + std::to_string(MSG_FIRSTCONN_SUCCESS));
        SslLogInInfo login{};
        login.authType = 1;
        login.loginType = 1;
        std::snprintf(login.gatewayAddress, SSL_GATEWAY_ADDRESS_SIZE, "127.0.0.1:%u",
                      unsigned{gw_->port(0)});
        std::snprintf(login.userName, SSL_USER_NAME_SIZE, "alice");
        std::snprintf(login.password, SSL_PASSWORD_SIZE, "p&ss");
        ASSERT_EQ(ios_SSL_LogIn(&login), 0u);
        ASSERT_EQ(Next(), "ssl_login_result=" + std::to_string(MSG_LOGIN_SUCCESS));
    }
    // The entry's result: 0 once the tunnel start is under way, 1 when the
    // module refused it (then the entry reports the failure itself).
    void StartTunnel(uint32_t mode = 0, uint32_t result = 0) {
        SslStartNemInfo start{htonl(mode)};
        ASSERT_EQ(ios_SSL_StartNem(&start), result);
    }
    bool Up() {
        return Eventually(
            [] {
                const std::lock_guard lock(captured().mu);
                return !captured().settings.empty();
            },
            static_cast<int>(kPatientMs / 1000));
    }
    // The next notification as "func=result"; empty when none came in time.
    std::string Next(int seconds = static_cast<int>(kPatientMs / 1000)) {
        std::string out;
        (void)Eventually(
            [&] {
                const std::lock_guard lock(captured().mu);
                if (captured().posted.size() <= read_) {
                    return false;
                }
                const Posted &p = captured().posted[read_++];
                out = p.func + "=" + p.result;
                return true;
            },
            seconds);
        return out;
    }
    std::vector<Posted> PostedAfterLogin() {
        const std::lock_guard lock(captured().mu);
        return {captured().posted.begin() + 2, captured().posted.end()};
    }
    // Logs out; the logout ends with "ssl_login_out" 44 whatever came before.
    void LogOut() {
        ASSERT_EQ(ios_SSL_LogOut(), 0u);
        std::string last;
        for (std::string s = Next(); !s.empty(); s = Next()) {
            last = s;
            if (s.rfind("ssl_login_out=", 0) == 0) {
                break;
            }
        }
        EXPECT_EQ(last, "ssl_login_out=44");
    }
    std::string Control(const std::string &line) { return gw_->tunnel().control(line); }
    // Gateway records of `kind` whose outcome is `outcome`.
    size_t GatewayRecords(const std::string &kind, const std::string &outcome) {
        size_t n = 0;
        for (const pelk::gw::RequestRecord &r : gw_->log().snapshot()) {
            n += r.kind == kind && r.outcome == outcome ? 1 : 0;
        }
        return n;
    }
    // Engine log lines holding `part`.
    static size_t EngineLines(const std::string &part) {
        const std::lock_guard lock(engine_log().mu);
        size_t n = 0;
        for (size_t at = engine_log().text.find(part); at != std::string::npos;
             at = engine_log().text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    }
    // Engine log lines holding `part` after the first line holding `first`;
    // none when no line holds `first`.
    static size_t EngineLinesAfter(const std::string &first, const std::string &part) {
        const std::lock_guard lock(engine_log().mu);
        const std::string &text = engine_log().text;
        size_t n = 0;
        const size_t from = text.find(first);
        for (size_t at = from == std::string::npos ? from : text.find(part, from);
             at != std::string::npos; at = text.find(part, at + part.size())) {
            ++n;
        }
        return n;
    }
    bool GatewaySessionConnected() {
        for (const auto &s : gw_->tunnel().sessions()) {
            if (s.session_id == kUserId) {
                return s.connected;
            }
        }
        return false;
    }

    // How long a step of the set-up may take on a loaded machine.
    static constexpr uint32_t kPatientMs = 60000;

    netc_test::TempDir home_;
    NetcTimeouts saved_timeouts_{};
    pelk::gw::Config config_;
    std::unique_ptr<pelk::gw::Gateway> gw_;
    uint64_t token_ = 0;
    size_t read_ = 0;
};

}  // namespace
