/*
 * Runs the real tunnel module in the test process against a scripted gateway. SetUp installs
 * callbacks that turn what the module hands out into entries of the single Recorder, and the tests
 * poll copies of those entries through eventually, since they arrive from other threads. The start
 * helpers play the gateway's side in lock-step: read a request, check it, write the answer. Packet
 * delivery and chosen log lines can be held to freeze a module thread at a known point. TearDown
 * undoes the holds first, then ends the tunnel, drains its task and resets the environment.
 */
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

#include <openssl/crypto.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/clock/vos_cputick.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/core/client/sched_mreg.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/gateway/auth/cauth.h"
#include "sdk/gateway/netc/netc_proxy_info.h"
#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"

namespace cnem_test {

namespace peer = pelk::tunnel::peer;

namespace {

// The engine's threads outlive main: the library's exit-time clean-up would
// free locks they may still take.
const bool g_no_crypto_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<bool> g_packet_cb_present{true};

// The tunnel module's log lines come as module 8.
constexpr uint32_t kCnemModule = 8;

// Guards the packet hold and both gate lists below. One condition variable serves both kinds of
// waiter, so releases use notify_all: notify_one could wake a thread whose own condition still
// holds and leave the right one asleep.
std::mutex g_hold_mu;
std::condition_variable g_hold_changed;
bool g_hold = false;  // under g_hold_mu

void wait_while_held() {
    std::unique_lock lock(g_hold_mu);
    g_hold_changed.wait(lock, [] { return !g_hold; });
}

// Records first and waits afterwards, so a test can see the packet while the delivering thread is
// still held.
void OnPacket(const uint8_t *frame, uint32_t length) {
    // The packet lies 14 bytes into what the module hands over.
    if (length < CNEM_VNIC_PACKET_OFFSET) {
        // Kept as an empty packet because the range below would end before it starts: for 10 bytes
        // it would run from frame + 14 to frame + 10. A frame of exactly 14 bytes is recorded as
        // empty too.
        Recorder::get().add_packet({});
    } else {
        Recorder::get().add_packet(
            std::vector<uint8_t>(frame + CNEM_VNIC_PACKET_OFFSET, frame + length));
    }
    wait_while_held();
}

cnem_sendbuftovnic_fn PacketSource() {
    return g_packet_cb_present.load() ? &OnPacket : nullptr;
}

int32_t OnSettings(cnemInfo *info) {
    Settings s;
    s.info = *info;
    // The rows are copied and the pointer in the copy is cleared below, so a recorded entry never
    // refers to the caller's route memory after this call.
    if (info->pstRoute != nullptr) {
        s.routes.assign(info->pstRoute, info->pstRoute + info->ulRouteNum);
    }
    s.info.pstRoute = nullptr;
    // SetUp asserts that its client has id 1, which is what makes this fixed lookup find the
    // fixture's client.
    wsdk_client *client = env_client_lookup(1);
    auto *ctx = static_cast<CnemCtx *>(client_get_ctx(client, CNEM_BIZTYPE));
    // Read inside the callback because the tunnel moves on afterwards: the static set-up is at
    // CNEM_SM_GETVIP_OK here and at CNEM_SM_NEM_START_OK once it is up. Without a context 0 is
    // recorded.
    s.status_during_call = ctx != nullptr ? CNEM_Get_Status(ctx) : 0;
    Recorder::get().add_settings(s);
    return 0;
}

void OnResult(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    if (module == CNEM_BIZTYPE) {
        Recorder::get().add_result(type, code);
    }
}

// Keeps the messages of every module; TearDown watches the number of entries to learn that its
// stop was answered.
int32_t OnBizctl(wsdk_client * /*client*/, uint32_t module, uint32_t /*kind*/, uint32_t code) {
    Recorder::get().add_bizctl(module, code);
    return 0;
}

// The log lines threads are to wait at, and those they wait at now.
std::vector<std::string> g_gates;    // under g_hold_mu
// Has one entry per waiting thread, so a part appears twice when two threads stop at the same
// gate.
std::vector<std::string> g_waiting;  // under g_hold_mu

// The caller must hold g_hold_mu. Whole strings are compared here, while a log line matches a gate
// by containing it.
bool gated(const std::string &part) {
    return std::find(g_gates.begin(), g_gates.end(), part) != g_gates.end();
}

void wait_at_gate(uint32_t module, const char *text) {
    std::unique_lock lock(g_hold_mu);
    if (module != kCnemModule) {
        return;
    }
    const auto gate = std::find_if(g_gates.begin(), g_gates.end(), [&](const std::string &part) {
        return std::strstr(text, part.c_str()) != nullptr;
    });
    if (gate == g_gates.end()) {
        return;
    }
    // Copied because the wait below gives up the mutex, and a hold or release in that time may
    // change g_gates and invalidate the iterator.
    const std::string part = *gate;
    g_waiting.push_back(part);
    g_hold_changed.notify_all();
    g_hold_changed.wait(lock, [&] { return !gated(part); });
    // Removes a single entry, so other threads at the same gate stay listed. The search always
    // finds one, as each thread adds one entry and takes one away.
    g_waiting.erase(std::find(g_waiting.begin(), g_waiting.end(), part));
}

// The line is recorded before the gate, and the Recorder's mutex is free again by then, so tests
// can read the log while this thread is held.
int32_t OnLog(uint32_t module, uint32_t level, const char *text) {
    Recorder::get().add_log(module, level, text);
    wait_at_gate(module, text);
    return 0;
}

}  // namespace

// Only lines logged after this call stop at the gate, so it has to be set before the step under
// test is triggered.
void hold_at_log_line(const std::string &part) {
    const std::lock_guard lock(g_hold_mu);
    g_gates.push_back(part);
}

// May stay true for a moment after a release, until the woken thread has taken its entry out.
bool held_at_log_line(const std::string &part) {
    const std::lock_guard lock(g_hold_mu);
    return std::find(g_waiting.begin(), g_waiting.end(), part) != g_waiting.end();
}

// Drops every gate equal to the part, so one release undoes repeated holds of it.
void release_log_line(const std::string &part) {
    {
        const std::lock_guard lock(g_hold_mu);
        g_gates.erase(std::remove(g_gates.begin(), g_gates.end(), part), g_gates.end());
    }
    g_hold_changed.notify_all();
}

void release_log_lines() {
    {
        const std::lock_guard lock(g_hold_mu);
        g_gates.clear();
    }
    g_hold_changed.notify_all();
}

void hold_packet_callback() {
    const std::lock_guard lock(g_hold_mu);
    g_hold = true;
}

void release_packet_callback() {
    {
        const std::lock_guard lock(g_hold_mu);
        g_hold = false;
    }
    g_hold_changed.notify_all();
}

Recorder &Recorder::get() {
    // Never destroyed: engine threads may still report while the process exits.
    static auto *recorder = new Recorder;
    return *recorder;
}

void Recorder::clear() {
    const std::lock_guard lock(mu_);
    results_.clear();
    settings_.clear();
    packets_.clear();
    bizctls_.clear();
    log_.clear();
}

void Recorder::add_result(uint32_t type, uint32_t code) {
    const std::lock_guard lock(mu_);
    results_.push_back({type, code});
}

void Recorder::add_settings(const Settings &s) {
    const std::lock_guard lock(mu_);
    settings_.push_back(s);
}

void Recorder::add_packet(std::vector<uint8_t> packet) {
    const std::lock_guard lock(mu_);
    packets_.push_back(std::move(packet));
}

void Recorder::add_bizctl(uint32_t module, uint32_t code) {
    const std::lock_guard lock(mu_);
    bizctls_.push_back({module, code});
}

void Recorder::add_log(uint32_t module, uint32_t level, const std::string &text) {
    const std::lock_guard lock(mu_);
    log_.push_back(std::to_string(module) + "/" + std::to_string(level) + " " + text);
}

// Returns a copy made under the lock, as the other getters do, so a test can walk it while module
// threads go on adding.
std::vector<Result> Recorder::results() {
    const std::lock_guard lock(mu_);
    return results_;
}

std::vector<Settings> Recorder::settings() {
    const std::lock_guard lock(mu_);
    return settings_;
}

std::vector<std::vector<uint8_t>> Recorder::packets() {
    const std::lock_guard lock(mu_);
    return packets_;
}

std::vector<Bizctl> Recorder::bizctls() {
    const std::lock_guard lock(mu_);
    return bizctls_;
}

// Counts lines, not occurrences. The search anchored at position 0 takes only the prefix add_log
// writes for module 8: "8/3 text" counts, "18/3 text" does not.
size_t Recorder::count_log(const std::string &part) {
    const std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string &line : log_) {
        n += line.rfind("8/", 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string Recorder::log_text() {
    const std::lock_guard lock(mu_);
    std::string out;
    for (const std::string &line : log_) {
        out += line + "\n";
    }
    return out;
}

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero, and once more after the last sleep. It runs on the calling thread with no lock held, so it
// may use the Recorder.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

peer::NetCfgReply static_reply() {
    peer::NetCfgReply r;
    r.word0 = 0xC6120A05;  // 198.18.10.5
    r.mask = 0xFFFFFF00;
    r.dhcp_flag = CNEM_DHCP_FLAG_STATIC;
    r.route_type = 2;
    r.dns[0] = 0xC6120035;  // 198.18.0.53
    // Slot 1 is left unset, yet the set-up test expects the shell to get two servers in its slots
    // 0 and 1, so the gap must be closed on the way.
    r.dns[2] = 0xC6120036;  // 198.18.0.54
    return r;
}

std::vector<uint8_t> frame(uint16_t cmd, std::span<const uint8_t> payload) {
    return peer::frame(kSession, cmd, payload);
}

std::vector<uint8_t> vip_frame(const peer::NetCfgReply &reply) {
    return frame(CNEM_CMD_VIP, peer::netcfg_reply(reply));
}

std::vector<uint8_t> data_frame(uint16_t total) {
    return frame(CNEM_CMD_DATA, peer::ipv4_packet(total, 0xC6120001, 0xC6120A05));
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs; its null
// checks on client_ are for that case.
void CnemTest::SetUp() {
    ASSERT_TRUE(g_no_crypto_atexit);
    home_ = std::make_unique<netc_test::TempDir>();
    ASSERT_EQ(setenv("PELK_HOME", home_->path().c_str(), 1), 0);
    peer_ = std::make_unique<TunnelPeer>();
    ASSERT_NE(peer_->port(), 0);
    home_->write(NETC_GATEWAY_CA_FILE, peer_->ca_pem());
    Recorder::get().clear();
    ddm_log_SetCallBack(&OnLog);
    vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
    g_packet_cb_present.store(true);
    CNEM_Module_Install(&PacketSource);
    SETNEMINFO_SetCallBack(&OnSettings);
    cadm_bizctl_send_set(&OnBizctl);
    const wsdk_env_cfg config{{0, 0, 0, 0, 42, 0}};
    ASSERT_EQ(wsdk_env_init(6, &config), 0);
    client_ = wsdk_client_new();
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(client_->id, 1u);
    for (uint32_t type : {CNEM_MSGTYPE_START, CNEM_MSGTYPE_SESSION}) {
        ASSERT_EQ(wsdk_client_regmsgcb(client_, type, &OnResult), 0);
    }
    // The client is logged in: state Biz, no proxy, and the login's context.
    fsm_movestate(client_->stable, SCHED_STATE_BIZ);
    ProxyInfo none{};
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_PROXY, &none, sizeof none), 0);
    auto *auth = static_cast<CAuthCtx *>(VOS_Malloc(0, sizeof(CAuthCtx)));
    ASSERT_NE(auth, nullptr);
    std::memset(static_cast<void *>(auth), 0, sizeof *auth);
    // Held for the life of the process, like the login's record.
    static CauthUserInfo user{};
    // The same number that frame() puts in each gateway frame; the set-up test expects it as the
    // tunnel's session id.
    user.uiUserId = kSession;
    auth->pstUserInfo = &user;
    auth->pstClient = client_;
    std::snprintf(auth->szGateway, sizeof auth->szGateway, "%s", peer_->address().c_str());
    std::snprintf(auth->szHostName, sizeof auth->szHostName, "127.0.0.1");
    ASSERT_EQ(client_set_ctx(client_, SCHED_MOD_AUTH, auth), 0);
}

void CnemTest::TearDown() {
    // Must come first: a thread still held in a callback could not take part in the stop and the
    // drain below.
    release_packet_callback();
    release_log_lines();
    // No way the gateway or the tests drive the tunnel makes a move the
    // status's transition table refuses.
    EXPECT_EQ(Recorder::get().count_log("[Cnem set status refused]"), 0u)
        << Recorder::get().log_text();
    // A tunnel the case left running ends as at a logout, so that nothing of
    // it (its connection, its timers, the module's one tunnel) is left for
    // the next case of the process; then the client goes with its contexts.
    if (client_ != nullptr && ctx() != nullptr &&
        ctx_get_status(client_, CNEM_BIZTYPE) != CLIENT_CTX_ENDED) {
        // Taken before the stop is sent. Counted afterwards, a quick answer would already be
        // included and the wait would look for one more that never comes.
        const size_t answered = Recorder::get().bizctls().size();
        send_bizctl(CNEM_BIZCTL_STOP);
        EXPECT_TRUE(eventually([answered] { return Recorder::get().bizctls().size() > answered; }))
            << "the module stop was not answered";
    }
    if (client_ != nullptr && ctx() != nullptr) {
        // What the tunnel task still holds for the ended tunnel (a status
        // message, a tick that fired) is handled before the context goes:
        // a status message posted now is dropped after all of them.
        const std::string dropped = "[tunnel ended, status msg " + std::to_string(CNEM_MSG_NUM);
        const size_t before = Recorder::get().count_log(dropped);
        // Valid only once the tunnel has ended: on a running tunnel this same message fails it and
        // reports a result.
        EXPECT_EQ(CNEM_StatusMsg_Send(client_->id, CNEM_MSG_NUM), 0u);
        EXPECT_TRUE(eventually([&] { return Recorder::get().count_log(dropped) > before; }))
            << "the tunnel task did not come round";
    }
    // The environment goes before the gateway and the home directory it was using, and client_ is
    // cleared because the reset takes the client away.
    wsdk_env_reset();
    client_ = nullptr;
    peer_.reset();
    home_.reset();
}

void CnemTest::set_tunnel_mode(uint32_t mode) {
    ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_TUNNEL_MODE, &mode, sizeof mode), 0);
}

