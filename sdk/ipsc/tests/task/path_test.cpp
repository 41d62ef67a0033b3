// The whole L2TP/IPsec data path in one process, with the inner-UDP driver
// where L2TP stands: the task adapter started as the controller starts it,
// the data plane holding a pair installed through PF_KEY, datagrams sent
// through IPSEC_ProcessDataDown leaving on the NAT-T socket as ESP in UDP,
// and the peer's answers (sealed outside the data plane) coming back through
// the UDP 4500 handler or the ESP socket, decrypted, reassembled and handed
// to the driver once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_state.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/tests/task/inner_udp_driver.h"
#include "sdk/ipsc/tests/task/task_fixture.h"

namespace {

using namespace pelk::ipsec::task_test;
namespace io = pelk::ipsec::testing;
namespace tf = pelk::ipsec::task_fuzz;

// The engine's wiring of the data plane's send slot to the controller
// sockets: the same record layout, the send owns the buffer.
uint32_t SendThroughSockets(IPSEC_SEND_MSG_S *msg, uint64_t /*unused*/) {
    ike::IPSC_SendMsg record{msg->pucData, msg->ulLength, msg->ulSockFlag, 0};
    return IPSC_SendPacket(&record, nullptr);
}

uint32_t IgnoreNotice(IPSEC_PFKEY_NOTIFY_S * /*notice*/) {
    return 0;
}

uint32_t DataPlaneUp(MBUF *m, uint32_t hlen) {
    return IPSEC_ProcessDataUp(m, hlen);
}

std::vector<uint8_t> Key(size_t n, uint8_t seed) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<uint8_t>(seed + 5 * i);
    }
    return k;
}

// A gateway-side UDP datagram to our L2TP port.
Bytes FromGateway(uint16_t id, const Bytes &payload) {
    Bytes p = io::UdpPacket(PeerAddr(), LocalAddr(), 1701, 1701, payload);
    p[4] = static_cast<uint8_t>(id >> 8);
    p[5] = static_cast<uint8_t>(id);
    p[10] = 0;
    p[11] = 0;
    const uint16_t sum = IN_CksumBuffer(p.data(), 20);
    std::memcpy(&p[10], &sum, 2);
    return p;
}

// The fragments a gateway would send for p at an MTU of mtu bytes.
std::vector<Bytes> Fragments(const Bytes &p, size_t mtu) {
    std::vector<Bytes> out;
    const size_t body = p.size() - 20;
    const size_t step = (mtu - 20) / 8 * 8;
    for (size_t off = 0; off < body; off += step) {
        const size_t len = std::min(step, body - off);
        out.push_back(tf::InnerFragment(p, off, len, off + len < body));
    }
    return out;
}

class PathTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        driver_ = std::make_unique<InnerUdpDriver>(LocalAddr(), PeerAddr());
        g_stIPSCCOMMSockInterface.pfIpsecDataUp = DataPlaneUp;
        IPSEC_BindOuter(SendThroughSockets, IgnoreNotice);
        g_pstSocketCfg->uiEspSwitch = 1;
        g_pstSocketCfg->uiIkeSwitch = 1;
        g_pstSocketCfg->uiIkeNatSwitch = 1;
        IPSC_CONFIG_S cfg{};
        cfg.uiEspAlgFlag1 = 1U << 30;
        cfg.uiEspAlgFlag2 = 1U << 17;
        cfg.uiIpsecSaLifetime = 3600;
        // The controller's order: configuration, task start, data plane start.
        ASSERT_EQ(IPSec_ReadConfig(&cfg), 0u);
        ASSERT_EQ(IPSEC_TaskRun_Init(), 0u) << log_.Dump();
        ASSERT_EQ(IPSEC_Init(&g_stIPSecCfg), 0u);
        // The NAT-T socket the IKE's task would open.
        ASSERT_EQ(IPSC_COMM_InitUDP(&g_stIKENATSockinfo, IPSC_SOCK_IKE_NAT), 0u) << log_.Dump();
        ASSERT_EQ(IPSC_COMM_ConnSetopt(IPSC_SOCK_IKE_NAT), 0u);
    }

    void InstallPair(const io::SaSpec &out, const io::SaSpec &in) {
        IKE_PFKEY_MSG_S add_out = io::MakeAdd(out, LocalAddr(), PeerAddr());
        IKE_PFKEY_MSG_S add_in = io::MakeAdd(in, PeerAddr(), LocalAddr());
        IKE_PFKEY_MSG_S fill_in = io::MakeFill(in.spi, LocalAddr(), true);
        IKE_PFKEY_MSG_S fill_out = io::MakeFill(out.spi, PeerAddr(), false);
        ASSERT_EQ(IPSEC_ProcessPFK(&add_out), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&add_in), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill_in), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill_out), 0u);
    }

    void RemovePair(const io::SaSpec &out, const io::SaSpec &in) {
        IKE_PFKEY_MSG_S del_out = io::MakeDelete(out.spi, LocalAddr(), PeerAddr());
        IKE_PFKEY_MSG_S del_in = io::MakeDelete(in.spi, PeerAddr(), LocalAddr());
        ASSERT_EQ(IPSEC_ProcessPFK(&del_out), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&del_in), 0u);
    }

    // An ESP packet from the peer as it arrives on UDP 4500: without its
    // outer IPv4 header, the SPI first.
    static uint32_t OnUdp4500(const Bytes &outer) {
        return IKE_NATSock_Handler(outer.data() + 20, static_cast<int32_t>(outer.size() - 20),
                                   &g_stIKENATSockinfo);
    }

    std::unique_ptr<InnerUdpDriver> driver_;
};

