#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsec/ah/ipsec_ah.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"

namespace pelk::ipsec::testing {
namespace {

constexpr uint32_t kMid = 0x2010000;

std::mutex g_mu;
Recorders g_rec;
uint32_t g_send_result = 0;

uint32_t RecordSend(IPSEC_SEND_MSG_S *msg, uint64_t /*unused*/) {
    std::vector<uint8_t> bytes(msg->pucData, msg->pucData + msg->ulLength);
    (void)VOS_Free(msg->pucData);  // the send owns the buffer
    const std::lock_guard lock(g_mu);
    g_rec.sent.push_back({std::move(bytes), msg->ulSockFlag});
    return g_send_result;
}

uint32_t RecordNotice(IPSEC_PFKEY_NOTIFY_S *notice) {
    const std::lock_guard lock(g_mu);
    g_rec.notices.push_back(*notice);
    return 0;
}

uint32_t RecordReceive(MBUF *m, uint64_t /*length*/) {
    std::vector<uint8_t> bytes = Flat(m);
    (void)MBUF_Destroy(m);
    const std::lock_guard lock(g_mu);
    g_rec.received.push_back(std::move(bytes));
    return 0;
}

uint32_t RecordComplete(uint32_t code) {
    const std::lock_guard lock(g_mu);
    g_rec.completes.push_back(code);
    return 0;
}

void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

ipsc::ManualClock &EntryClock() {
    static auto *clock = new ipsc::ManualClock();  // outlives every timer
    return *clock;
}

}  // namespace

uint32_t Addr(const char *dotted) {
    in_addr a{};
    (void)inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

IKE_PFKEY_ADDR_S SockAddr(uint32_t addr) {
    IKE_PFKEY_ADDR_S a{};
    a.ucLen = sizeof a;
    a.ucFamily = 2;
    a.uiAddr = addr;
    return a;
}

IKE_PFKEY_MSG_S MakeAdd(const SaSpec &sa_def, uint32_t src, uint32_t dst, uint64_t flags,
                        uint8_t satype) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_ADD;
    req.ucSaType = satype;
    req.stSa = {
        6,  1,    htonl(sa_def.spi), 32, IPSEC_PFKEY_SASTATE_MATURE, sa_def.auth, sa_def.enc,
        {}, flags};
    req.stHard.usLen = 10;
    req.stHard.usExtType = 3;
    req.stSoft.usLen = 10;
    req.stSoft.usExtType = 4;
    req.stSrc = SockAddr(src);
    req.stDst = SockAddr(dst);
    req.stAuthKey.usExtType = 8;
    req.stAuthKey.usBits = static_cast<uint16_t>(sa_def.auth_key.size() * 8);
    if (!sa_def.auth_key.empty()) {
        std::memcpy(req.aucAuthKey, sa_def.auth_key.data(),
                    std::min(sa_def.auth_key.size(), sizeof req.aucAuthKey));
    }
    req.stEncKey.usExtType = 9;
    req.stEncKey.usBits = static_cast<uint16_t>(sa_def.enc_key.size() * 8);
    if (!sa_def.enc_key.empty()) {
        std::memcpy(req.aucEncKey, sa_def.enc_key.data(),
                    std::min(sa_def.enc_key.size(), sizeof req.aucEncKey));
    }
    return req;
}

IKE_PFKEY_MSG_S MakeFill(uint32_t spi, uint32_t dst, bool inbound, uint16_t port, uint8_t satype) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_FILL;
    req.ucSaType = satype;
    req.stSa.usLen = 6;
    req.stSa.usExtType = 1;
    req.stSa.uiSpi = htonl(spi);
    req.stSa.ulFlags = inbound ? IPSEC_PFKEY_FLAG_INBOUND : 0;
    req.stDst = SockAddr(dst);
    req.usPort1 = htons(port);
    req.usPort2 = htons(port);
    return req;
}