void CnemTest::set_packet_callback_present(bool present) {
    g_packet_cb_present.store(present);
}

int32_t CnemTest::start() {
    return wsdk_client_startservice(client_, CNEM_BIZTYPE);
}

CnemCtx *CnemTest::ctx() {
    return static_cast<CnemCtx *>(client_get_ctx(client_, CNEM_BIZTYPE));
}

uint32_t CnemTest::status() {
    CnemCtx *c = ctx();
    // Keeps a missing context apart from status 0, which is a real status.
    return c != nullptr ? CNEM_Get_Status(c) : 0xFFFFFFFF;
}

// A failed ASSERT here returns only from this helper, so a caller that must not go on has to check
// HasFatalFailure, as bring_up does.
void CnemTest::start_to_vip_request() {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(peer_->accept());
    // Command 6 in bytes 12 and 13, length 4 in bytes 14 and 15, then four zero bytes: 20 in all.
    // The VIP request below is command 3 with length 0, so just the 16-byte head.
    const std::vector<uint8_t> acl_request = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4,
                                              0xD6, 0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x06,
                                              0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(peer_->read_frame(), acl_request);
    // Read once without polling, so the module must set the status before the request reaches the
    // gateway.
    EXPECT_EQ(status(), CNEM_SM_GETACL_REQ);
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_ACL, std::vector<uint8_t>(4))));
    const std::vector<uint8_t> vip_request = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                              0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(peer_->read_frame(), vip_request);
    EXPECT_EQ(status(), CNEM_SM_GETVIP_REQ);
}