struct Suite {
    const char *name;
    uint8_t enc;
    size_t enc_len;
    uint8_t auth;
    size_t auth_len;
};

TEST_F(PathTest, InnerUdpRoundTripsAndLargeDatagramsArriveReassembledOnce) {
    const Suite suites[] = {
        {"aes128-sha1", ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20},
        {"aes128-sha256", ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA256, 32},
        {"aes128-md5", ESP_ENC_AES, 16, ESP_AUTH_HMAC_MD5, 16},
        {"aes256-sha1", ESP_ENC_AES, 32, ESP_AUTH_HMAC_SHA1, 20},
        {"aes256-sha256", ESP_ENC_AES, 32, ESP_AUTH_HMAC_SHA256, 32},
        {"aes256-md5", ESP_ENC_AES, 32, ESP_AUTH_HMAC_MD5, 16},
        {"3des-sha1", ESP_ENC_3DES, 24, ESP_AUTH_HMAC_SHA1, 20},
        {"3des-sha256", ESP_ENC_3DES, 24, ESP_AUTH_HMAC_SHA256, 32},
        {"3des-md5", ESP_ENC_3DES, 24, ESP_AUTH_HMAC_MD5, 16},
    };
    uint32_t n = 0;
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.name);
        ++n;
        const io::SaSpec out{0xA000 + n, s.enc, Key(s.enc_len, 0x10 + n), s.auth,
                             Key(s.auth_len, 0x40 + n)};
        const io::SaSpec in{0xB000 + n, s.enc, Key(s.enc_len, 0x20 + n), s.auth,
                            Key(s.auth_len, 0x60 + n)};
        InstallPair(out, in);
        W().sent.clear();

        // Out: one ESP-in-UDP datagram on the NAT-T socket, nothing else.
        const Bytes hello(40 + n, static_cast<uint8_t>(n));
        ASSERT_EQ(driver_->Send(hello), 0u) << log_.Dump();
        ASSERT_EQ(W().sent.size(), 1u);
        EXPECT_EQ(W().sent[0].to, "198.18.0.1:4500");
        const Bytes &wire = W().sent[0].bytes;
        ASSERT_GE(wire.size(), 8u);
        EXPECT_EQ((uint32_t{wire[0]} << 24) | (uint32_t{wire[1]} << 16) | (uint32_t{wire[2]} << 8) |
                      wire[3],
                  out.spi);
        Bytes outer = io::UdpPacket(LocalAddr(), PeerAddr(), 0, 0, {});
        outer.resize(20);
        outer.insert(outer.end(), wire.begin(), wire.end());
        outer[2] = static_cast<uint8_t>(outer.size() >> 8);
        outer[3] = static_cast<uint8_t>(outer.size());
        outer[9] = 50;
        io::Peer gateway_in(out, LocalAddr(), PeerAddr());
        const Bytes inner = gateway_in.Open(outer);
        ASSERT_GE(inner.size(), 28u);
        EXPECT_EQ(Bytes(inner.begin() + 28, inner.end()), hello);
        EXPECT_EQ((inner[20] << 8) | inner[21], 1701);
        EXPECT_EQ((inner[22] << 8) | inner[23], 1701);

        // Back: the echo through UDP 4500, then a 3000-byte datagram in
        // three fragments, then one more echo through the ESP socket.
        io::Peer gateway_out(in, PeerAddr(), LocalAddr());
        ASSERT_EQ(OnUdp4500(gateway_out.Seal(FromGateway(1, hello))), 0u);
        std::vector<InnerDatagram> got = driver_->Take();
        ASSERT_EQ(got.size(), 1u) << log_.Dump();
        EXPECT_EQ(got[0].payload, hello);
        EXPECT_EQ(got[0].src, PeerAddr());
        EXPECT_EQ(got[0].dport, 1701);

        Bytes big(3000);
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<uint8_t>(i * 13 + n);
        }
        const std::vector<Bytes> pieces = Fragments(FromGateway(2, big), 1400);
        ASSERT_EQ(pieces.size(), 3u);
        for (size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_EQ(OnUdp4500(gateway_out.Seal(pieces[i])), 0u);
            got = driver_->Take();
            if (i + 1 < pieces.size()) {
                EXPECT_TRUE(got.empty()) << "after fragment " << i;
            }
        }
        ASSERT_EQ(got.size(), 1u) << log_.Dump();
        EXPECT_EQ(got[0].payload, big);
        EXPECT_EQ(got[0].told_len, 3028u);

        const Bytes via_esp_socket = gateway_out.Seal(FromGateway(3, hello));
        ASSERT_EQ(IPSEC_SOCK_Handler(via_esp_socket.data(),
                                     static_cast<int32_t>(via_esp_socket.size()), &g_stESPSockinfo),
                  0u);
        got = driver_->Take();
        ASSERT_EQ(got.size(), 1u) << log_.Dump();
        EXPECT_EQ(got[0].payload, hello);
        RemovePair(out, in);
    }
    EXPECT_EQ(driver_->Malformed(), 0u);
}

