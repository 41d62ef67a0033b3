// pelk-ipsec-probe: the IPsec data plane and its task adapter on real
// sockets, with an inner-UDP driver standing where L2TP stands. Keys come
// in by hand (standard input), the SA pair goes in through the PF_KEY entry
// as the IKE would put it, and the probe then sends inner UDP datagrams from
// port 1701 to the peer's port 1701 through IPSEC_ProcessDataDown and prints
// every datagram RecvFromIPSec hands up, one JSON object per line: `ready`,
// `sent`, `recv`, `stopped`. Log lines go to standard error.
//
//   pelk-ipsec-probe --local A.B.C.D --peer A.B.C.D [--count N] [--size BYTES]
//                    [--seconds N] < keys
//   pelk-ipsec-probe --local A.B.C.D --profile FILE [--count N] [--size BYTES]
//                    [--seconds N] [--send-on-signal] < secrets
//
// keys: lines "name=value" with enc (aes128, aes256, 3des), auth (sha1,
// sha256, md5), out_spi and in_spi (decimal), out_enc_key, out_auth_key,
// in_enc_key, in_auth_key (hex). "out" protects what the probe sends.
// --profile: the IKE negotiates the pair instead (phase 1, then quick mode
// with 4-byte SPIs and no mode configuration, started as an ACQUIRE starts
// it), the connection profile's ESP flags making the data plane's offer;
// the secrets ("psk=...") come in on standard input. The datagrams leave
// once the data plane reports both halves of the pair valid (`complete`),
// from the L2TP port the IKE chose for the selector.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "platform/alloc/vos_dlm.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_mempt.h"
#include "platform/safec/safec.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsec/profile/ipsc_profile.h"
#include "tools/ike_probe/binding/ike_probe_netc.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace io = pelk::ipsec::testing;

constexpr uint16_t kL2tpPort = 1701;

std::atomic<bool> g_stop{false};
// --send-on-signal: the datagrams wait for SIGUSR1 (a test first sees the
// peer's SA installed; the last quick-mode message may still be on its way).
std::atomic<bool> g_send_signal{false};

struct Channel {
    cswm_channel_cb cb;
    void *user;
};
std::map<int, Channel> g_channels;

void on_signal(int) {
    g_stop.store(true);
}

void on_send_signal(int) {
    g_send_signal.store(true);
}

int32_t print_log(uint32_t module, uint32_t level, const char *text) {
    std::fprintf(stderr, "log %u/%u %s\n", module, level, text);
    return 0;
}

