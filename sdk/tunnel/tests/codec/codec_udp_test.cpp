// The UDP tunnel: AES-128-CBC against published vectors and the openssl
// command, the key reply, datagrams both ways and the detect probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <functional>

#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"
#include "sdk/tunnel/tests/codec/codec_test_util.h"

namespace {

using pelk::tunnel::test::have_program;
using pelk::tunnel::test::hex;
using pelk::tunnel::test::LogCapture;
using pelk::tunnel::test::run_bounded;
using pelk::tunnel::test::TempDir;
using pelk::tunnel::test::to_hex;
namespace peer = pelk::tunnel::peer;

// NIST SP 800-38A, appendix F.2.1 (CBC-AES128.Encrypt) and F.2.2 (Decrypt).
const char *kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char *kNistIv = "000102030405060708090a0b0c0d0e0f";
const char *kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char *kNistCipher =
    "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7";

constexpr uint32_t kGateway = 0xC6120001;  // 198.18.0.1
constexpr uint32_t kVip = 0xC6120A05;      // 198.18.10.5

// Returns void because ASSERT_* works only in a void function. A failed assertion leaves this
// helper but not the calling test, whose encrypt calls would then fail for want of a key.
void keyed(UdpCipher &cipher, const char *key_hex) {
    std::vector<uint8_t> key = hex(key_hex);
    // The fixed-extent span below is given a pointer and the count 16 and cannot check the vector,
    // so the length is settled first; with a shorter key it would read past the end.
    ASSERT_EQ(key.size(), 16u);
    ASSERT_TRUE(cipher.set_key(std::span<const uint8_t, 16>(key.data(), 16)));
}

ChivIv iv_of(const char *iv_hex) {
    std::vector<uint8_t> bytes = hex(iv_hex);
    ChivIv iv{};
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    return iv;
}

// Every byte differs (0x30, 0x31, up to 0x3f), so an IV that is shifted, reversed or cut in a
// datagram shows up in a comparison. Being fixed, it also lets two encodings of one packet be
// compared byte by byte.
ChivIv counting_iv() {
    ChivIv iv{};
    for (size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<uint8_t>(0x30 + i);
    }
    return iv;
}

TEST(CnemUdpCipher, NistVectorsEncryptAndDecryptAndChainTheIv) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const std::vector<uint8_t> plain = hex(kNistPlain);
    const std::vector<uint8_t> sealed = hex(kNistCipher);

    // The IV is both input and output: the call leaves it ready for the next block of the chain.
    // That is why it is set afresh before each independent run below.
    ChivIv iv = iv_of(kNistIv);
    std::vector<uint8_t> out(64);
    uint32_t n = 0;
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, plain, out, n), 0u);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(to_hex(out), to_hex(sealed));
    EXPECT_EQ(to_hex(iv), to_hex(std::span(sealed).last(16))) << "iv is the last block";

    // Two calls continue one chain through the updated IV.
    iv = iv_of(kNistIv);
    std::vector<uint8_t> halves(64);
    // The first call seals blocks one and two and leaves the ciphertext of block two in iv; the
    // second call starts from that. A reset of iv between them would make bytes 32 to 63 differ
    // from the vector.
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, std::span(plain).first(32), halves, n), 0u);
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, std::span(plain).subspan(32),
                                 std::span(halves).subspan(32), n),
              0u);
    EXPECT_EQ(halves, sealed);

    iv = iv_of(kNistIv);
    ASSERT_EQ(CNEM_CryptoDecrypt(cipher, iv, sealed, out, n), 0u);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(to_hex(out), to_hex(plain));
    EXPECT_EQ(to_hex(iv), to_hex(std::span(sealed).last(16)));

    // Decrypting in place (output over input) gives the same.
    iv = iv_of(kNistIv);
    // CBC decryption of a block needs the ciphertext block before it, and the final IV is the last
    // ciphertext block. Here the output overwrites both, so the callee has to keep them aside
    // first; the check on iv below catches a copy taken too late.
    std::vector<uint8_t> in_place = sealed;
    ASSERT_EQ(CNEM_CryptoDecrypt(cipher, iv, in_place, in_place, n), 0u);
    EXPECT_EQ(in_place, plain);
    EXPECT_EQ(to_hex(iv), to_hex(std::span(sealed).last(16)));
}

