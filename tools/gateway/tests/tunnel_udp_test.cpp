// UDP tunnel datagrams against published AES-128-CBC vectors and layouts by hand.
#include "tools/gateway/lib/udp_tunnel.h"

#include <set>

#include <gtest/gtest.h>

#include "tools/gateway/lib/ip_packet.h"
#include "tools/gateway/tests/tunnel_test_client.h"

namespace pelk::gw {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::zeros;

// NIST SP 800-38A, F.2.1 CBC-AES128: the IV 000102... doubles as a datagram
// IV whose session id is 0x00010203.
const Bytes kKeyBytes = hex("2B7E1516 28AED2A6 ABF71588 09CF4F3C");
const Bytes kIv = hex("00010203 04050607 08090A0B 0C0D0E0F");
const Bytes kPlain1 = hex("6BC1BEE2 2E409F96 E93D7E11 7393172A");
const Bytes kPlain2 = hex("AE2D8A57 1E03AC9C 9EB76FAC 45AF8E51");
const Bytes kCipher1 = hex("7649ABAC 8119B246 CEE98E9B 12E9197D");
const Bytes kCipher2 = hex("5086CB9B 507219EE 95DB113A 917678B2");
constexpr uint32_t kSid = 0x00010203;

UdpKey key() {
    UdpKey k{};
    std::copy(kKeyBytes.begin(), kKeyBytes.end(), k.begin());
    return k;
}

ChivIv iv() {
    ChivIv v{};
    std::copy(kIv.begin(), kIv.end(), v.begin());
    return v;
}

// A 52-byte packet whose 32 bytes after the header are the two vector blocks.
Bytes packet52() {
    return cat({hex("45 00 0034 0001 0000 40 11 0000 C612640A C6126401"), kPlain1, kPlain2});
}

Bytes datagram80() {
    return cat({hex("FEFCEFBE C192A4D6 02 1C 00 10"), kIv,
                hex("45 00 0034 0001 0000 40 11 0000 C612640A C6126401"), kCipher1, kCipher2});
}

TEST(TunnelUdp, SealAndOpenMatchTheVectors) {
    auto d = seal_datagram(packet52(), key(), iv());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, datagram80());

    std::string error;
    EXPECT_EQ(datagram_session_id(datagram80(), error), kSid);
    auto p = open_datagram(datagram80(), key(), error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(*p, packet52());
}

TEST(TunnelUdp, PaddingAndSizes) {
    // A 40-byte packet (20 after its header, padded to 32) becomes an
    // 80-byte datagram; a 36-byte packet a 64-byte one.
    Bytes p40 = cat({hex("45 00 0028 0001 0000 40 11 0000 C612640A C6126401"), Bytes(20, 0xAB)});
    Bytes p36 = cat({hex("45 00 0024 0001 0000 40 11 0000 C612640A C6126401"), Bytes(16, 0xCD)});
    for (const Bytes &p : {p40, p36}) {
        auto d = seal_datagram(p, key(), iv());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size(), p.size() == 40 ? 80u : 64u);
        // The scripted client's own CBC reads it back, padding zero.
        Bytes plain = test::TestCipher(kKeyBytes).decrypt(kIv, Bytes(d->begin() + 48, d->end()));
        Bytes body(p.begin() + 20, p.end());
        body.resize(plain.size(), 0);
        EXPECT_EQ(plain, body);
        std::string error;
        EXPECT_EQ(open_datagram(*d, key(), error), p) << error;
    }
    // Packets that a datagram cannot carry.
    EXPECT_FALSE(seal_datagram(Bytes(20, 0x45), key(), iv()));
    EXPECT_FALSE(seal_datagram(Bytes(kMaxUdpPacket + 1, 0x45), key(), iv()));
    EXPECT_TRUE(seal_datagram(Bytes(kMaxUdpPacket, 0x45), key(), iv()));
    EXPECT_LE(48 + (kMaxUdpPacket - 20 + 15) / 16 * 16, kMaxDatagramSize);
    // The largest packet a client sends (16368 bytes) opens.
    Bytes big = cat({hex("45 00 3FF0 0001 0000 40 11 0000 C612640A C6126401"), Bytes(16348, 7)});
    Bytes sealed = test::seal(big, kKeyBytes, kIv);
    EXPECT_EQ(sealed.size(), kMaxClientDatagram);
    std::string error;
    EXPECT_EQ(open_datagram(sealed, key(), error), big) << error;
}

TEST(TunnelUdp, DetectProbeAndAnswer) {
    const uint32_t vip = 0xC612640A;
    const uint32_t gateway = 0x7F000001;
    // The probe as laid out: clear header with TOS 0x80, length 36, id
    // 0x1234, TTL 128, UDP, no checksum; one tunnel header inside.
    Bytes probe = cat({hex("45 80 0024 1234 0000 80 11 0000 C612640A 7F000001"),
                       hex("FEFCEFBE C192A4D6 00000000 000E 0000")});
    EXPECT_EQ(detect_packet(vip, gateway, kCmdUdpDetect), probe);
    EXPECT_EQ(test::detect_probe(vip, gateway), probe);
    EXPECT_TRUE(is_detect_probe(probe));
    Bytes datagram = test::seal(probe, kKeyBytes, kIv);
    ASSERT_EQ(datagram.size(), kDetectDatagramSize);
    std::string error;
    auto opened = open_datagram(datagram, key(), error);
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(is_detect_probe(*opened));

    Bytes answer = detect_packet(gateway, vip, kCmdUdpDetectReply);
    EXPECT_EQ(answer, cat({hex("45 80 0024 1234 0000 80 11 0000 7F000001 C612640A"),
                           hex("FEFCEFBE C192A4D6 00000000 000F 0000")}));
    EXPECT_FALSE(is_detect_probe(answer));
    // Look-alikes that are not probes.
    Bytes wrong_type = probe;
    wrong_type[33] = 0x02;
    Bytes with_session = probe;
    with_session[31] = 0x01;
    Bytes tcp = probe;
    tcp[9] = 6;
    for (const Bytes &b : {wrong_type, with_session, tcp}) {
        EXPECT_FALSE(is_detect_probe(b));
    }
}