void emit(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int32_t bind_channel(cswm_channel *channel, uint32_t, uint32_t, cswm_channel_cb cb, void *user) {
    const int fd = static_cast<int>(channel->chid);
    g_channels[fd] = Channel{cb, user};
    return fd;
}

int32_t recv_channel(cswm_chid chid, void *buf, uint32_t size) {
    const ssize_t n = recv(static_cast<int>(chid), buf, size, MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

// The engine's wiring of the data plane's send slot to the socket layer.
uint32_t send_through_sockets(IPSEC_SEND_MSG_S *msg, uint64_t /*unused*/) {
    ike::IPSC_SendMsg record{msg->pucData, msg->ulLength, msg->ulSockFlag, 0};
    return IPSC_SendPacket(&record, nullptr);
}

uint32_t print_notice(IPSEC_PFKEY_NOTIFY_S *notice) {
    emit("{\"event\":\"pfkey_notice\",\"type\":" + std::to_string(notice->ulMsgType) + "}");
    return 0;
}

// The controller's step post: the data plane's completion (both halves
// of the pair valid) and its notices.
std::atomic<bool> g_complete{false};
uint32_t post_step(uint32_t step, uint64_t code, const char *text) {
    if (step == IPSEC_STEP_COMPLETE) {
        if (!g_complete.exchange(true)) {
            emit("{\"event\":\"complete\",\"local_port\":" +
                 std::to_string(ntohs(ike::g_usLocalPort)) + "}");
        }
        return 0;
    }
    emit("{\"event\":\"ipsec_notify\",\"step\":" + std::to_string(step) + ",\"code\":" +
         std::to_string(code) + ",\"has_text\":" + (text != nullptr ? "true" : "false") + "}");
    return 0;
}

// The IKE's PF_KEY requests go to the data plane itself.
uint32_t pfk_entry(void *msg) {
    return IPSEC_ProcessPFK(static_cast<IKE_PFKEY_MSG_S *>(msg));
}

uint32_t data_plane_up(MBUF *m, uint32_t hlen) {
    return IPSEC_ProcessDataUp(m, hlen);
}

// Entry 2 of the receive dispatch: where L2TP would take the datagram.
uint32_t driver_up(MBUF *m, uint32_t len) {
    Bytes p(m->ulTotalDataLength);
    const bool copied = MBUF_CopyDataFromMBufToBuffer(m, 0, p.size(), p.data()) == 0;
    (void)MBUF_Destroy(m);
    if (!copied || p.size() < 28) {
        emit("{\"event\":\"recv_bad\"}");
        return 1;
    }
    const size_t hlen = static_cast<size_t>(p[0] & 0x0F) * 4;
    uint32_t sum = 0;
    for (size_t i = hlen + 8; i < p.size(); ++i) {
        sum = sum * 31 + p[i];
    }
    emit("{\"event\":\"recv\",\"len\":" + std::to_string(p.size()) +
         ",\"told\":" + std::to_string(len) + ",\"frag\":" + std::to_string(p[6] << 8 | p[7]) +
         ",\"cksum_ok\":" + (IN_CksumBuffer(p.data(), hlen) == 0 ? "true" : "false") +
         ",\"sport\":" + std::to_string(p[hlen] << 8 | p[hlen + 1]) +
         ",\"dport\":" + std::to_string(p[hlen + 2] << 8 | p[hlen + 3]) + ",\"payload\":" +
         std::to_string(p.size() - hlen - 8) + ",\"payload_hash\":" + std::to_string(sum) + "}");
    return 0;
}

uint32_t addr_of(const char *text, uint32_t *out) {
    uint32_t host = 0;
    if (text == nullptr || VOS_StrToIpAddr(text, &host) != 0) {
        return 1;
    }
    *out = htonl(host);
    return 0;
}

bool from_hex(const std::string &text, Bytes *out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string byte = text.substr(i, 2);
        const long v = std::strtol(byte.c_str(), &end, 16);
        if (end != byte.c_str() + 2) {
            return false;
        }
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

struct Keys {
    io::SaSpec out;
    io::SaSpec in;
    uint32_t esp_word = 1;
};

// The suite names the test tables use, their ids and the proposal bits the
// connection configuration would carry for them.
bool read_keys(std::istream &in, Keys *keys) {
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const std::map<std::string, std::pair<uint8_t, uint32_t>> ciphers = {
        {"aes128", {ESP_ENC_AES, 1U << 30}},
        {"aes256", {ESP_ENC_AES, (1U << 30) | (2U << 12)}},
        {"3des", {ESP_ENC_3DES, 1U << 24}},
    };
    const std::map<std::string, std::pair<uint8_t, uint32_t>> integrity = {
        {"md5", {ESP_AUTH_HMAC_MD5, 1U << 16}},
        {"sha1", {ESP_AUTH_HMAC_SHA1, 1U << 17}},
        {"sha256", {ESP_AUTH_HMAC_SHA256, 1U << 19}},
    };
    const auto c = ciphers.find(kv["enc"]);
    const auto a = integrity.find(kv["auth"]);
    if (c == ciphers.end() || a == integrity.end()) {
        return false;
    }
    keys->out.enc = keys->in.enc = c->second.first;
    keys->out.auth = keys->in.auth = a->second.first;
    keys->esp_word = c->second.second | a->second.second | 1U;
    keys->out.spi = static_cast<uint32_t>(std::strtoul(kv["out_spi"].c_str(), nullptr, 10));
    keys->in.spi = static_cast<uint32_t>(std::strtoul(kv["in_spi"].c_str(), nullptr, 10));
    return keys->out.spi != 0 && keys->in.spi != 0 &&
           from_hex(kv["out_enc_key"], &keys->out.enc_key) &&
           from_hex(kv["out_auth_key"], &keys->out.auth_key) &&
           from_hex(kv["in_enc_key"], &keys->in.enc_key) &&
           from_hex(kv["in_auth_key"], &keys->in.auth_key);
}

// The pair as the IKE installs it after quick mode: both SAs UDP-encapsulated
// tunnel mode on port 4500, then both halves of the active pair.
bool install_pair(const Keys &keys, uint32_t local, uint32_t peer) {
    IKE_PFKEY_MSG_S add_out = io::MakeAdd(keys.out, local, peer);
    IKE_PFKEY_MSG_S add_in = io::MakeAdd(keys.in, peer, local);
    IKE_PFKEY_MSG_S fill_in = io::MakeFill(keys.in.spi, local, true);
    IKE_PFKEY_MSG_S fill_out = io::MakeFill(keys.out.spi, peer, false);
    const bool ok = IPSEC_ProcessPFK(&add_out) == 0 && IPSEC_ProcessPFK(&add_in) == 0 &&
                    IPSEC_ProcessPFK(&fill_in) == 0 && IPSEC_ProcessPFK(&fill_out) == 0;
    // The request records held the keys.
    pelk::wipe_secret(&add_out, sizeof(add_out));
    pelk::wipe_secret(&add_in, sizeof(add_in));
    return ok;
}

uint32_t send_datagram(uint32_t local, uint32_t peer, uint16_t id, size_t size, uint16_t sport) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<uint8_t>((i * 13) % 256);
    }
    Bytes p = io::UdpPacket(local, peer, sport, kL2tpPort, payload);
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    p[10] = 0;
    p[11] = 0;
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    return IPSEC_ProcessDataDown(io::ToMbuf(p), 0);
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelk-ipsec-probe --local A.B.C.D (--peer A.B.C.D < keys | --profile FILE "
                 "< secrets) [--count N] [--size BYTES] [--seconds N] [--send-on-signal]\n");
    return 2;
}

// The path's timers run on a clock this loop advances once a second, so
// every timer callback (the IKE tick, the random refresh) runs on the loop's
// thread like the socket callbacks.
void run_loop(long seconds, pelk::ipsc::ManualClock *clock, const std::function<void()> &each) {
    const auto start = std::chrono::steady_clock::now();
    auto next_tick = start + std::chrono::seconds(1);
    while (!g_stop.load()) {
        std::vector<pollfd> fds;
        for (const auto &[fd, ch] : g_channels) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        if (seconds > 0 && now - start >= std::chrono::seconds(seconds)) {
            break;
        }
        const int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count());
        (void)poll(fds.data(), fds.size(), wait > 0 ? wait : 0);
        for (const pollfd &p : fds) {
            if ((p.revents & POLLIN) != 0) {
                const Channel ch = g_channels[p.fd];
                (void)ch.cb(static_cast<uint32_t>(p.fd), CSWM_EV_READ, ch.user);
            }
        }
        each();
        if (std::chrono::steady_clock::now() >= next_tick) {
            clock->Advance(1000);
            next_tick += std::chrono::seconds(1);
        }
    }
}

// The IKE negotiates the pair: its sockets, the PF_KEY glue towards the
// data plane and the data plane's notices back, as the engine wires them.
bool start_ike(const char *profile, uint32_t local, uint32_t *peer) {
    std::string error;
    if (IPSC_Profile_LoadFile(profile, &g_stIPSECConfig, &stLogIn, &error) != 0 ||
        IPSC_Profile_LoadSecrets("-", &g_stIPSECConfig, &stLogIn, &error) != 0) {
        std::fprintf(stderr, "pelk-ipsec-probe: %s\n", error.c_str());
        return false;
    }
    const char *peer_text = g_stIPSECConfig.uiGatewayIsLns != 0 ? g_stIPSECConfig.szLnsAddr
                                                                : g_stIPSECConfig.szGatewayAddr;
    if (addr_of(peer_text, peer) != 0) {
        return false;
    }
    g_pstSocketCfg->ulPeerAddr = *peer;
    g_pstSocketCfg->ulLocalAddr = local;
    g_pstSocketCfg->uiIkeSwitch = 1;
    ike::IKE_ReadConfig(&g_stIPSECConfig);
    IPSC_COMM_RegisterIke();
    ike::IKE_SetOuterEntries(IPSC_SendPacket, pfk_entry);
    IPSEC_BindOuter(send_through_sockets, ike::IKE_ProcessPFK);
    // The peers this probe meets take RFC 2407's 4-byte SPIs only.
    ike::g_uiPfkeySpiSize = 4;
    ike::g_uiDISEnableModeCfg = 1;
    ike::g_stIKEEngineHooks.pfStartNegotiation = ike::pf_key_v2_acquire;
    ike::g_stIKEEngineHooks.pfAcquire = ike::pf_key_v2_notice_acquire;
    ike::g_stIKEEngineHooks.pfExpire = ike::pf_key_v2_notice_expire;
    return IPSec_ReadConfig(&g_stIPSECConfig) == 0 && IPSEC_TaskRun_Init() == 0 &&
           IPSEC_Init(&g_stIPSecCfg) == 0 && IKE_TaskRun_Init() == 0 &&
           ike::IKE_Init(&ike::g_stIKECfg) == 0;
}

// The pair keyed by hand: the NAT-T socket the IKE's task would open, and
// the SAs through the PF_KEY entry.
bool start_by_hand(Keys *keys, uint32_t local, uint32_t peer) {
    g_pstSocketCfg->ulPeerAddr = peer;
    g_pstSocketCfg->ulLocalAddr = local;
    IPSEC_BindOuter(send_through_sockets, print_notice);
    IPSC_CONFIG_S cfg{};
    cfg.uiEspAlgFlag1 = keys->esp_word;
    cfg.uiIpsecSaLifetime = 3600;
    // The controller's order: configuration, task start, data plane start.
    const bool started = IPSec_ReadConfig(&cfg) == 0 && IPSEC_TaskRun_Init() == 0 &&
                         IPSEC_Init(&g_stIPSecCfg) == 0 &&
                         IPSC_COMM_InitUDP(&g_stIKENATSockinfo, IPSC_SOCK_IKE_NAT) == 0 &&
                         IPSC_COMM_ConnSetopt(IPSC_SOCK_IKE_NAT) == 0 &&
                         IKE_NATSock_RecvCbInit() == 0 && install_pair(*keys, local, peer);
    for (Bytes *k :
         {&keys->out.enc_key, &keys->out.auth_key, &keys->in.enc_key, &keys->in.auth_key}) {
        pelk::wipe_secret(k->data(), k->size());
    }
    if (started) {
        g_complete.store(true);
    }
    return started;
}

}  // namespace

