/*
 * Feeds datagrams to the ESP socket's handler and builds the corpus for it. esp_datagrams starts a
 * receive side, passes each length-prefixed record to IPSEC_SOCK_Handler, counts what reached
 * L2tpRecorder and stops again. good_inputs works the other way round: it builds inner packets,
 * seals them and frames them in the same input format. Both directions pick the SA through Chosen,
 * so a seed's first byte names the SA that sealed its packets. The recorder, the memory mark and
 * the socket tables are shared by the whole process, so one run must be stopped before the next
 * starts.
 */
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/bytes/byte_io.h"
#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsec/ah/ipsec_ah.h"
#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"

namespace pelk::ipsec::task_fuzz {
namespace {

using testing::SaSpec;
using Bytes = std::vector<uint8_t>;

std::mutex g_mu;
std::vector<Bytes> g_delivered;
// Free engine memory as it was before the modules were set up; the stop demands exactly this value
// again.
uint64_t g_memory_before = 0;

// Built on first use, before the static ScopedClock that points to it, and so destroyed after it
// at exit.
ipsc::ManualClock &EntryClock() {
    static ipsc::ManualClock clock;
    return clock;
}

// The message's buffer belongs to whoever takes the message, so dropping it means freeing it here.
uint32_t DropSend(IPSEC_SEND_MSG_S *msg, uint64_t /*unused*/) {
    (void)VOS_Free(msg->pucData);
    return 0;
}

uint32_t IgnoreNotice(IPSEC_PFKEY_NOTIFY_S * /*notice*/) {
    return 0;
}

uint32_t DataPlaneUp(MBUF *m, uint32_t hlen) {
    return IPSEC_ProcessDataUp(m, hlen);
}

uint32_t L2tpRecorder(MBUF *m, uint32_t len) {
    Bytes bytes = testing::Flat(m);
    (void)MBUF_Destroy(m);
    // What L2TP may rely on: one whole IPv4/UDP datagram, not a fragment,
    // and the length it is told is the datagram's.
    const bool whole = bytes.size() >= 28 && (bytes[0] >> 4) == 4 && (bytes[0] & 0x0F) >= 5 &&
                       static_cast<size_t>((bytes[2] << 8) | bytes[3]) == bytes.size() &&
                       ((bytes[6] & 0xBF) | bytes[7]) == 0 && bytes[9] == 17 && len == bytes.size();
    // The mask 0xBF ignores only the don't-fragment bit: flag bytes 40 00 pass, while 20 00 (more
    // fragments) or 00 4B (an offset) abort. 28 bytes are the smallest IPv4 head plus a UDP head.
    if (!whole) {
        std::abort();
    }
    const std::lock_guard lock(g_mu);
    g_delivered.push_back(std::move(bytes));
    return 0;
}

void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Only the low two bits count, so selector 6 picks entry 2; the modulo keeps the index inside a
// list shorter than four. The list is static, so the reference stays valid.
const SaSpec &Chosen(uint8_t selector) {
    static const std::vector<SaSpec> sas = testing::EntrySas();
    return sas[(selector & 3U) % sas.size()];
}

}  // namespace

void StartReceiveSide(uint8_t selector) {
    ipsc::StartMemoryForTest();
    // Static, so the manual clock is installed at the first start and remains in use for later
    // runs.
    static ipsc::ScopedClock use(&EntryClock());
    // Must be read before the init calls below, or memory they keep would be missing from the
    // comparison at the stop.
    g_memory_before = ipsc::EngineMemoryFree();
    {
        const std::lock_guard lock(g_mu);
        g_delivered.clear();
    }
    *g_pstSocketCfg = IPSC_SOCKET_CFG_S{};
    g_pstSocketCfg->ulPeerAddr = testing::Addr(testing::kPeer);
    g_pstSocketCfg->ulLocalAddr = testing::Addr(testing::kLocal);
    // The table is copied by the init call, so a local is enough. The IKE entry stays empty
    // because this target has no IKE.
    IPSC_COMM_SOCK_INTERFACE_S table{DataPlaneUp, nullptr, L2tpRecorder};
    IPSEC_BindOuter(DropSend, IgnoreNotice);
    const IPSEC_CFG_S cfg = testing::DefaultConfig();
    if (IPSC_COMM_SockRecvInterfaceInit(&table) != 0 || IPSEC_TaskRun_Init() != 0 ||
        IPSEC_Init(&cfg) != 0) {
        std::abort();
    }
    const uint32_t local = testing::Addr(testing::kLocal);
    const uint32_t peer = testing::Addr(testing::kPeer);
    // All SAs are added in every run; the fill after the loop names only the SPI of the chosen
    // one.
    for (const SaSpec &sa_def : testing::EntrySas()) {
        IKE_PFKEY_MSG_S add =
            testing::MakeAdd(sa_def, peer, local, IPSEC_PFKEY_FLAG_UDP_TUNNEL, sa_def.satype);
        if (IPSEC_ProcessPFK(&add) != 0) {
            std::abort();
        }
    }
    const SaSpec &chosen = Chosen(selector);
    IKE_PFKEY_MSG_S fill = testing::MakeFill(chosen.spi, local, true, 4500, chosen.satype);
    if (IPSEC_ProcessPFK(&fill) != 0) {
        std::abort();
    }
}

void StopReceiveSide() {
    IPSEC_TaskRun_UnInit();
    // The controller's stop deletes the tick.
    if (g_uiIKETimer != 0) {
        (void)IPSC_Timer_Delete(g_uiIKETimer);
        // Cleared so that a later stop does not delete the same timer again.
        g_uiIKETimer = 0;
    }
    // Comes last, since the task and its timer have to be gone before the two values can match.
    if (ipsc::EngineMemoryFree() != g_memory_before) {
        std::abort();
    }
}

std::vector<Bytes> TakeDelivered() {
    const std::lock_guard lock(g_mu);
    std::vector<Bytes> out = std::move(g_delivered);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    g_delivered.clear();
    return out;
}

size_t esp_datagrams(std::span<const uint8_t> data) {
    pelk::ByteReader r(data);
    uint8_t selector = 0;
    if (!r.read_u8(selector)) {
        return 0;
    }
    StartReceiveSide(selector);
    uint16_t len = 0;
    // A length beyond the end is cut to what is left: 00 64 followed by ten bytes gives one
    // datagram of 10, and the next read ends the loop. A length of 0 is passed on as a null
    // pointer.
    while (r.read_u16be(len)) {
        const size_t n = len < r.remaining() ? len : r.remaining();
        const uint8_t *bytes = r.cursor();
        if (!r.skip(n)) {
            break;
        }
        // The socket's record is the user data of every call.
        (void)IPSEC_SOCK_Handler(n == 0 ? nullptr : bytes, static_cast<int32_t>(n),
                                 &g_stESPSockinfo);
    }
    const size_t delivered = TakeDelivered().size();
    StopReceiveSide();
    return delivered;
}

// Lengths are written high byte first, 300 as 01 2C. A datagram must stay below 65536 bytes to fit
// the field.
Bytes Input(uint8_t selector, const std::vector<Bytes> &datagrams) {
    Bytes out{selector};
    for (const Bytes &d : datagrams) {
        out.push_back(static_cast<uint8_t>(d.size() >> 8));
        out.push_back(static_cast<uint8_t>(d.size()));
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

Bytes InnerUdp(uint16_t id, size_t payload) {
    Bytes body(payload);
    for (size_t i = 0; i < payload; ++i) {
        body[i] = static_cast<uint8_t>(i * 7 + id);
    }
    Bytes p = testing::UdpPacket(testing::Addr("198.18.1.1"), testing::Addr("198.18.1.2"), 1701,
                                 1701, body);
    Put16(&p[4], id);
    // The id has just changed, so the head checksum is computed anew; its field must be zero while
    // summing, and the result is stored without a byte swap.
    p[10] = 0;
    p[11] = 0;
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    return p;
}

// Expects a 20-byte head without options, a range inside the datagram and an offset divisible by
// 8, since the field counts units of 8 bytes: offset 600 is stored as 75 (0x4B).
Bytes InnerFragment(const Bytes &datagram, size_t offset, size_t len, bool more) {
    Bytes f(datagram.begin(), datagram.begin() + 20);
    f.insert(f.end(), datagram.begin() + 20 + static_cast<std::ptrdiff_t>(offset),
             datagram.begin() + 20 + static_cast<std::ptrdiff_t>(offset + len));
    Put16(&f[2], static_cast<uint16_t>(f.size()));
    Put16(&f[6], static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
    f[10] = 0;
    f[11] = 0;
    const uint16_t sum = IN_CksumBuffer(f.data(), 20);
    std::memcpy(&f[10], &sum, 2);
    return f;
}

std::vector<Bytes> Sealed(uint8_t selector, const std::vector<Bytes> &inner) {
    const SaSpec &sa_def = Chosen(selector);
    const uint32_t peer = testing::Addr(testing::kPeer);
    const uint32_t local = testing::Addr(testing::kLocal);
    std::vector<Bytes> out;
    if (sa_def.satype != IPSEC_SATYPE_AH) {
        testing::Peer sealer(sa_def, peer, local);
        for (const Bytes &p : inner) {
            out.push_back(sealer.Seal(p));
        }
        return out;
    }
    // AH packets are made with the AH transform itself on a local SA. One SA serves all packets of
    // the call, so its state carries over from one to the next.
    tdb sa{};
    ipsec_init_info info{};
    info.ucAuthAlg = sa_def.auth;
    info.pucAuthKey = sa_def.auth_key.data();
    info.usAuthKeyLen = static_cast<uint16_t>(sa_def.auth_key.size());
    sa.uiSpi = htonl(sa_def.spi);
    sa.ucProto = IPSEC_PROTO_AH;
    if (AH_New_Init(&sa, nullptr, &info) != 0) {
        std::abort();
    }
    for (const Bytes &p : inner) {
        // Tunnel mode: an outer header from the peer, the inner packet behind it.
        Bytes packet = testing::UdpPacket(peer, local, 0, 0, {});
        // UdpPacket with an empty body yields 28 bytes; cutting to 20 keeps just the IPv4 head.
        packet.resize(20);
        packet.insert(packet.end(), p.begin(), p.end());
        Put16(&packet[2], static_cast<uint16_t>(packet.size()));
        packet[9] = IPSEC_PROTO_IPIP;
        MBUF *m = testing::ToMbuf(packet);
        // The output may hand back another mbuf through its last argument, so m is read again only
        // after the call.
        if (m == nullptr || AH_New_Output(m, &sa, &m) != 0) {
            std::abort();
        }
        out.push_back(testing::Flat(m));
        (void)MBUF_Destroy(m);
    }
    (void)AH_New_Zeroize(&sa);
    return out;
}

std::vector<Seed> good_inputs() {
    ipsc::StartMemoryForTest();
    // Fixed IVs: the corpus is the same on every regeneration.
    ipsc::SeededRandom seeded(53);
    const ipsc::ScopedRandom use(&seeded);
    std::vector<Seed> seeds;
    const Bytes whole = InnerUdp(0x100, 100);
    // 1200 payload bytes and the 8-byte UDP head make 1208 bytes behind the IPv4 head, which the
    // two fragments split into 600 and 608.
    const Bytes big = InnerUdp(0x200, 1200);
    const Bytes first = InnerFragment(big, 0, 600, true);
    const Bytes second = InnerFragment(big, 600, 608, false);
    for (uint8_t selector = 0; selector < 4; ++selector) {
        const std::string tag = std::to_string(selector);
        seeds.push_back({"whole-" + tag, Input(selector, Sealed(selector, {whole}))});
        seeds.push_back({"fragments-" + tag, Input(selector, Sealed(selector, {first, second}))});
        seeds.push_back(
            {"last-first-" + tag, Input(selector, Sealed(selector, {second, whole, first}))});
    }
    return seeds;
}

}  // namespace pelk::ipsec::task_fuzz