TEST(CnemUdpCipher, PartialBlocksAreZeroPaddedFromACopy) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const std::vector<uint8_t> plain = hex(kNistPlain);
    // Encrypting 20 bytes is encrypting them followed by 12 zero bytes. The
    // input vector holds exactly 20 bytes, so ASan sees any read past it.
    std::vector<uint8_t> twenty(plain.begin(), plain.begin() + 20);
    std::vector<uint8_t> padded(32, 0);
    std::copy(twenty.begin(), twenty.end(), padded.begin());
    ChivIv iv = iv_of(kNistIv);
    std::vector<uint8_t> a(32);
    uint32_t n = 0;
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, twenty, a, n), 0u);
    EXPECT_EQ(n, 32u);
    iv = iv_of(kNistIv);
    std::vector<uint8_t> b(32);
    // Both runs must start from the same IV, and the first call has moved it on, hence the reset.
    // Equal output then means the 12 missing bytes were taken as zeros.
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, padded, b, n), 0u);
    EXPECT_EQ(a, b);

    // Decrypting a ciphertext of 20 bytes: the last 4 come from the zero-padded
    // block, exactly as a 32-byte ciphertext with that block would give.
    std::vector<uint8_t> cut(a.begin(), a.begin() + 20);
    std::vector<uint8_t> cut_padded(32, 0);
    std::copy(cut.begin(), cut.end(), cut_padded.begin());
    iv = iv_of(kNistIv);
    std::vector<uint8_t> out(20);
    ASSERT_EQ(CNEM_CryptoDecrypt(cipher, iv, cut, out, n), 0u);
    EXPECT_EQ(n, 20u);
    iv = iv_of(kNistIv);
    std::vector<uint8_t> whole(32);
    ASSERT_EQ(CNEM_CryptoDecrypt(cipher, iv, cut_padded, whole, n), 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
    // Just the first 16 bytes are compared with the plain text. The second ciphertext block has 4
    // real bytes and 12 zeros, so it does not decrypt to the original; bytes 16 to 19 are checked
    // against the padded run instead.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, plain.begin()));
}

TEST(CnemUdpCipher, BadArgumentsFailWithTheirLine) {
    LogCapture log;
    UdpCipher none;
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    ChivIv iv{};
    // 17 bytes is one more than a block. Encryption rounds it up to 32, so a 31-byte output is one
    // too small; decryption needs 17, so a 16-byte output is one too small.
    std::vector<uint8_t> in(17, 1);
    std::vector<uint8_t> out(32);
    std::vector<uint8_t> short_out(31);
    // A marker value: a refused call must leave the count alone, so 99 has to survive the whole
    // table.
    uint32_t n = 99;
    struct Case {
        const char *name;
        std::function<uint32_t()> run;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"encrypt empty", [&] { return CNEM_CryptoEncrypt(cipher, iv, {}, out, n); },
         "[65535][Cnem udps encrypt packet failed][reason:invalid parameter][line:"},
        {"encrypt short output", [&] { return CNEM_CryptoEncrypt(cipher, iv, in, short_out, n); },
         "[Cnem udps encrypt packet failed][reason:invalid parameter]"},
        {"encrypt without key", [&] { return CNEM_CryptoEncrypt(none, iv, in, out, n); },
         "[Cnem udps encrypt packet failed][reason:invalid parameter]"},
        {"decrypt empty", [&] { return CNEM_CryptoDecrypt(cipher, iv, {}, out, n); },
         "[65535][Cnem udps decrypt packet failed][reason:invalid parameter][line:"},
        {"decrypt short output",
         [&] { return CNEM_CryptoDecrypt(cipher, iv, in, std::span(out).first(16), n); },
         "[Cnem udps decrypt packet failed][reason:invalid parameter]"},
        {"decrypt without key", [&] { return CNEM_CryptoDecrypt(none, iv, in, out, n); },
         "[Cnem udps decrypt packet failed][reason:invalid parameter]"},
    };
    for (const Case &c : cases) {
        // Several cases expect the same text. Without clearing, the line of an earlier case would
        // satisfy a later one that logged nothing.
        log.clear();
        EXPECT_EQ(c.run(), 1u) << c.name;
        EXPECT_EQ(n, 99u) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
    }
}

