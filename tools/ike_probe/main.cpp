// pelk-ike-probe: the IKE on real sockets. Reads a connection profile and
// its secrets, opens the IKE's UDP 500 and 4500 sockets towards the peer,
// starts the engine with a one-second tick and a stub IPsec data plane, and
// prints one JSON object per line for what happens (datagrams sent, notify
// types of refused messages, ESP packets handed to data-plane slot 0).
// Log lines go to standard error; a line on standard output that does not
// start with '{' is the log facade's own start marker, not the probe's.
//
//   pelk-ike-probe --profile FILE --local A.B.C.D [--secrets FILE|-]
//                  [--peer A.B.C.D] [--seconds N] [--phase1]
//                  [--cert-dir DIR] [--keys FILE] [--modecfg]
//                  [--quick] [--spi-size 4|8] [--pfs GROUP]
//
// --phase1 starts phase 1 towards the peer and prints its outcome;
// --modecfg then runs the transaction exchange of mode configuration and
// prints its outcome and the number of routes it brought;
// --cert-dir names the certificate folder (CA certificates, cert.cer,
// cert.key); --keys (tests only) writes the derived phase-1 keys to a new
// file readable by its owner, so a test can hold them against the peer's.
// --quick starts the connection's negotiation as an ACQUIRE does (phase 1,
// then quick mode; with --modecfg the transaction exchange between them)
// with the PF_KEY glue and the data plane's crypto-map encoder; --spi-size
// and --pfs set our SPI size and the PFS group of the policy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/alloc/vos_dlm.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_mempt.h"
#include "platform/safec/safec.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_modecfg.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"
#include "sdk/ipsec/sadb/ipsec_state.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/profile/ipsc_profile.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"
#include "tools/ike_probe/binding/ike_probe_netc.h"

namespace {

std::atomic<bool> g_stop{false};

// Milliseconds since the probe started, on the monotonic clock: tests
// read the spacing of periodic sends from it.
const auto g_started = std::chrono::steady_clock::now();

std::string elapsed_ms() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - g_started)
                              .count());
}

struct Channel {
    cswm_channel_cb cb;
    void *user;
};
std::map<int, Channel> g_channels;

void on_signal(int) {
    g_stop.store(true);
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
    int fd = static_cast<int>(channel->chid);
    g_channels[fd] = Channel{cb, user};
    return fd;
}

