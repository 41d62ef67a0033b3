// Packets too long for the UDP tunnel's path: the longest packet that fits
// a path, the ICMP "fragmentation needed" that answers a longer one (which
// packets get one, what it carries, and that it survives every truncation
// and bit flip of a good packet), and the answer reaching the packet
// callback as an inbound packet, within its rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/cnem/cnem_path_mtu.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"

namespace {

constexpr uint32_t kClient = 0xC6126410;  // 198.18.100.16, the virtual address
constexpr uint32_t kHost = 0xC6120202;    // 198.18.2.2, behind the gateway
constexpr uint16_t kDf = 0x4000;

uint16_t u16(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t{u16(b, at)} << 16 | u16(b, at + 2);
}

// An IPv4 packet of `size` bytes (at least 21) with the given protocol,
// flags and fragment field; its payload starts with `first` and a pattern.
std::vector<uint8_t> packet(size_t size, uint8_t protocol = 6, uint16_t flags = kDf,
                            uint32_t source = kClient, uint32_t destination = kHost,
                            uint8_t first = 0x12) {
    std::vector<uint8_t> p(size);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[6] = static_cast<uint8_t>(flags >> 8);
    p[7] = static_cast<uint8_t>(flags);
    p[8] = 64;
    p[9] = protocol;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
        p[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
    }
    p[20] = first;
    for (size_t i = 21; i < size; ++i) {
        p[i] = static_cast<uint8_t>(i * 7);
    }
    return p;
}

// Checks an answer to `sent` built with `mtu`: headers, addresses, the
// quoted start of the packet and both checksums.
void expect_answer(const std::vector<uint8_t> &answer, const std::vector<uint8_t> &sent,
                   uint16_t mtu) {
    const size_t quoted = std::min<size_t>(sent.size(), 548);
    ASSERT_EQ(answer.size(), 28 + quoted);
    EXPECT_EQ(answer[0], 0x45);
    EXPECT_EQ(u16(answer, 2), answer.size());
    EXPECT_EQ(u16(answer, 6), 0) << "the answer itself may be fragmented";
    EXPECT_EQ(answer[9], 1) << "ICMP";
    EXPECT_EQ(u32(answer, 12), u32(sent, 16)) << "from the packet's destination";
    EXPECT_EQ(u32(answer, 16), u32(sent, 12)) << "to the packet's source";
    EXPECT_EQ(CheckSum(std::span<const uint8_t>(answer).first(20)), 0) << "header checksum";
    EXPECT_EQ(answer[20], 3) << "destination unreachable";
    EXPECT_EQ(answer[21], 4) << "fragmentation needed";
    EXPECT_EQ(CheckSum(std::span<const uint8_t>(answer).subspan(20)), 0) << "ICMP checksum";
    EXPECT_EQ(u16(answer, 24), 0);
    EXPECT_EQ(u16(answer, 26), mtu) << "next-hop MTU";
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + quoted, answer.begin() + 28));
}

TEST(CnemPathMtu, TheLongestPacketThatFitsAPath) {
    struct Case {
        size_t mtu;
        size_t fit;
    };
    for (const Case &k : std::vector<Case>{
             {1500, 1444}, {1400, 1332}, {1280, 1220}, {576, 516}, {92, 36}, {91, 0}, {0, 0}}) {
        EXPECT_EQ(CNEM_UdpPacketFit(k.mtu), k.fit) << "MTU " << k.mtu;
    }
    // For every MTU, the datagram of the longest fitting packet fits one
    // IPv4 packet of the path and that of one byte more does not.
    for (size_t mtu = 92; mtu <= 9000; ++mtu) {
        const size_t fit = CNEM_UdpPacketFit(mtu);
        EXPECT_LE(28 + 48 + chiv_cipher_size(fit), mtu) << mtu;
        EXPECT_GT(28 + 48 + chiv_cipher_size(fit + 1), mtu) << mtu;
    }
}