TEST(CnemUdpCipher, AgreesWithTheOpensslCommand) {
    if (!have_program("openssl")) {
        GTEST_SKIP() << "the openssl command is not installed; the NIST vectors still ran";
    }
    UdpCipher cipher;
    const char *key = "000102030405060708090a0b0c0d0e0f";
    keyed(cipher, key);
    std::vector<uint8_t> plain(100);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const char *iv_text = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    ChivIv iv = iv_of(iv_text);
    std::vector<uint8_t> ours(112);
    uint32_t n = 0;
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, plain, ours, n), 0u);

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The command gets the zero-padded plain text with its own padding off.
    std::vector<uint8_t> padded = plain;
    padded.resize(112, 0);
    {
        // The stream lives in its own block so that its destructor flushes and closes the file
        // before the command opens it.
        std::ofstream f(dir.path / "plain", std::ios::binary);
        f.write(reinterpret_cast<const char *>(padded.data()), 112);
    }
    const std::string cmd = "openssl enc -aes-128-cbc -nopad -K " + std::string(key) + " -iv " +
                            iv_text + " -in " + (dir.path / "plain").string() + " -out " +
                            (dir.path / "sealed").string();
    ASSERT_EQ(run_bounded(cmd), 0) << cmd;
    std::ifstream f(dir.path / "sealed", std::ios::binary);
    std::vector<uint8_t> theirs((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
}

TEST(CnemUdpCipher, KeyReplyInstallsTheKeyOnlyForTheRightTransMode) {
    LogCapture log;
    const std::vector<uint8_t> key = hex(kNistKey);
    const std::span<const uint8_t, 16> key16(key.data(), 16);

    UdpCipher cipher;
    // The 3 appears twice: inside the reply, and as the mode the caller expects. The key is
    // installed when the two agree.
    ASSERT_EQ(CNEM_CryptoUdpsKeyInit(cipher, peer::udps_key_reply(3, key16), 3), 0u);
    ASSERT_TRUE(cipher.has_key());
    ChivIv iv = iv_of(kNistIv);
    std::vector<uint8_t> out(16);
    uint32_t n = 0;
    const std::vector<uint8_t> plain = hex(kNistPlain);
    // has_key() tells just that some key is set. Sealing the first NIST block shows that the right
    // 16 bytes were taken from the reply.
    ASSERT_EQ(CNEM_CryptoEncrypt(cipher, iv, std::span(plain).first(16), out, n), 0u);
    EXPECT_EQ(to_hex(out), "7649abac8119b246cee98e9b12e9197d");

    UdpCipher wrong_mode;
    // A complete reply, but with mode 0 where 3 is expected, so its key must not be installed. The
    // log gives the received mode first and the expected one second: "0 3".
    EXPECT_EQ(CNEM_CryptoUdpsKeyInit(wrong_mode, peer::udps_key_reply(0, key16), 3), 1u);
    EXPECT_FALSE(wrong_mode.has_key());
    EXPECT_TRUE(
        log.has("[65535][Cnem udps encrypt Key init failed][reason:the TransMode is error "
                "0 3]"))
        << log.dump();

    UdpCipher short_reply;
    std::vector<uint8_t> cut = peer::udps_key_reply(3, key16);
    // A full reply is 20 bytes, 16 of them the key. One byte less must be refused as a whole, with
    // no partial key left in the cipher.
    cut.pop_back();
    EXPECT_EQ(CNEM_CryptoUdpsKeyInit(short_reply, cut, 3), 1u);
    EXPECT_FALSE(short_reply.has_key());
    EXPECT_TRUE(log.has("[reason:key reply length 19 < 20]")) << log.dump();
    // The log has not been cleared since the start of the test, so this covers the successful
    // reply as well as the two refused ones.
    EXPECT_FALSE(log.has("2b7e1516")) << "no key material in the log";
}

TEST(CnemUdpDatagram, PacketBecomesHeadClearHeaderAndPaddedCiphertext) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const ChivIv iv = counting_iv();
    struct Case {
        uint16_t packet;
        size_t datagram;
    };
    // 40 bytes: 20 after the header, padded to 32; 36 bytes: exactly 16.
    for (const Case &c : std::vector<Case>{{40, 80}, {36, 64}, {21, 64}, {52, 80}, {53, 96}}) {
        const std::vector<uint8_t> packet = peer::ipv4_packet(c.packet, kGateway, kVip);
        std::vector<uint8_t> dg;
        ASSERT_EQ(CNEM_EncodeUdpDatagram(cipher, iv, packet, dg), 0u);
        // The size is 12 bytes of fixed head, 16 of IV, 20 of clear IPv4 header, then the rest
        // rounded up to a multiple of 16. For 53 bytes, 33 become 48 and the total is 96; for 21
        // bytes, 1 becomes 16 and the total is 64.
        ASSERT_EQ(dg.size(), c.datagram) << c.packet;
        EXPECT_EQ(to_hex(std::span(dg).first(12)), "fefcefbec192a4d6021c0010");
        EXPECT_TRUE(std::equal(iv.begin(), iv.end(), dg.begin() + 12));
        EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 20, dg.begin() + 28));
        // The rest decrypts to the packet's remaining bytes and zeros.
        ChivIv chain = iv;
        std::vector<uint8_t> plain(dg.size() - 48);
        uint32_t n = 0;
        ASSERT_EQ(CNEM_CryptoDecrypt(cipher, chain, std::span(dg).subspan(48), plain, n), 0u);
        std::vector<uint8_t> expected(packet.begin() + 20, packet.end());
        expected.resize(plain.size(), 0);
        EXPECT_EQ(plain, expected) << c.packet;
    }
}