TEST(TunnelUdp, FreshIvsCarryTheSessionId) {
    ChivIv a = fresh_iv(0xDEADBEEF);
    ChivIv b = fresh_iv(0xDEADBEEF);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), hex("DEADBEEF"));
    EXPECT_NE(a, b);  // 96 random bits
}

TEST(TunnelUdp, DatagramsThatDoNotOpen) {
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b.at(at) = v;
        return b;
    };
    const Bytes good = datagram80();
    UdpKey other = key();
    other[0] ^= 1;
    // A 40-byte packet sealed under the key: its last 12 plain bytes are
    // padding, which another key does not leave zero.
    Bytes p40 = cat({hex("45 00 0028 0001 0000 40 11 0000 C612640A C6126401"), Bytes(20, 0xAB)});
    Bytes padded = *seal_datagram(p40, key(), iv());
    struct Case {
        const char *name;
        Bytes datagram;
        UdpKey key;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"short", Bytes(good.begin(), good.begin() + 47), key(), "< 48"},
        {"marks", with(good, 0, 0xFF), key(), "wrong marks"},
        {"version", with(good, 8, 3), key(), "!= 2/28/0/16"},
        {"header length", with(good, 9, 27), key(), "!= 2/28/0/16"},
        {"IV length", with(good, 11, 8), key(), "!= 2/28/0/16"},
        {"no ciphertext", Bytes(good.begin(), good.begin() + 48), key(), "not whole blocks"},
        {"part of a block", Bytes(good.begin(), good.end() - 1), key(), "not whole blocks"},
        {"total length too long", with(good, 31, 0x45), key(), "does not match"},
        {"total length too short", with(good, 31, 0x14), key(), "does not match"},
        {"padding under another key", padded, other, "padding not zero"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(open_datagram(c.datagram, c.key, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

// The decryptor's fuzz entry over every truncation and bit flip of a
// datagram: nothing crashes, truncations never open.
TEST(TunnelUdp, TruncationsAndBitFlipsOfAGoodDatagram) {
    const Bytes good = datagram80();
    std::string error;
    for (size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(open_datagram(std::span(good).first(n), key(), error)) << n;
    }
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes b = good;
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        auto p = open_datagram(b, key(), error);
        if (p) {
            EXPECT_EQ(p->size(), test::get16(*p, 2)) << bit;
        }
    }
}

// The cipher keeps the key schedule of the last key per thread: datagrams
// under two keys in turn each open under their own key only, and the
// buffers that keep their capacity carry no bytes of a longer datagram into
// a shorter one.
TEST(TunnelUdp, KeysInTurnAndReusedBuffers) {
    UdpKey other = key();
    other[0] ^= 0x01;
    // Bodies that end inside a block, so that a wrong key shows in the
    // padding.
    const Bytes long_packet =
        cat({hex("45 00 0069 0001 0000 40 11 0000 C612640A C6126401"), Bytes(85, 0x5A)});
    const Bytes short_packet =
        cat({hex("45 00 003C 0001 0000 40 11 0000 C612640A C6126401"), Bytes(40, 0xA5)});
    Bytes sealed;
    Bytes opened;
    std::string error;
    struct Step {
        const Bytes *packet;
        const UdpKey *key;
    };
    const UdpKey k = key();
    const Step steps[] = {{&long_packet, &k},
                          {&short_packet, &other},
                          {&short_packet, &k},
                          {&long_packet, &other},
                          {&short_packet, &k}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &st = steps[i];
        ASSERT_TRUE(seal_datagram_into(*st.packet, *st.key, iv(), sealed)) << i;
        EXPECT_EQ(sealed, *seal_datagram(*st.packet, *st.key, iv())) << i;
        EXPECT_EQ(sealed.size(), kDatagramOverhead + (st.packet->size() - 20 + 15) / 16 * 16) << i;
        ASSERT_TRUE(open_datagram_into(sealed, *st.key, opened, error)) << i << ": " << error;
        EXPECT_EQ(opened, *st.packet) << i;
        const UdpKey &wrong = st.key == &k ? other : k;
        EXPECT_FALSE(open_datagram_into(sealed, wrong, opened, error)) << i;
    }
    // The published vectors still hold after the keys changed.
    ASSERT_TRUE(seal_datagram_into(packet52(), key(), iv(), sealed));
    EXPECT_EQ(sealed, datagram80());
}

// IVs drawn from the thread's pool: the session id leads, and the random
// words differ from IV to IV across a refill of the pool.
TEST(TunnelUdp, FreshIvsAcrossPoolRefills) {
    std::set<Bytes> words;
    constexpr size_t kCount = 1000;
    for (size_t i = 0; i < kCount; ++i) {
        const ChivIv v = fresh_iv(0x01020304);
        EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), hex("01020304"));
        words.insert(Bytes(v.begin() + 4, v.end()));
    }
    EXPECT_EQ(words.size(), kCount);
}

}  // namespace
}  // namespace pelk::gw