TEST(CnemPathMtu, AnswersCarryTheSizeThePathTakesAndThePacketsStart) {
    struct Case {
        const char *name;
        std::vector<uint8_t> sent;
    };
    const std::vector<Case> cases = {
        {"full-size TCP segment", packet(1444)},
        {"short TCP segment, quoted whole", packet(100)},
        {"exactly what an answer quotes", packet(548)},
        {"ICMP echo request (ping -M do)", packet(1444, 1, kDf, kClient, kHost, 8)},
        {"UDP", packet(1444, 17)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> answer;
        ASSERT_TRUE(CNEM_BuildFragNeeded(k.sent, 1332, answer));
        expect_answer(answer, k.sent, 1332);
    }
}

TEST(CnemPathMtu, PacketsThatGetNoAnswer) {
    std::vector<uint8_t> ipv6 = packet(1444);
    ipv6[0] = 0x60;
    std::vector<uint8_t> short_ihl = packet(1444);
    short_ihl[0] = 0x44;
    std::vector<uint8_t> icmp_header_only = packet(28, 1);
    icmp_header_only.resize(20);
    std::vector<uint8_t> long_ihl = packet(40);
    long_ihl[0] = 0x4f;  // 60 bytes of header in a 40-byte packet
    struct Case {
        const char *name;
        std::vector<uint8_t> sent;
    };
    const std::vector<Case> cases = {
        {"DF not set (the kernel fragments it on the way)", packet(1444, 6, 0)},
        {"a later fragment", packet(1444, 6, kDf | 0x00b9)},
        {"an ICMP error itself", packet(1444, 1, kDf, kClient, kHost, 3)},
        {"a time exceeded", packet(1444, 1, kDf, kClient, kHost, 11)},
        {"ICMP without its type", icmp_header_only},
        {"IPv6", ipv6},
        {"header length below 20", short_ihl},
        {"header longer than the packet", long_ihl},
        {"from 0.0.0.0", packet(1444, 6, kDf, 0x00000000, kHost)},
        {"from loopback", packet(1444, 6, kDf, 0x7f000001, kHost)},
        {"to multicast", packet(1444, 17, kDf, kClient, 0xe0000001)},
        {"to the limited broadcast", packet(1444, 17, kDf, kClient, 0xffffffff)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> answer = {0xaa};
        EXPECT_FALSE(CNEM_BuildFragNeeded(k.sent, 1332, answer));
        EXPECT_EQ(answer, std::vector<uint8_t>{0xaa}) << "untouched";
    }
}

TEST(CnemPathMtu, EveryTruncationAndBitFlipOfAGoodPacketIsAnsweredWellOrNotAtAll) {
    for (const std::vector<uint8_t> &good : {packet(1444), packet(64, 1, kDf, kClient, kHost, 8)}) {
        for (size_t n = 0; n <= good.size(); ++n) {
            const std::vector<uint8_t> cut(good.begin(), good.begin() + n);
            std::vector<uint8_t> answer;
            if (CNEM_BuildFragNeeded(cut, 1332, answer)) {
                ASSERT_GE(n, 20u);
                expect_answer(answer, cut, 1332);
            }
        }
        for (size_t bit = 0; bit < 8 * std::min<size_t>(good.size(), 64); ++bit) {
            std::vector<uint8_t> flipped = good;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            std::vector<uint8_t> answer;
            if (CNEM_BuildFragNeeded(flipped, 1332, answer)) {
                expect_answer(answer, flipped, 1332);
            }
        }
    }
}

// What the packet callback received: each packet (frame length less 14).
std::mutex g_mu;
std::vector<std::vector<uint8_t>> g_delivered;

void Capture(const uint8_t *frame, uint32_t length) {
    const std::lock_guard lock(g_mu);
    g_delivered.emplace_back(frame + 14, frame + length);
}

cnem_sendbuftovnic_fn CaptureSource() {
    return &Capture;
}

TEST(CnemPathMtu, ALongPacketIsAnsweredThroughThePacketCallbackWithinTheRate) {
    CNEM_Module_Install(&CaptureSource);
    const std::vector<uint8_t> fits = packet(1332);
    const std::vector<uint8_t> longer = packet(1444);
    EXPECT_FALSE(CNEM_UdpPath_AnswerTooLong(fits, 1332)) << "fits the path";
    EXPECT_FALSE(CNEM_UdpPath_AnswerTooLong(longer, 0)) << "path unknown";
    EXPECT_FALSE(CNEM_UdpPath_AnswerTooLong(packet(1444, 6, 0), 1332)) << "no DF";
    ASSERT_TRUE(CNEM_UdpPath_AnswerTooLong(longer, 1332));
    // A burst right after: one answer per 10 ms at most
    // (CNEM_FRAG_NEEDED_PER_SECOND), however many packets come and however
    // long the burst took on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    size_t answered = 1;
    for (int i = 0; i < 1000; ++i) {
        answered += CNEM_UdpPath_AnswerTooLong(longer, 1332) ? 1 : 0;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LE(answered, 2 + static_cast<size_t>(took.count()) / 10);
    const std::lock_guard lock(g_mu);
    ASSERT_EQ(g_delivered.size(), answered);
    expect_answer(g_delivered[0], longer, 1332);
}

}  // namespace