IKE_PFKEY_MSG_S MakeDelete(uint32_t spi, uint32_t src, uint32_t dst, uint8_t satype,
                           uint64_t flags) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_DELETE;
    req.ucSaType = satype;
    req.stSa.usLen = 6;
    req.stSa.usExtType = 1;
    req.stSa.uiSpi = htonl(spi);
    req.stSa.ulFlags = flags;
    req.stSrc = SockAddr(src);
    req.stDst = SockAddr(dst);
    return req;
}

IKE_PFKEY_MSG_S MakeGroup(uint32_t spi1, uint32_t spi2, uint32_t dst, uint8_t satype1,
                          uint8_t satype2) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_GROUP;
    req.ucSaType = satype1;
    req.ucSaType2 = satype2;
    req.stSa.uiSpi = htonl(spi1);
    req.stSa2.uiSpi = htonl(spi2);
    req.stSa2.usExtType = 19;
    req.stDst = SockAddr(dst);
    req.stDst2 = SockAddr(dst);
    return req;
}

Peer::Peer(const SaSpec &sa_def, uint32_t src, uint32_t dst) {
    ipsec_init_info info{};
    info.pucEncKey = sa_def.enc_key.data();
    info.usEncKeyLen = static_cast<uint16_t>(sa_def.enc_key.size());
    info.pucAuthKey = sa_def.auth_key.data();
    info.usAuthKeyLen = static_cast<uint16_t>(sa_def.auth_key.size());
    info.ucEncAlg = sa_def.enc;
    info.ucAuthAlg = sa_def.auth;
    sa_.uiSpi = htonl(sa_def.spi);
    sa_.ucProto = IPSEC_PROTO_ESP;
    sa_.ulFlags = TDBF_TUNNELING;
    sa_.stSrc = IPSEC_UlongAddrToUnionAddr(src);
    sa_.stDst = IPSEC_UlongAddrToUnionAddr(dst);
    ok_ = ESP_New_Init(&sa_, nullptr, &info) == 0;
    sa_.ucReplayWindow = 0;  // a peer opens whatever it is shown
}

Peer::~Peer() {
    (void)ESP_New_Zeroize(&sa_);
}

std::vector<uint8_t> Peer::Seal(const std::vector<uint8_t> &inner) {
    MBUF *m = ToMbuf(inner);
    if (m == nullptr || IPE4_Output(m, &sa_, &m) != 0 || ESP_New_Output(m, &sa_, &m) != 0) {
        return {};
    }
    std::vector<uint8_t> out = Flat(m);
    (void)MBUF_Destroy(m);
    return out;
}

std::vector<uint8_t> Peer::Open(const std::vector<uint8_t> &outer) {
    MBUF *m = ToMbuf(outer);
    if (m == nullptr) {
        return {};
    }
    m = ESP_New_Input(m, &sa_);
    if (m == nullptr || IPE4_StripOuterIPHeader(m) != 0) {
        return {};
    }
    std::vector<uint8_t> out = Flat(m);
    (void)MBUF_Destroy(m);
    return out;
}

std::vector<uint8_t> UdpPacket(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                               const std::vector<uint8_t> &payload, uint8_t flags_hi) {
    std::vector<uint8_t> p(28 + payload.size());
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(p.size()));
    Put16(&p[4], 0x1234);
    p[6] = flags_hi;
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    Put16(&p[20], sport);
    Put16(&p[22], dport);
    Put16(&p[24], static_cast<uint16_t>(8 + payload.size()));
    if (!payload.empty()) {
        std::memcpy(&p[28], payload.data(), payload.size());
    }
    return p;  // UDP checksum 0: allowed over IPv4 (RFC 768)
}

std::vector<uint8_t> Flat(const MBUF *m) {
    std::vector<uint8_t> out(m->ulTotalDataLength + 1);
    if (MBUF_CopyDataFromMBufToBuffer(m, 0, m->ulTotalDataLength, out.data()) != 0) {
        std::abort();
    }
    out.pop_back();
    return out;
}

MBUF *ToMbuf(const std::vector<uint8_t> &bytes, uint64_t headroom) {
    static const uint8_t kNone = 0;
    return MBUF_CreateByCopyBuffer(headroom, bytes.size(), bytes.empty() ? &kNone : bytes.data(),
                                   MBUF_TYPE_DATA, kMid);
}