TEST(CnemUdpDatagram, RoundTripsEveryPacketSizeUpToTheLimit) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    for (size_t size : {size_t{21}, size_t{36}, size_t{40}, size_t{1500}, CNEM_UDP_PACKET_MAX}) {
        std::vector<uint8_t> packet =
            peer::ipv4_packet(static_cast<uint16_t>(size), kGateway, kVip);
        std::vector<uint8_t> dg;
        ASSERT_EQ(CNEM_EncodeUdpDatagram(cipher, CNEM_MakeChivIv(0x0A0B0C0D), packet, dg), 0u);
        EXPECT_LE(dg.size(), CNEM_UDP_RECV_MAX) << size;
        std::vector<uint8_t> back;
        ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, dg, back), CnemDatagramResult::kOk) << size;
        EXPECT_EQ(back, packet) << size;
    }
}

// The tunnel reuses one datagram and one packet buffer: a long packet, then
// shorter ones, must give the same bytes as fresh buffers, and the headroom
// in front of a decoded packet is zeros whatever the buffer held before.
TEST(CnemUdpDatagram, ReusedBuffersGiveTheBytesOfFreshOnes) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const ChivIv iv = counting_iv();
    std::vector<uint8_t> dg;
    // Kept outside the loop, like dg, so that each pass inherits the size and bytes of the one
    // before. The sizes fall and rise (1500, 21, 53, 1444, 36), so the buffers have to shrink and
    // grow.
    std::vector<uint8_t> back(64, 0xEE);
    for (size_t size : {size_t{1500}, size_t{21}, size_t{53}, size_t{1444}, size_t{36}}) {
        const std::vector<uint8_t> packet =
            peer::ipv4_packet(static_cast<uint16_t>(size), kGateway, kVip);
        std::vector<uint8_t> fresh;
        ASSERT_EQ(CNEM_EncodeUdpDatagram(cipher, iv, packet, fresh), 0u) << size;
        ASSERT_EQ(CNEM_EncodeUdpDatagram(cipher, iv, packet, dg), 0u) << size;
        EXPECT_EQ(dg, fresh) << size;
        for (size_t headroom : {size_t{0}, size_t{14}}) {
            // Refilled before each decode, so that a zero in the headroom must have been written
            // by this call and not left by an earlier one.
            std::fill(back.begin(), back.end(), 0xEE);
            ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, dg, back, headroom), CnemDatagramResult::kOk)
                << size;
            // The packet starts after the headroom and nothing follows it: 21 bytes with a
            // headroom of 14 end at 35. The 15 bytes of padding that were sealed with it are cut
            // off.
            ASSERT_EQ(back.size(), headroom + size) << size;
            EXPECT_TRUE(std::all_of(back.begin(), back.begin() + static_cast<long>(headroom),
                                    [](uint8_t b) { return b == 0; }))
                << size;
            EXPECT_TRUE(std::equal(packet.begin(), packet.end(), back.begin() + headroom)) << size;
        }
    }
}