bool CnemTest::bring_up(const peer::NetCfgReply &reply) {
    start_to_vip_request();
    if (::testing::Test::HasFatalFailure() || !peer_->write(vip_frame(reply))) {
        return false;
    }
    // Waits for the last steps of the start as well as the settings. The timer line must be there
    // exactly once, so a second bring-up in one test needs the Recorder cleared first, or this
    // runs into the time limit.
    return eventually([this] {
        return !Recorder::get().settings().empty() && status() == CNEM_SM_NEM_START_OK &&
               Recorder::get().count_log("[Cnem detective timer create ok]") == 1;
    });
}

peer::NetCfgReply dhcp_netcfg() {
    peer::NetCfgReply r = static_reply();
    r.dhcp_flag = CNEM_DHCP_FLAG_DHCP;
    // With the DHCP flag this word names the server; in the static reply the same word is the
    // client's own address.
    r.word0 = 0xC6126401;  // the DHCP server
    r.xid = 0x5EED1234;
    r.relay = 0xC6126402;
    return r;
}

// Needs mac_ from the client's DISCOVER, which bring_up_dhcp stores. Type 2, an OFFER, carries
// only option 53 and ignores the lease; type 5, an ACK, adds the mask, the lease time and the
// renewal and rebinding times.
std::vector<uint8_t> CnemTest::dhcp_frame(uint8_t type, const Lease &lease) {
    peer::DhcpReply r;
    r.xid = dhcp_netcfg().xid;
    r.mac = mac_;
    r.yiaddr = kDhcpAddress;
    r.siaddr = dhcp_netcfg().word0;
    r.options = {{53, {type}}};
    if (type == 5) {
        r.options.push_back({1, peer::be32(0xFFFFFF00)});
        r.options.push_back({51, peer::be32(lease.lease_s)});
        r.options.push_back({58, peer::be32(lease.t1_s)});
        r.options.push_back({59, peer::be32(lease.t2_s)});
    }
    return frame(CNEM_CMD_DHCP, peer::dhcp_reply(r));
}