IPSEC_CFG_S DefaultConfig() {
    IPSEC_CFG_S cfg{};
    cfg.ulLifeKBytes = 1843200;
    cfg.ulLifeSeconds = 3600;
    cfg.stProposal.uiAhWord = 0x10001;
    cfg.stProposal.uiEspWord = (1U << 30) | (1U << 17) | 1U;  // AES-128, HMAC-SHA1
    cfg.stProposal.usKind = 4;
    return cfg;
}

void InstallRecorders() {
    ipsc::StartMemoryForTest();
    IPSEC_BindOuter(RecordSend, RecordNotice);
    const IPSEC_CFG_S cfg = DefaultConfig();
    if (IPSEC_Init(&cfg) != 0) {
        std::abort();
    }
    IPSEC_MSG_REG_S reg{IPSEC_REG_RECV_DATA, reinterpret_cast<void *>(&RecordReceive)};
    (void)IPSEC_ProcessMsg(&reg);
    reg = {IPSEC_REG_COMPLETE, reinterpret_cast<void *>(&RecordComplete)};
    (void)IPSEC_ProcessMsg(&reg);
    (void)TakeRecords();
}

Recorders TakeRecords() {
    const std::lock_guard lock(g_mu);
    Recorders out = std::move(g_rec);
    g_rec = Recorders{};
    return out;
}

void SetSendResult(uint32_t result) {
    const std::lock_guard lock(g_mu);
    g_send_result = result;
}

std::vector<SaSpec> EntrySas() {
    std::vector<uint8_t> aes(16);
    std::vector<uint8_t> sha(20);
    for (size_t i = 0; i < aes.size(); ++i) {
        aes[i] = static_cast<uint8_t>(0x10 + i);
    }
    for (size_t i = 0; i < sha.size(); ++i) {
        sha[i] = static_cast<uint8_t>(0x80 + i);
    }
    return {
        {0x1001, ESP_ENC_AES, aes, ESP_AUTH_HMAC_SHA1, sha},
        {0x1002, ESP_ENC_AES, aes, 0, {}},
        {0x1003, ESP_ENC_NULL, {}, 0, {}},
        {0x1004, 0, {}, ESP_AUTH_HMAC_SHA1, sha, IPSEC_SATYPE_AH},
    };
}

size_t packet_input(std::span<const uint8_t> data) {
    if (data.empty()) {
        return 0;
    }
    ipsc::StartMemoryForTest();
    static ipsc::ScopedClock use(&EntryClock());
    (void)IPSEC_Release();
    const uint64_t before = ipsc::EngineMemoryFree();
    InstallRecorders();
    const uint32_t local = Addr(kLocal);
    const uint32_t peer = Addr(kPeer);
    const std::vector<SaSpec> sas = EntrySas();
    for (const SaSpec &sa_def : sas) {
        IKE_PFKEY_MSG_S add =
            MakeAdd(sa_def, peer, local, IPSEC_PFKEY_FLAG_UDP_TUNNEL, sa_def.satype);
        if (IPSEC_ProcessPFK(&add) != 0) {
            std::abort();
        }
    }
    // Only the inbound half of the pair is accepted: the first byte names it.
    const SaSpec &chosen = sas[(data[0] & 3U) % sas.size()];
    IKE_PFKEY_MSG_S fill = MakeFill(chosen.spi, local, true, 4500, chosen.satype);
    if (IPSEC_ProcessPFK(&fill) != 0) {
        std::abort();
    }
    std::vector<uint8_t> packet;
    const auto rest = data.subspan(1);
    if ((data[0] & 0x80) != 0) {
        packet.assign(rest.begin(), rest.end());
    } else {
        packet = UdpPacket(peer, local, 0, 0, {});
        packet.resize(20);
        packet.insert(packet.end(), rest.begin(), rest.end());
        Put16(&packet[2], static_cast<uint16_t>(packet.size()));
        packet[9] = chosen.satype == IPSEC_SATYPE_AH ? IPSEC_PROTO_AH : IPSEC_PROTO_ESP;
        packet[10] = 0;
        packet[11] = 0;
    }
    MBUF *m = ToMbuf(packet);
    if (m != nullptr) {
        const uint64_t hlen = packet.empty() ? 20 : static_cast<uint64_t>(packet[0] & 0x0F) * 4;
        (void)IPSEC_ProcessDataUp(m, hlen);
    }
    const Recorders rec = TakeRecords();
    for (const auto &inner : rec.received) {
        // A delivered packet is a whole IPv4 packet.
        if (inner.size() < 20 || (inner[0] >> 4) != 4 ||
            static_cast<size_t>((inner[2] << 8) | inner[3]) != inner.size()) {
            std::abort();
        }
    }
    (void)IPSEC_Release();
    if (ipsc::EngineMemoryFree() != before) {
        std::abort();
    }
    return rec.received.size();
}