TEST(CnemUdpDatagram, PacketsTheUdpPathCannotCarryFailWithTheirLine) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    UdpCipher none;
    struct Case {
        size_t size;
        UdpCipher *cipher;
        const char *line;
    };
    // A 20-byte packet is a bare header with nothing left to encrypt, so it fails at the encrypt
    // step like the empty one. One byte above the limit is refused with a different reason, which
    // tells an oversized packet from a failed encryption.
    const std::vector<Case> cases = {
        {0, &cipher,
         "[65535][Cnem handle packet from vnic failed][reason:UDPS encrypt packet failed]"},
        {20, &cipher, "[reason:UDPS encrypt packet failed]"},
        {CNEM_UDP_PACKET_MAX + 1, &cipher,
         "[65535][Cnem handle packet from vnic failed][reason:recv packet from vnic failed]"},
        {CNEM_PACKET_MAX, &cipher, "[reason:recv packet from vnic failed]"},
        {40, &none, "[reason:UDPS encrypt packet failed]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        std::vector<uint8_t> packet(c.size, 0x45);
        // A refused packet must leave the output as it was; the single 7 would show a buffer that
        // was cleared or partly written.
        std::vector<uint8_t> dg = {7};
        EXPECT_EQ(CNEM_EncodeUdpDatagram(*c.cipher, counting_iv(), packet, dg), 1u) << c.size;
        EXPECT_EQ(dg, std::vector<uint8_t>{7});
        EXPECT_TRUE(log.has(c.line)) << c.size << "\n" << log.dump();
    }
}

// A good 40-byte datagram with the clear total-length field replaced.
std::vector<uint8_t> datagram_with_length(UdpCipher &cipher, uint16_t total) {
    std::vector<uint8_t> dg;
    EXPECT_EQ(
        CNEM_EncodeUdpDatagram(cipher, counting_iv(), peer::ipv4_packet(40, kGateway, kVip), dg),
        0u);
    // Offset 30 is the 28 bytes of head and IV plus 2, where IPv4 keeps its total length, high
    // byte first. This header travels unencrypted, so the field can be changed without sealing
    // again: 53 is stored as 00 35.
    dg[30] = static_cast<uint8_t>(total >> 8);
    dg[31] = static_cast<uint8_t>(total);
    return dg;
}