// The ESP socket's callback and the UDP 4500 callback run on the event
// loop's thread in the product, the data plane's delivery on whichever
// thread entered it: here the two paths race on two threads, each carrying
// one fragment of every datagram, and reassembly still hands each datagram
// up exactly once. (Without integrity the SA keeps no replay window, so the
// threads' order does not matter.)
TEST_F(PathTest, FragmentsArrivingOnTwoThreadsAreReassembledOnceEach) {
    const io::SaSpec out{0xC001, ESP_ENC_AES, Key(16, 1), 0, {}};
    const io::SaSpec in{0xC002, ESP_ENC_AES, Key(16, 2), 0, {}};
    InstallPair(out, in);
    constexpr size_t kDatagrams = 40;
    io::Peer gateway_out(in, PeerAddr(), LocalAddr());
    std::vector<Bytes> firsts;
    std::vector<Bytes> seconds;
    for (size_t i = 0; i < kDatagrams; ++i) {
        const std::vector<Bytes> pieces =
            Fragments(FromGateway(static_cast<uint16_t>(100 + i), Bytes(1000 + i, 0x5C)), 600);
        ASSERT_EQ(pieces.size(), 2u);
        firsts.push_back(gateway_out.Seal(pieces[0]));
        seconds.push_back(gateway_out.Seal(pieces[1]));
    }
    std::thread esp_socket([&] {
        for (const Bytes &p : firsts) {
            EXPECT_EQ(
                IPSEC_SOCK_Handler(p.data(), static_cast<int32_t>(p.size()), &g_stESPSockinfo), 0u);
        }
    });
    std::thread udp4500([&] {
        for (const Bytes &p : seconds) {
            EXPECT_EQ(OnUdp4500(p), 0u);
        }
    });
    esp_socket.join();
    udp4500.join();
    const std::vector<InnerDatagram> got = driver_->Take();
    ASSERT_EQ(got.size(), kDatagrams) << log_.Dump();
    std::vector<size_t> sizes;
    for (const InnerDatagram &d : got) {
        sizes.push_back(d.payload.size());
    }
    std::sort(sizes.begin(), sizes.end());
    for (size_t i = 0; i < kDatagrams; ++i) {
        EXPECT_EQ(sizes[i], 1000 + i);
    }
    EXPECT_EQ(driver_->Malformed(), 0u);
    RemovePair(out, in);
}

// The task stops while the ESP socket still delivers: the data plane and
// reassembly go away under a thread that keeps feeding fragments, and every
// packet is either delivered whole or freed, never used after its table is
// gone.
TEST_F(PathTest, StopWhileFragmentsArriveFreesEverything) {
    const io::SaSpec out{0xC101, ESP_ENC_AES, Key(16, 3), 0, {}};
    const io::SaSpec in{0xC102, ESP_ENC_AES, Key(16, 4), 0, {}};
    InstallPair(out, in);
    io::Peer gateway_out(in, PeerAddr(), LocalAddr());
    std::vector<Bytes> sealed;
    for (size_t i = 0; i < 200; ++i) {
        const std::vector<Bytes> pieces =
            Fragments(FromGateway(static_cast<uint16_t>(1000 + i), Bytes(700, 0x3C)), 500);
        for (const Bytes &p : pieces) {
            sealed.push_back(gateway_out.Seal(p));
        }
    }
    std::atomic<size_t> fed{0};
    std::thread esp_socket([&] {
        for (const Bytes &p : sealed) {
            (void)IPSEC_SOCK_Handler(p.data(), static_cast<int32_t>(p.size()), &g_stESPSockinfo);
            fed.fetch_add(1);
        }
    });
    // Stop once traffic flows, as the controller's stop would.
    while (fed.load() < sealed.size() / 4) {
        std::this_thread::yield();
    }
    IPSEC_TaskRun_UnInit();
    esp_socket.join();
    EXPECT_EQ(fed.load(), sealed.size());
    EXPECT_EQ(g_bIsInitial, 0u);
    EXPECT_EQ(Defrag_SessionsInUse(), 0u);
    // Whatever arrived before the stop arrived whole.
    const std::vector<InnerDatagram> got = driver_->Take();
    EXPECT_GE(got.size(), 1u);
    for (const InnerDatagram &d : got) {
        EXPECT_EQ(d.payload.size(), 700u);
    }
    EXPECT_EQ(driver_->Malformed(), 0u);
}

}  // namespace