std::vector<uint8_t> AhSeal(const SaSpec &sa_def, const std::vector<uint8_t> &inner) {
    tdb sa{};
    ipsec_init_info info{};
    info.ucAuthAlg = sa_def.auth;
    info.pucAuthKey = sa_def.auth_key.data();
    info.usAuthKeyLen = static_cast<uint16_t>(sa_def.auth_key.size());
    sa.uiSpi = htonl(sa_def.spi);
    sa.ucProto = IPSEC_PROTO_AH;
    if (AH_New_Init(&sa, nullptr, &info) != 0) {
        return {};
    }
    // The outer header the entry puts in front of a wrapped input.
    std::vector<uint8_t> packet = UdpPacket(Addr(kPeer), Addr(kLocal), 0, 0, {});
    packet.resize(20);
    packet.insert(packet.end(), inner.begin(), inner.end());
    Put16(&packet[2], static_cast<uint16_t>(packet.size()));
    packet[9] = IPSEC_PROTO_IPIP;
    packet[10] = 0;
    packet[11] = 0;
    MBUF *m = ToMbuf(packet);
    std::vector<uint8_t> out;
    if (m != nullptr && AH_New_Output(m, &sa, &m) == 0) {
        out = Flat(m);
        (void)MBUF_Destroy(m);
    }
    (void)AH_New_Zeroize(&sa);
    return out;
}

std::vector<Seed> good_inputs() {
    std::vector<Seed> seeds;
    const uint32_t local = Addr(kLocal);
    const uint32_t peer = Addr(kPeer);
    ipsc::StartMemoryForTest();
    // Fixed IVs: the corpus is the same on every regeneration.
    ipsc::SeededRandom seeded(52);
    const ipsc::ScopedRandom use(&seeded);
    int n = 0;
    for (const SaSpec &sa_def : EntrySas()) {
        for (size_t size : {0, 1, 100, 1300}) {
            std::vector<uint8_t> payload(size, static_cast<uint8_t>(size));
            const std::vector<uint8_t> inner =
                UdpPacket(Addr("198.18.1.1"), Addr("198.18.1.2"), 1701, 1701, payload);
            std::vector<uint8_t> outer;
            if (sa_def.satype == IPSEC_SATYPE_AH) {
                outer = AhSeal(sa_def, inner);
            } else {
                Peer sealer(sa_def, peer, local);
                outer = sealer.Seal(inner);
            }
            std::vector<uint8_t> wrapped{static_cast<uint8_t>(n)};
            wrapped.insert(wrapped.end(), outer.begin() + 20, outer.end());
            seeds.push_back({"wrapped-" + std::to_string(n) + "-" + std::to_string(size), wrapped});
            std::vector<uint8_t> raw{static_cast<uint8_t>(0x80 | n)};
            raw.insert(raw.end(), outer.begin(), outer.end());
            seeds.push_back({"raw-" + std::to_string(n) + "-" + std::to_string(size), raw});
        }
        ++n;
    }
    return seeds;
}

}  // namespace pelk::ipsec::testing