// Used on both sides of the edge: an inner packet of this length is refused, and one a single byte
// shorter is accepted.
constexpr auto kInnerLimit = static_cast<uint16_t>(CNEM_UDP_INNER_LENGTH_LIMIT);

// A datagram sealing the whole of `packet`, past the largest packet the send
// path takes: the receive side judges inner lengths up to its own limit.
std::vector<uint8_t> sealed_whole(UdpCipher &cipher, const std::vector<uint8_t> &packet) {
    pelk::ByteWriter w;
    CNEM_EncodeChivHead(w, counting_iv());
    w.bytes(packet.data(), CNEM_IPV4_HEAD_SIZE);
    std::vector<uint8_t> dg = w.take();
    const size_t head = dg.size();
    dg.resize(head + chiv_cipher_size(packet.size()));
    // Encryption moves its IV on, so it gets a copy of its own. It must start from the same value
    // that was written into the head, because the receiver decrypts with the IV it finds there.
    ChivIv chain = counting_iv();
    uint32_t n = 0;
    EXPECT_EQ(CNEM_CryptoEncrypt(cipher, chain, std::span(packet).subspan(CNEM_IPV4_HEAD_SIZE),
                                 std::span(dg).subspan(head), n),
              0u);
    return dg;
}

TEST(CnemUdpDatagram, BrokenDatagramsAreSortedByWhatTheyCost) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    UdpCipher none;
    std::vector<uint8_t> good = datagram_with_length(cipher, 40);  // 80 bytes, 32 sealed
    struct Case {
        const char *name;
        std::vector<uint8_t> datagram;
        UdpCipher *cipher;
        CnemDatagramResult result;
        const char *line;
    };
    // 47 bytes is one short of what precedes the ciphertext; 48 passes that test but leaves
    // nothing to decrypt. The inner length must be above 20 and at most 20 + 32 = 52, so 53 is
    // refused. 16384 comes twice: in the small datagram it also runs past the ciphertext, while
    // the sealed_whole one has enough bytes, so there the limit alone must refuse it.
    const std::vector<Case> cases = {
        {"empty",
         {},
         &cipher,
         CnemDatagramResult::kShort,
         "[65535][Cnem handle packet from gateway failed][reason:udp packet length error]"},
        {"47 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 47), &cipher,
         CnemDatagramResult::kShort, "[reason:udp packet length error]"},
        {"no ciphertext", std::vector<uint8_t>(good.begin(), good.begin() + 48), &cipher,
         CnemDatagramResult::kDecryptFailed,
         "[65535][Cnem handle packet from gateway failed][reason:udp packet decrypt failed]"},
        {"no key", good, &none, CnemDatagramResult::kDecryptFailed,
         "[reason:udp packet decrypt failed]"},
        {"inner length 20", datagram_with_length(cipher, 20), &cipher,
         CnemDatagramResult::kBadLength,
         "[65535][Cnem handle packet from gateway failed][reason:length is error]"},
        {"inner length 0", datagram_with_length(cipher, 0), &cipher, CnemDatagramResult::kBadLength,
         "[reason:length is error]"},
        {"inner length past the ciphertext", datagram_with_length(cipher, 53), &cipher,
         CnemDatagramResult::kBadLength, "[reason:length is error]"},
        {"inner length 16384", datagram_with_length(cipher, 16384), &cipher,
         CnemDatagramResult::kBadLength, "[reason:length is error]"},
        {"inner length 16384 with the ciphertext to hold it",
         sealed_whole(cipher, peer::ipv4_packet(kInnerLimit, kGateway, kVip)), &cipher,
         CnemDatagramResult::kBadLength, "[reason:length is error]"},
        {"inner length 65535", datagram_with_length(cipher, 65535), &cipher,
         CnemDatagramResult::kBadLength, "[reason:length is error]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        std::vector<uint8_t> packet = {7};
        EXPECT_EQ(CNEM_DecodeUdpDatagram(*c.cipher, c.datagram, packet), c.result) << c.name;
        EXPECT_EQ(packet, std::vector<uint8_t>{7}) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
    }

    // The inner length may use every byte of the ciphertext, padding included.
    std::vector<uint8_t> packet;
    // 20 clear bytes and 32 sealed ones make 52, the edge that 53 above crosses. Bytes 40 to 51 of
    // this result are decrypted padding.
    ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, datagram_with_length(cipher, 52), packet),
              CnemDatagramResult::kOk);
    EXPECT_EQ(packet.size(), 52u);
    // The largest inner length below the limit comes through whole.
    const std::vector<uint8_t> largest = peer::ipv4_packet(kInnerLimit - 1, kGateway, kVip);
    ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, sealed_whole(cipher, largest), packet),
              CnemDatagramResult::kOk);
    EXPECT_EQ(packet, largest);
    // A ciphertext cut inside its last block still yields the bytes it has.
    std::vector<uint8_t> cut(good.begin(), good.end() - 12);
    // 80 - 12 = 68 bytes leave 20 of ciphertext, and 20 + 20 still covers the inner length of 40,
    // so the datagram is accepted.
    ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, cut, packet), CnemDatagramResult::kOk);
    EXPECT_EQ(packet.size(), 40u);
    const std::vector<uint8_t> original = peer::ipv4_packet(40, kGateway, kVip);
    // The comparison stops at 36: the clear header and the one whole block. The last 4 bytes come
    // from a block that lost 12 of its bytes, so they no longer match the original.
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 36, packet.begin()));
}