bool CnemTest::read_dhcp_request() {
    // Frame head, then the IPv4/UDP/BOOTP packet: option 53 (the first)
    // has its value at packet offset 270.
    constexpr size_t kTypeAt = CNEM_MSG_HEAD_SIZE + 270;
    for (;;) {
        const auto next = peer_->read_frame();
        if (!next) {
            return false;
        }
        // DISCOVER retries and other frames are skipped until a REQUEST, type 3, comes. With the
        // 16-byte head the type is at byte 286, so a frame needs at least 287 bytes before it may
        // be read.
        if (next->size() > kTypeAt && (*next)[13] == CNEM_CMD_DATA && (*next)[kTypeAt] == 3) {
            return true;
        }
    }
}

bool CnemTest::bring_up_dhcp(const Lease &lease) {
    start_to_vip_request();
    if (::testing::Test::HasFatalFailure() || !peer_->write(vip_frame(dhcp_netcfg()))) {
        return false;
    }
    const auto discover = peer_->read_frame();
    // The hardware address sits at packet offset 56.
    if (!discover || discover->size() < CNEM_MSG_HEAD_SIZE + 56 + mac_.size()) {
        return false;
    }
    // The client makes up this address for each exchange, so the replies have to echo what it
    // sent. It starts at byte 72 of the frame, 16 of head plus 56.
    std::copy_n(discover->begin() + CNEM_MSG_HEAD_SIZE + 56, mac_.size(), mac_.begin());
    // The order of the operands is the order of the exchange: OFFER out, REQUEST in, ACK out. The
    // first failure stops the rest.
    if (!peer_->write(dhcp_frame(2)) || !read_dhcp_request() ||
        !peer_->write(dhcp_frame(5, lease))) {
        return false;
    }
    return eventually([this] {
        return !Recorder::get().settings().empty() && status() == CNEM_SM_NEM_START_OK &&
               Recorder::get().count_log("[Cnem detective timer create ok]") == 1;
    });
}

// Success means only that the message was queued for the tunnel task; a caller that needs the
// effect has to wait for it, as TearDown does.
void CnemTest::send_bizctl(uint32_t code) {
    const uint32_t message[6] = {CNEM_KIND_BIZCTL, CNEM_BIZTYPE, client_->id, 2, code, 0};
    ASSERT_EQ(tskm_task_asyncsend(CNEM_TASK_TYPE, message, sizeof message), 0);
}

// More than n results also pass, so tests that need an exact outcome compare the whole list
// afterwards.
bool CnemTest::wait_results(size_t n) {
    return eventually([n] { return Recorder::get().results().size() >= n; });
}

}  // namespace cnem_test