int32_t recv_channel(cswm_chid chid, void *buf, uint32_t size) {
    ssize_t n = recv(static_cast<int>(chid), buf, size, MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

void on_notification(const ike::message *, uint16_t notify, const ike::drop_proto *) {
    emit("{\"event\":\"notify\",\"type\":" + std::to_string(notify) + "}");
}

// Data-plane slot 0: the ESP packet as the socket layer built it.
uint32_t esp_up(MBUF *m, uint32_t hlen) {
    std::vector<uint8_t> p(m->ulTotalDataLength);
    bool ok = MBUF_CopyDataFromMBufToBuffer(m, 0, p.size(), p.data()) == 0 && p.size() >= 20;
    (void)MBUF_Destroy(m);
    if (!ok) {
        return 1;
    }
    char src[16];
    char dst[16];
    (void)VOS_IpAddrToStr(static_cast<uint32_t>(p[12] << 24 | p[13] << 16 | p[14] << 8 | p[15]),
                          src);
    (void)VOS_IpAddrToStr(static_cast<uint32_t>(p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]),
                          dst);
    emit("{\"event\":\"esp\",\"len\":" + std::to_string(p.size()) +
         ",\"hlen\":" + std::to_string(hlen) + ",\"id\":" + std::to_string(p[4] << 8 | p[5]) +
         ",\"proto\":" + std::to_string(p[9]) + ",\"ttl\":" + std::to_string(p[8]) +
         ",\"total\":" + std::to_string(p[2] << 8 | p[3]) +
         ",\"cksum_ok\":" + (IN_CksumBuffer(p.data(), 20) == 0 ? "true" : "false") + ",\"src\":\"" +
         src + "\",\"dst\":\"" + dst + "\"}");
    return 0;
}

std::string g_peer_name;
std::string g_keys_file;

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The stub data plane's PF_KEY entry: random bytes drawn, the crypto map
// answered by the data plane's own encoder, every other request printed
// (SPIs in hex, network order as they travel) and accepted; "complete" once
// both halves of the pair are filled.
bool g_fill_in = false;
uint32_t g_local_addr = 0;  // network order
bool g_fill_out = false;

std::string spi_hex(uint32_t net) {
    char b[16];
    std::snprintf(b, sizeof(b), "%08x", ntohl(net));
    return b;
}

uint32_t process_pfk(void *msg) {
    auto *req = static_cast<IKE_PFKEY_MSG_S *>(msg);
    if (req == nullptr) {
        return 1;
    }
    switch (req->ucMsgType) {
        case IPSEC_PFKEY_RANDOM:
            return IPSC_RandBytes(req->pucRandBuf, static_cast<uint32_t>(req->ulRandCount));
        case IPSEC_PFKEY_CRYPTOMAP:
            (void)pfkey_sadb_get_cryptomap(&req->pstPolicy);
            emit("{\"event\":\"pfkey\",\"type\":5,\"policy\":" +
                 std::string(req->pstPolicy != nullptr ? "true" : "false") + "}");
            return 0;
        default:
            break;
    }
    emit("{\"event\":\"pfkey\",\"type\":" + std::to_string(req->ucMsgType) +
         ",\"satype\":" + std::to_string(req->ucSaType) + ",\"spi\":\"" + spi_hex(req->stSa.uiSpi) +
         "\",\"spi2\":\"" + spi_hex(req->stSa2.uiSpi) + "\",\"flags\":" +
         std::to_string(req->stSa.ulFlags) + ",\"port\":" + std::to_string(ntohs(req->usPort1)) +
         ",\"enc_bits\":" + std::to_string(req->stEncKey.usBits) +
         ",\"auth_bits\":" + std::to_string(req->stAuthKey.usBits) +
         ",\"hard\":" + std::to_string(req->stHard.ulAddTime) +
         ",\"soft\":" + std::to_string(req->stSoft.ulAddTime) + "}");
    if (req->ucMsgType == IPSEC_PFKEY_ADD && !g_keys_file.empty()) {
        // Tests only: the SA's keys beside the phase-1 keys, to be held
        // against the peer's.
        int fd = open(g_keys_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            std::string dir = req->stDst.uiAddr == g_local_addr ? "in" : "out";
            std::string text =
                "add_" + dir + "_enc=" + hex(req->aucEncKey, req->stEncKey.usBits / 8u) + "\n" +
                "add_" + dir + "_auth=" + hex(req->aucAuthKey, req->stAuthKey.usBits / 8u) + "\n";
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    if (req->ucMsgType == IPSEC_PFKEY_FILL) {
        ((req->stSa.ulFlags & IPSEC_PFKEY_FLAG_INBOUND) != 0 ? g_fill_in : g_fill_out) = true;
        if (g_fill_in && g_fill_out) {
            emit("{\"event\":\"complete\",\"local_port\":" +
                 std::to_string(ntohs(ike::g_usLocalPort)) + ",\"routes\":" +
                 std::to_string(ike::g_ulModeCfgRouteNum) + ",\"ms\":" + elapsed_ms() + "}");
        }
    }
    return 0;
}

// --quick: the data plane's crypto map as the controller configures it
// (one ESP proposal, AES-128 with HMAC-SHA1, tunnel mode).
void quick_policy(uint32_t pfs_group, uint32_t lifetime) {
    static CryptoMapProposal proposal{};
    proposal.usKind = 4;
    proposal.uiAhWord = 0x10001;
    proposal.uiEspWord = (1u << 30) | (1u << 17) | 1u;
    proposal.ucEncapMode = 0;
    g_stCryptoMap.ucPfsGroup = static_cast<uint8_t>(pfs_group);
    g_stCryptoMap.ulLifeSeconds = lifetime;
    g_stCryptoMap.ulLifeKBytes = 0;
    g_stCryptoMap.pstProposal = &proposal;
}

uint32_t send_packet(ike::IPSC_SendMsg *m, void *unused) {
    if (m != nullptr) {
        emit("{\"event\":\"send\",\"flag\":" + std::to_string(m->ulFlag) +
             ",\"len\":" + std::to_string(m->ulLen) + ",\"ms\":" + elapsed_ms() + "}");
    }
    return IPSC_SendPacket(m, unused);
}

// Tests only: the derived keys into a file of the test's own folder.
void write_keys(const ike::exchange *, const ike::ike_phase1_keys *k) {
    int fd = open(g_keys_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string text = "skeyid=" + hex(k->skeyid, k->skeyid_len) + "\n" +
                       "skeyid_d=" + hex(k->skeyid_d, k->skeyid_len) + "\n" +
                       "skeyid_a=" + hex(k->skeyid_a, k->skeyid_len) + "\n" +
                       "skeyid_e=" + hex(k->skeyid_e, k->skeyid_len) + "\n" +
                       "gxy=" + hex(k->g_xy, k->g_xy_len) + "\n" +
                       "enc_key=" + hex(k->enc_key, k->enc_key_len) + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

bool g_modecfg = false;

void on_modecfg(void *, int fail) {
    emit(std::string("{\"event\":\"modecfg\",\"result\":\"") + (fail == 0 ? "done" : "failed") +
         "\",\"routes\":" + std::to_string(ike::g_ulModeCfgRouteNum) + "}");
}

void on_phase1(void *, int fail) {
    // As the negotiation chain does: a phase 1 that died or gave up is
    // reported once (a failed step has reported already).
    if (fail != 0) {
        bool aggressive = ike::ike_peer_S.ulExchangeType == 4;
        ike::exchange_report_failure(
            aggressive ? ike::IKE_ERR_AGGRESSIVE : ike::IKE_ERR_MAIN_MODE,
            aggressive ? "ike aggressive mode negotiate failed" : "ike main mode negotiate failed");
    }
    ike::sa *isakmp = ike::sa_lookup_by_name(g_peer_name.c_str(), 1);
    emit(std::string("{\"event\":\"phase1\",\"result\":\"") +
         (fail == 0 ? "phase 1 done" : "phase 1 failed") +
         "\",\"nat_t_flags\":" + std::to_string(isakmp != nullptr ? isakmp->nat_t_flags : 0) + "}");
    if (fail == 0 && g_modecfg && isakmp != nullptr) {
        std::string name = g_peer_name + ",IpsecPolicy-1";
        ike::exchange_establish_p15(isakmp, 6, name.c_str(), nullptr, nullptr, on_modecfg, nullptr);
    }
}

int start_phase1() {
    // An empty phase-2 policy: phase 1 alone, with the configured peer.
    auto *map = new ike::IKE_MAP_S{};
    ike::map_init(map);
    ike::exchange_establish_p1(0, 0, g_peer_name.c_str(), map, nullptr, on_phase1, nullptr);
    ike::map_release(map);
    return 0;
}

uint32_t notice(uint64_t code, const char *text) {
    char c[32];
    std::snprintf(c, sizeof(c), "0x%llx", static_cast<unsigned long long>(code));
    emit(std::string("{\"event\":\"error\",\"code\":\"") + c + "\",\"text\":\"" +
         (text != nullptr ? text : "") + "\"}");
    return 0;
}

uint32_t addr_of(const char *text, uint64_t *out) {
    uint32_t host = 0;
    if (text == nullptr || VOS_StrToIpAddr(text, &host) != 0) {
        return 1;
    }
    *out = htonl(host);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelk-ike-probe --profile FILE --local A.B.C.D [--secrets FILE|-] "
                 "[--peer A.B.C.D] [--seconds N] [--phase1] [--cert-dir DIR] [--keys FILE] "
                 "[--modecfg] [--quick] [--spi-size 4|8] [--pfs GROUP]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *profile = nullptr;
    const char *secrets = nullptr;
    const char *local = nullptr;
    const char *peer = nullptr;
    long seconds = 0;
    bool phase1 = false;
    bool quick = false;
    uint32_t pfs = 0;
    std::vector<char *> args(argv + 1, argv + argc);
    for (auto it = args.begin(); it != args.end();) {
        if (std::string(*it) == "--phase1") {
            phase1 = true;
            it = args.erase(it);
        } else if (std::string(*it) == "--modecfg") {
            g_modecfg = true;
            it = args.erase(it);
        } else if (std::string(*it) == "--quick") {
            quick = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    argc = static_cast<int>(args.size()) + 1;
    for (size_t k = 0; k < args.size(); k++) {
        argv[k + 1] = args[k];
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--cert-dir") {
            ike::ike_cert_set_dir(argv[i + 1]);
        } else if (opt == "--spi-size") {
            ike::g_uiPfkeySpiSize = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (opt == "--pfs") {
            pfs = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (opt == "--keys") {
            g_keys_file = argv[i + 1];
        } else if (opt == "--profile") {
            profile = argv[i + 1];
        } else if (opt == "--secrets") {
            secrets = argv[i + 1];
        } else if (opt == "--local") {
            local = argv[i + 1];
        } else if (opt == "--peer") {
            peer = argv[i + 1];
        } else if (opt == "--seconds") {
            seconds = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (profile == nullptr || local == nullptr || argc % 2 == 0) {
        return usage();
    }
    (void)vosHandleInit(nullptr);
    (void)vosMemPtInit(nullptr);
    (void)KZQ_MemInit(nullptr);
    ddm_log_SetCallBack(print_log);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    std::string error;
    if (IPSC_Profile_LoadFile(profile, &g_stIPSECConfig, &stLogIn, &error) != 0 ||
        (secrets != nullptr &&
         IPSC_Profile_LoadSecrets(secrets, &g_stIPSECConfig, &stLogIn, &error) != 0)) {
        emit("{\"event\":\"error\",\"reason\":\"profile refused\"}");
        std::fprintf(stderr, "pelk-ike-probe: %s\n", error.c_str());
        return 1;
    }
    const char *peer_text = peer != nullptr                       ? peer
                            : g_stIPSECConfig.uiGatewayIsLns != 0 ? g_stIPSECConfig.szLnsAddr
                                                                  : g_stIPSECConfig.szGatewayAddr;
    if (addr_of(peer_text, &g_pstSocketCfg->ulPeerAddr) != 0 ||
        addr_of(local, &g_pstSocketCfg->ulLocalAddr) != 0) {
        emit("{\"event\":\"error\",\"reason\":\"addresses\"}");
        return 1;
    }
    g_pstSocketCfg->uiIkeSwitch = 1;
    g_pstSocketCfg->uiIkeNatSwitch = 1;
    ike::IKE_ReadConfig(&g_stIPSECConfig);

    ike_probe_register_netc();
    g_pfIPSCChannelBind = bind_channel;
    g_pfIPSCChannelRecv = recv_channel;
    IPSC_COMM_SOCK_INTERFACE_S table{esp_up, nullptr, nullptr};
    (void)IPSC_COMM_SockRecvInterfaceInit(&table);
    IPSC_COMM_RegisterIke();
    ike::IKE_SetOuterEntries(send_packet, process_pfk);
    ike::message_notification_hook = on_notification;
    ike::IKE_SetNotifyPost(notice);
    if (phase1) {
        g_peer_name = peer_text;
        ike::g_stIKEEngineHooks.pfStartNegotiation = start_phase1;
    }
    if (!g_keys_file.empty()) {
        ike::ike_phase1_key_hook = write_keys;
    }
    if (quick) {
        g_peer_name = peer_text;
        g_local_addr = static_cast<uint32_t>(g_pstSocketCfg->ulLocalAddr);
        quick_policy(pfs, g_stIPSECConfig.uiIpsecSaLifetime);
        ike::g_uiDISEnableModeCfg = g_modecfg ? 0 : 1;
        ike::g_stIKEEngineHooks.pfStartNegotiation = ike::pf_key_v2_acquire;
        ike::g_stIKEEngineHooks.pfAcquire = ike::pf_key_v2_notice_acquire;
        ike::g_stIKEEngineHooks.pfExpire = ike::pf_key_v2_notice_expire;
    }

    if (IKE_TaskRun_Init() != 0) {
        emit("{\"event\":\"error\",\"reason\":\"IKE modules initialize failed\"}");
        IKE_TaskRun_UnInit();
        return 1;
    }
    uint32_t rc = ike::IKE_Init(&ike::g_stIKECfg);
    emit("{\"event\":\"ready\",\"init\":" + std::to_string(rc) + ",\"psk_left_in_config\":" +
         (g_stIPSECConfig.szPreSharedKey[0] != '\0' ? "true" : "false") + "}");

    auto start = std::chrono::steady_clock::now();
    auto next_tick = start + std::chrono::seconds(1);
    while (!g_stop.load() && rc == 0) {
        std::vector<pollfd> fds;
        for (const auto &[fd, ch] : g_channels) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        auto now = std::chrono::steady_clock::now();
        if (seconds > 0 && now - start >= std::chrono::seconds(seconds)) {
            break;
        }
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count());
        (void)poll(fds.data(), fds.size(), wait > 0 ? wait : 0);
        for (const pollfd &p : fds) {
            if ((p.revents & POLLIN) != 0) {
                Channel ch = g_channels[p.fd];
                (void)ch.cb(static_cast<uint32_t>(p.fd), CSWM_EV_READ, ch.user);
            }
        }
        if (std::chrono::steady_clock::now() >= next_tick) {
            ike::IKE_ProcessTimer();
            next_tick += std::chrono::seconds(1);
        }
    }
    // What follows this line is what the stop itself sends.
    emit("{\"event\":\"stopping\"}");
    ike::IKE_DeleteAllSA_Proc();
    IKE_TaskRun_UnInit();
    g_stCryptoMap.pstProposal = nullptr;
    emit("{\"event\":\"stopped\"}");
    return rc == 0 ? 0 : 1;
}