TEST(CnemUdpDetect, ProbeIsSixtyFourBytesWithTheSealedRequest) {
    LogCapture log;
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const ChivIv iv = counting_iv();
    std::vector<uint8_t> probe;
    ASSERT_EQ(CNEM_EncodeUdpDetect(cipher, iv, kVip, "198.18.0.1:443", probe), 0u);
    ASSERT_EQ(probe.size(), 64u);
    EXPECT_EQ(to_hex(std::span(probe).first(12)), "fefcefbec192a4d6021c0010");
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), probe.begin() + 12));
    // Read as an IPv4 header: total length 0x24 = 36 (20 of header, 16 of request), TTL 0x80,
    // protocol 0x11 for UDP, checksum left at zero, then kVip as source and the gateway as
    // destination. The ":443" of the address text leaves no trace here.
    EXPECT_EQ(to_hex(std::span(probe).subspan(28, 20)),
              "4580"
              "0024"
              "1234"
              "0000"
              "80"
              "11"
              "0000"
              "c6120a05"
              "c6120001");
    ChivIv chain = iv;
    std::vector<uint8_t> inner(16);
    uint32_t n = 0;
    ASSERT_EQ(CNEM_CryptoDecrypt(cipher, chain, std::span(probe).subspan(48), inner, n), 0u);
    // The request opens with an eight-byte mark, the same bytes that start the datagram head. The
    // 0e is its type, 14; it sits at offset 13 here, which is offset 33 of the whole inner packet.
    EXPECT_EQ(to_hex(inner), "fefcefbec192a4d600000000000e0000");

    // The address has to be numeric: a host name is refused with a reason of its own and is not
    // looked up.
    EXPECT_EQ(CNEM_EncodeUdpDetect(cipher, iv, kVip, "gw.example:443", probe), 1u);
    EXPECT_TRUE(
        log.has("[65535][Cnem send udp detect request to gateway failed][reason:inet addr "
                "failed]"))
        << log.dump();
    UdpCipher none;
    // This address has no port and still gets as far as the encrypt step, so the port is optional
    // and the missing key is what stops the probe.
    EXPECT_EQ(CNEM_EncodeUdpDetect(none, iv, kVip, "198.18.0.1", probe), 1u);
    EXPECT_TRUE(
        log.has("[Cnem send udp detect request to gateway failed][reason:UDPS encrypt "
                "packet failed]"))
        << log.dump();
}

