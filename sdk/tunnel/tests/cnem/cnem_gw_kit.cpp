#include "sdk/tunnel/tests/cnem/cnem_gw_kit.h"

#include <cstdio>

#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "tools/gateway/tests/client_requests.h"
#include "tools/gateway/tests/tls_client.h"

namespace cnem_test {

namespace {

uint16_t checksum(const std::vector<uint8_t> &p, size_t from, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) {
        sum += (uint32_t{p[from + i]} << 8) | p[from + i + 1];
    }
    if (len % 2 != 0) {
        sum += uint32_t{p[from + len - 1]} << 8;
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

void put16(std::vector<uint8_t> &p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t> &p, size_t at, uint32_t v) {
    put16(p, at, static_cast<uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<uint16_t>(v));
}

}  // namespace

std::vector<uint8_t> echo_request(uint32_t src, uint32_t dst, uint16_t seq, uint16_t total) {
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    put16(p, 2, total);
    put16(p, 4, seq);
    p[8] = 64;
    p[9] = 1;
    put32(p, 12, src);
    put32(p, 16, dst);
    put16(p, 10, checksum(p, 0, 20));
    p[20] = 8;
    put16(p, 24, 0x1234);
    put16(p, 26, seq);
    for (size_t i = 28; i < total; ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    put16(p, 22, checksum(p, 20, total - 20));
    return p;
}

void GwCnemTest::SetUp() {
    CnemTest::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    CNEM_Keepalive_SetSeconds(kTickSeconds, kReconnectSeconds);
    CNEM_Dhcp_SetRetrySeconds(1);
    CNEM_Link_SetSource(nullptr);
    // Every connection of the engine trusts the test gateway's CA.
    home_->write(NETC_GATEWAY_CA_FILE, pref_test::test_pem().ca_cert);
    PrefTimings t;
    t.poll_ms = 100;
    t.polls = 100;
    t.reply_ms = 5000;
    PREF_Set_Timings(t);
}

void GwCnemTest::TearDown() {
    if (HasFailure() && gw_) {
        std::fprintf(stderr, "%s", gateway_log().c_str());
        std::fprintf(stderr, "%s", Recorder::get().log_text().c_str());
    }
    pref_set_current_ctx(nullptr);
    if (pref_) {
        pref_->link_probes.stop_all();
    }
    // The gateway's stop closes the tunnel's connection, and the reconnect
    // starts at once: with a case's long ticks its connect would hold the
    // tunnel task past the module stop below.
    CNEM_Keepalive_SetSeconds(kTickSeconds, kReconnectSeconds);
    if (gw_) {
        gw_->stop();
    }
    gw_.reset();
    CnemTest::TearDown();
}

pelk::gw::Config GwCnemTest::base_config() {
    pelk::gw::Config c;
    c.listeners = {pref_test::listener("127.0.0.1")};
    pelk::gw::AccountConfig a;
    a.user = "alice";
    a.password = "Secret-1";
    a.user_id = kSession;
    c.accounts = {a};
    c.io_timeout_ms = 5000;
    c.tunnel.dns = {0xC6120035, 0xC6120036};
    return c;
}

void GwCnemTest::start_gateway(pelk::gw::Config config, size_t listener) {
    gw_ = pref_test::start_gateway(std::move(config));
    ASSERT_TRUE(gw_);
    ASSERT_NO_FATAL_FAILURE(login());
    auto *auth = static_cast<CAuthCtx *>(client_get_ctx(client_, SCHED_MOD_AUTH));
    ASSERT_NE(auth, nullptr);
    std::snprintf(auth->szGateway, sizeof auth->szGateway, "%s:%u", gw_->address(listener).c_str(),
                  unsigned{gw_->port(listener)});
    std::snprintf(auth->szHostName, sizeof auth->szHostName, "%s", gw_->address(listener).c_str());
}

void GwCnemTest::login() {
    pelk::gw::test::TlsClient c;
    ASSERT_TRUE(c.connect(gw_->address(0), gw_->port(0), pref_test::test_pem().ca_cert));
    ASSERT_TRUE(c.send(pelk::gw::test::login_get("alice", "Secret-1")));
    ASSERT_FALSE(c.read_all().empty());
}

bool GwCnemTest::bring_up_gw(uint32_t tunnel_mode) {
    set_tunnel_mode(tunnel_mode);
    if (start() != 0) {
        return false;
    }
    return eventually([this] {
        return !Recorder::get().settings().empty() && status() == CNEM_SM_NEM_START_OK &&
               Recorder::get().count_log("[Cnem detective timer create ok]") >= 1;
    });
}

std::string GwCnemTest::control(const std::string &line) {
    return gw_->tunnel().control(line);
}

size_t GwCnemTest::records(const std::string &kind, const std::string &outcome) {
    size_t n = 0;
    for (const pelk::gw::RequestRecord &r : gw_->log().snapshot()) {
        n += r.kind == kind && (outcome.empty() || r.outcome == outcome) ? 1 : 0;
    }
    return n;
}

std::string GwCnemTest::gateway_log() {
    std::string out;
    for (const pelk::gw::RequestRecord &r : gw_->log().snapshot()) {
        out += "  gw: " + r.line() + "\n";
    }
    return out;
}

bool GwCnemTest::ping(uint16_t seq) {
    const size_t seen = Recorder::get().packets().size();
    const std::vector<uint8_t> p = echo_request(kFirstAddress, kGatewayInner, seq, 120);
    CNEM_NetfPacket_Read(p.data(), static_cast<uint32_t>(p.size()));
    return eventually([&] {
        const auto packets = Recorder::get().packets();
        return packets.size() > seen && packets.back().size() == p.size() &&
               packets.back()[20] == 0;  // ICMP echo reply
    });
}

void GwCnemTest::select_site() {
    pref_ = std::make_unique<SiteFirstConnCTX>();
    pref_test::add_site(*pref_, gw_->address(0), gw_->port(0));
    ASSERT_EQ(SITE_Pref_Run(pref_.get()), PREF_MSG_FIRSTCONN_OK);
    ASSERT_EQ(LINK_Pref_Run(pref_.get(), gw_->address(0).c_str()), PREF_MSG_LINKSEL_OK);
    pref_set_current_ctx(pref_.get());
}

}  // namespace cnem_test