int main(int argc, char **argv) {
    const char *local_text = nullptr;
    const char *peer_text = nullptr;
    const char *profile = nullptr;
    long count = 1;
    long size = 100;
    long seconds = 0;
    bool wait_signal = false;
    std::vector<char *> args(argv, argv + argc);
    for (auto it = args.begin() + 1; it != args.end();) {
        if (std::string(*it) == "--send-on-signal") {
            wait_signal = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--local") {
            local_text = argv[i + 1];
        } else if (opt == "--peer") {
            peer_text = argv[i + 1];
        } else if (opt == "--profile") {
            profile = argv[i + 1];
        } else if (opt == "--count") {
            count = std::strtol(argv[i + 1], nullptr, 10);
        } else if (opt == "--size") {
            size = std::strtol(argv[i + 1], nullptr, 10);
        } else if (opt == "--seconds") {
            seconds = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            return usage();
        }
    }
    uint32_t local = 0;
    uint32_t peer = 0;
    if (argc % 2 == 0 || addr_of(local_text, &local) != 0 ||
        (profile == nullptr && addr_of(peer_text, &peer) != 0) || count < 0 || size < 0 ||
        size > 1400) {
        return usage();
    }
    Keys keys;
    if (profile == nullptr && !read_keys(std::cin, &keys)) {
        emit("{\"event\":\"error\",\"reason\":\"keys refused\"}");
        return 1;
    }
    (void)vosHandleInit(nullptr);
    (void)vosMemPtInit(nullptr);
    (void)KZQ_MemInit(nullptr);
    ddm_log_SetCallBack(print_log);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGUSR1, on_send_signal);
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use_clock(&clock);

    g_pstSocketCfg->uiEspSwitch = 1;
    g_pstSocketCfg->uiIkeNatSwitch = 1;
    ike_probe_register_netc();
    g_pfIPSCChannelBind = bind_channel;
    g_pfIPSCChannelRecv = recv_channel;
    IPSC_COMM_SOCK_INTERFACE_S table{data_plane_up, nullptr, driver_up};
    (void)IPSC_COMM_SockRecvInterfaceInit(&table);
    IPSEC_SetStepPost(post_step);

    const bool started =
        profile != nullptr ? start_ike(profile, local, &peer) : start_by_hand(&keys, local, peer);
    emit(std::string("{\"event\":\"ready\",\"ok\":") + (started ? "true" : "false") + "}");
    if (started) {
        bool sent = false;
        run_loop(seconds, &clock, [&] {
            if (sent || !g_complete.load() || (wait_signal && !g_send_signal.load())) {
                return;
            }
            sent = true;
            const uint16_t sport = profile != nullptr ? ntohs(ike::g_usLocalPort) : kL2tpPort;
            for (long i = 0; i < count; ++i) {
                const uint32_t rc = send_datagram(local, peer, static_cast<uint16_t>(i + 1),
                                                  static_cast<size_t>(size), sport);
                emit("{\"event\":\"sent\",\"rc\":" + std::to_string(rc) +
                     ",\"payload\":" + std::to_string(size) + "}");
            }
        });
    }
    if (profile != nullptr) {
        ike::IKE_DeleteAllSA_Proc();
        IKE_TaskRun_UnInit();
    }
    IPSC_COMM_CloseSock(&g_stIKENATSockinfo);
    IPSEC_TaskRun_UnInit();
    if (g_uiIKETimer != 0) {
        (void)IPSC_Timer_Delete(g_uiIKETimer);
        g_uiIKETimer = 0;
    }
    emit("{\"event\":\"stopped\"}");
    return started ? 0 : 1;
}