TEST(CnemUdpDetect, OnlyAMarkedTypeFifteenHeadIsTheReply) {
    UdpCipher cipher;
    keyed(cipher, kNistKey);
    const std::vector<uint8_t> reply = peer::detect_reply_packet(kGateway, kVip);
    std::vector<uint8_t> dg;
    ASSERT_EQ(CNEM_EncodeUdpDatagram(cipher, counting_iv(), reply, dg), 0u);
    ASSERT_EQ(dg.size(), 64u);
    std::vector<uint8_t> packet;
    ASSERT_EQ(CNEM_DecodeUdpDatagram(cipher, dg, packet), CnemDatagramResult::kOk);
    {
        LogCapture log;
        EXPECT_TRUE(CNEM_IsUdpDetectReply(packet));
        EXPECT_TRUE(log.has("[65535][Cnem handle packet from gateway][CMDType is 15]"));
        EXPECT_TRUE(
            log.has("[65535][Cnem handle packet from gateway][the UDPS tunnel is available]"));
    }
    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
    };
    // Offsets 20 and 27 are the first and last bytes of the eight-byte mark, and 33 is the low
    // byte of the type. Type 14 is the request's own, so a probe sent back unchanged is not taken
    // for the reply.
    for (const Case &c : std::vector<Case>{
             {"request type", 33, 14}, {"first mark", 20, 0xFF}, {"second mark", 27, 0x00}}) {
        LogCapture log;
        std::vector<uint8_t> other = packet;
        other[c.at] = c.value;
        EXPECT_FALSE(CNEM_IsUdpDetectReply(other)) << c.name;
        EXPECT_FALSE(log.has("available")) << c.name;
    }
    LogCapture log;
    EXPECT_FALSE(CNEM_IsUdpDetectReply(std::span(packet).first(35)));
    EXPECT_TRUE(log.has("[detect reply length 35 < 36]")) << log.dump();
}

TEST(CnemUdpDetect, FreshIvStartsWithTheSessionId) {
    const ChivIv a = CNEM_MakeChivIv(0xA1B2C3D4);
    const ChivIv b = CNEM_MakeChivIv(0xA1B2C3D4);
    EXPECT_EQ(to_hex(std::span(a).first(4)), "a1b2c3d4");
    EXPECT_EQ(to_hex(std::span(b).first(4)), "a1b2c3d4");
    // 96 random bits: equal only if the generator is broken.
    EXPECT_NE(to_hex(std::span(a).subspan(4)), to_hex(std::span(b).subspan(4)));
}

// The pooled source: the same layout, across two refills of its pool, and
// no random part seen twice.
TEST(CnemUdpDetect, PooledIvsStartWithTheSessionIdAndNeverRepeat) {
    ChivIvSource source;
    const size_t per_pool = CHIV_IV_POOL_SIZE / CHIV_IV_RANDOM_SIZE;
    std::set<std::string> seen;
    // One pool serves per_pool IVs, so draws number per_pool and 2 * per_pool, counted from zero,
    // need fresh random bytes. The 3 extra draws carry the loop past the second refill.
    for (size_t i = 0; i < 2 * per_pool + 3; ++i) {
        // Alternating two ids shows that the id comes from the argument of each call and is not
        // stored with the pooled bytes.
        const uint32_t session = 0xA1B2C3D4 + static_cast<uint32_t>(i % 2);
        const ChivIv iv = source.next(session);
        EXPECT_EQ(to_hex(std::span(iv).first(4)), i % 2 == 0 ? "a1b2c3d4" : "a1b2c3d5") << i;
        // The set holds just the part after the session id. With the id included, two IVs with
        // equal random parts but different ids would pass as distinct.
        EXPECT_TRUE(seen.insert(to_hex(std::span(iv).subspan(4))).second) << i;
    }
}

}  // namespace
