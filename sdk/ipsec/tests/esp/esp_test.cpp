// ESP transform: RFC 3602 section 4's packets byte for byte, padding, key
// checks at init, the ICV against the crypto library's HMAC, trailer and
// mode checks, the sequence counter's end, replay, byte limits, zeroize.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "sdk/ipsec/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsec/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/base/testing/ipsc_test_random.h"
#include "sdk/ipsec/base/testing/ipsc_vectors.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/mbuf/in_cksum.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace {

using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

// Seals and opens packets with the ESP transform and compares them with published vectors,
// OpenSSL's HMAC and trailers written by hand. TestSa sets up an SA in its constructor and wipes
// it in its destructor; Out and In send a plain byte vector through ESP_New_Output or
// ESP_New_Input and return the result, empty on refusal. The log then tells which check refused.
// Sequence number, replay window and byte count live in the SA and carry over from packet to
// packet, so the order of calls within a test matters. Memory has to be started before the first
// MBUF is made, which the fixture does.
constexpr uint32_t kMid = 0x2010000;

// Builds a 20-byte IPv4 header without options. The total length is split over bytes 2 and 3, so
// payload must stay at or below 65515; the checksum field is left at zero.
std::vector<uint8_t> Header(uint8_t proto, size_t payload) {
    std::vector<uint8_t> h(20);
    h[0] = 0x45;
    const size_t total = 20 + payload;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    h[8] = 64;
    h[9] = proto;
    h[12] = 198;
    h[13] = 18;
    h[15] = 1;
    h[16] = 198;
    h[17] = 18;
    h[19] = 2;
    return h;
}

std::vector<uint8_t> Packet(uint8_t proto, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> p = Header(proto, payload.size());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The bytes are copied into the MBUF, so the caller's vector stays intact and can be sent again,
// which the replay and forgery tests rely on.
MBUF *ToMbuf(const std::vector<uint8_t> &bytes, uint64_t headroom = 64) {
    return MBUF_CreateByCopyBuffer(headroom, bytes.size(), bytes.data(), MBUF_TYPE_DATA, kMid);
}

// Leaves the MBUF alive: Out and In destroy it after the copy.
std::vector<uint8_t> Flat(MBUF *m) {
    std::vector<uint8_t> out(m->ulTotalDataLength);
    EXPECT_EQ(MBUF_CopyDataFromMBufToBuffer(m, 0, out.size(), out.data()), 0u);
    return out;
}

// An ESP SA outside the SA database.
struct TestSa {
    // info points into the key vectors held by this object, not at the arguments, so the pointers
    // last as long as the SA. The SPI is stored in network order, and tests that need another one
    // overwrite it after construction. A failed init is kept in result instead of failing the
    // test, since one test expects the failure.
    TestSa(uint8_t enc, std::vector<uint8_t> enc_key, uint8_t auth = 0,
           std::vector<uint8_t> auth_key = {}, uint64_t flags = TDBF_TUNNELING)
        : enc_key_(std::move(enc_key)), auth_key_(std::move(auth_key)) {
        info.ucEncAlg = enc;
        info.pucEncKey = enc_key_.data();
        info.usEncKeyLen = static_cast<uint16_t>(enc_key_.size());
        info.ucAuthAlg = auth;
        info.pucAuthKey = auth_key_.data();
        info.usAuthKeyLen = static_cast<uint16_t>(auth_key_.size());
        sa.uiSpi = htonl(0x1234);
        sa.ulFlags = flags;
        sa.ucProto = IPSEC_PROTO_ESP;
        result = ESP_New_Init(&sa, nullptr, &info);
        // The replay window is turned on just for SAs with integrity. Without it the sequence
        // number is unauthenticated, and the window stays 0, so repeats pass.
        if (auth != 0) {
            sa.ucReplayWindow = TDB_REPLAY_WINDOW;
        }
    }
    // Also runs after a refused init and after a test has zeroized the SA itself, so
    // ESP_New_Zeroize has to cope with both.
    ~TestSa() { (void)ESP_New_Zeroize(&sa); }

    std::vector<uint8_t> Out(const std::vector<uint8_t> &packet) {
        MBUF *m = ToMbuf(packet);
        // The transform may hand back a different MBUF through its last argument, so m is read
        // again after the call. On failure the buffer is treated as the transform's and is not
        // touched here.
        if (ESP_New_Output(m, &sa, &m) != 0) {
            return {};
        }
        std::vector<uint8_t> out = Flat(m);
        (void)MBUF_Destroy(m);
        return out;
    }
    std::vector<uint8_t> In(const std::vector<uint8_t> &packet) {
        // The input MBUF is passed on without keeping a pointer, so its ownership goes to
        // ESP_New_Input; a null return leaves nothing to free here.
        MBUF *m = ESP_New_Input(ToMbuf(packet), &sa);
        if (m == nullptr) {
            return {};
        }
        std::vector<uint8_t> out = Flat(m);
        (void)MBUF_Destroy(m);
        return out;
    }

    std::vector<uint8_t> enc_key_;
    std::vector<uint8_t> auth_key_;
    ipsec_init_info info{};
    tdb sa{};
    int32_t result = 0;
};

class Esp : public ::testing::Test {
protected:
    void SetUp() override { pelk::ipsc::StartMemoryForTest(); }
    pelk::ipsc::LogRecorder log_;
};

// RFC 3602 section 4, cases 5 to 8: AES-128-CBC ESP without integrity,
// SPI, sequence number and IV as published. Cases 7 and 8 are tunnel mode
// (next header 4, the payload an IPv4 packet).
struct Rfc3602Case {
    const char *name;
    const char *key;
    uint32_t spi;
    uint32_t seq;
    const char *iv;
    uint8_t next_header;
    const char *payload;
    // Starts at the SPI and runs through sequence number and IV to the last cipher block. There is
    // no outer IP header and no ICV in it.
    const char *esp;
};

// Case 5 shows the sizes: 64 payload bytes and the 2-byte trailer make 66, padded by 14 to 80, and
// with 8 bytes of ESP header and 16 of IV the packet is 104 bytes long.
const Rfc3602Case kRfc3602[] = {
    {"case 5", "90d382b410eeba7ad938c46cec1a82bf", 0x4321, 1, "e96e8c08ab465763fd098d45dd3ff893", 1,
     "08000ebda70a00008e9c083db95b070008090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223"
     "2425262728292a2b2c2d2e2f3031323334353637",
     "0000432100000001e96e8c08ab465763fd098d45dd3ff893f663c25d325c18c6a9453e194e120849a4870b66"
     "cc6b9965330013b4898dc856a4699e523a55db080b59ec3a8e4b7e52775b07d1db34ed9c538ab50c551b874a"
     "a269add047ad2d5913ac19b7cfbad4a6"},
    {"case 6", "90d382b410eeba7ad938c46cec1a82bf", 0x4321, 8, "69d08df7d203329db093fc4924e5bd80", 1,
     "0800b5e8a80a0500a69c083d0b660e00777777777777777777777777",
     "000043210000000869d08df7d203329db093fc4924e5bd80f51995881ec4e0c4488987ce742e8109689bb379"
     "d2d750c0d915dca346a89f75"},
    {"case 7", "0123456789abcdef0123456789abcdef", 0x8765, 2, "f4e765244f6407adf13dc1380f673f37", 4,
     "45000054090400004001f988c0a87b03c0a87bc808009f76a90a0100b49c083d02a2040008090a0b0c0d0e0f"
     "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637",
     "0000876500000002f4e765244f6407adf13dc1380f673f37773b5241a4c449225e4f3ce5ed611b0c237ca96c"
     "f74a93013c1b0ea1a0cf70f8e4ecaec78ac53aad7a0f022b859243c647752e94a859352b8a4d4d2decd136e5"
     "c177f132ad3fbfb2201ac9904c74ee0a109e0ca1e4dfe9d5a100b842f1c22f0d"},
    {"case 8", "0123456789abcdef0123456789abcdef", 0x8765, 5, "85d47224b5f3dd5d2101d4ea8dffab22", 4,
     "45000044090c00004001f990c0a87b03c0a87bc80800d63caa0a0200c69c083da3de0300ffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffff",
     "000087650000000585d47224b5f3dd5d2101d4ea8dffab2215b92683819596a8047232cc00f7048fe45318e1"
     "1f8a0f62ede3c3fc61203bb50f980a08c9843fd3a1b06d5c07ff9639b7eb7dfb3512e5de435e7207ed971ef3"
     "d2726d9b5ef6affc6d17a0decbb13892"},
};

TEST_F(Esp, Rfc3602PacketsComeOutByteForByteAndOpenAgain) {
    for (const auto &c : kRfc3602) {
        SCOPED_TRACE(c.name);
        // The SA's mode has to agree with the next header, or opening the packet is refused as a
        // mode mismatch; TrailerAndModeChecks covers that refusal.
        const uint64_t mode = c.next_header == 4 ? TDBF_TUNNELING : TDBF_TRANSPORT;
        const std::vector<uint8_t> payload = FromHex(c.payload);
        const std::vector<uint8_t> esp = FromHex(c.esp);
        {
            // The inner block limits the scripted random source to sealing, so it is gone before
            // the opening SA is built. The sealing SA is constructed ahead of the script, so its
            // init cannot use up the IV bytes.
            TestSa out(ESP_ENC_AES, FromHex(c.key), 0, {}, mode);
            ASSERT_EQ(out.result, 0);
            out.sa.uiSpi = htonl(c.spi);
            // ulSequence holds the number the next packet will carry, which is why it reads one
            // higher after sealing.
            out.sa.ulSequence = c.seq;
            // The per-packet IV comes through the random seam.
            pelk::ipsc::ScriptedRandom iv(FromHex(c.iv));
            const pelk::ipsc::ScopedRandom use(&iv);
            const std::vector<uint8_t> sealed = out.Out(Packet(c.next_header, payload));
            // Fatal, because the comparisons below read esp.size() bytes from offset 20.
            ASSERT_EQ(sealed.size(), 20 + esp.size());
            EXPECT_EQ(ToHex(sealed.data() + 20, esp.size()), ToHex(esp));
            EXPECT_EQ(sealed[9], 50u);
            EXPECT_EQ((sealed[2] << 8) | sealed[3], static_cast<int>(sealed.size()));
            EXPECT_EQ(out.sa.ulSequence, c.seq + 1u);
        }
        TestSa in(ESP_ENC_AES, FromHex(c.key), 0, {}, mode);
        in.sa.uiSpi = htonl(c.spi);
        // Opens the published bytes, not the packet sealed above, so an error made alike in both
        // directions cannot cancel itself out.
        const std::vector<uint8_t> opened = in.In(Packet(50, esp));
        ASSERT_EQ(opened.size(), 20 + payload.size()) << log_.Dump();
        EXPECT_EQ(std::vector<uint8_t>(opened.begin() + 20, opened.end()), payload);
        EXPECT_EQ(opened[9], c.next_header);
        EXPECT_EQ(IN_CksumBuffer(opened.data(), 20), 0u);  // header checksum stored
    }
}

TEST_F(Esp, PaddingFillsTheCipherBlock) {
    struct Case {
        uint8_t enc;
        size_t key;
        size_t inner;
        size_t pad;
        size_t iv;
    };
    // The inner packet, the pad and the 2 trailer bytes together must fill whole blocks. For 3DES,
    // 97 + 2 + 5 = 104, which is 13 blocks of 8. The rows with pad 0 show that no extra block is
    // added when the size already fits.
    const Case cases[] = {
        {ESP_ENC_AES, 16, 100, 10, 16},                                 // 100 + 2 + 10 = 112
        {ESP_ENC_AES, 16, 94, 0, 16},                                   // 94 + 2 = 96
        {ESP_ENC_NULL, 0, 100, 2, 0},                                   // to a multiple of 4, no IV
        {ESP_ENC_NULL, 0, 22, 0, 0},    {ESP_ENC_3DES, 24, 100, 2, 8},  // to a multiple of 8
        {ESP_ENC_3DES, 24, 97, 5, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.enc) << " inner " << c.inner);
        TestSa sa(c.enc, std::vector<uint8_t>(c.key, 7), ESP_AUTH_HMAC_SHA1,
                  std::vector<uint8_t>(20, 9));
        ASSERT_EQ(sa.result, 0);
        // c.inner counts the inner packet's own 20-byte header, so the payload is that much
        // shorter.
        const std::vector<uint8_t> inner = Packet(17, std::vector<uint8_t>(c.inner - 20, 1));
        const std::vector<uint8_t> outer = sa.Out(Packet(4, inner));
        // Outer header, ESP header, IV, inner packet, pad, trailer and ICV. The first row gives 20
        // + 8 + 16 + 100 + 10 + 2 + 12 = 168.
        EXPECT_EQ(outer.size(), 20 + 8 + c.iv + c.inner + c.pad + 2 + 12);
        if (c.enc == ESP_ENC_NULL) {
            // The plaintext trailer shows: 1, 2, ..., pad, pad length, 4.
            const size_t t = outer.size() - 12 - 2 - c.pad;
            // With 100 inner bytes under the Null cipher, outer is 144 bytes and t is 128, just
            // behind the inner packet. Bytes 128 and 129 hold 1 and 2, byte 130 the pad length 2,
            // byte 131 the next header 4, and the 12-byte ICV follows.
            for (size_t i = 0; i < c.pad; ++i) {
                EXPECT_EQ(outer[t + i], i + 1);
            }
            EXPECT_EQ(outer[outer.size() - 14], c.pad);
            EXPECT_EQ(outer[outer.size() - 13], 4u);
        }
    }
}

TEST_F(Esp, InitRefusesKeysOutsideTheirRows) {
    struct Case {
        uint8_t enc;
        size_t enc_len;
        uint8_t auth;
        size_t auth_len;
        const char *text;
    };
    // The three AES and 3DES length rows fail in different ways: below the minimum, above the
    // maximum, and between the two bounds at a size AES does not have. The HMAC row needs an exact
    // match, so 16 bytes do not pass for 20.
    const Case cases[] = {
        {ESP_ENC_3DES, 16, 0, 0, "key length 16 invalid (min 24) for algorithm 3DES"},
        {ESP_ENC_AES, 40, 0, 0, "keylength 40 invalid (max 32) for algorithm AES"},
        {ESP_ENC_AES, 20, 0, 0, "key length 20 invalid for algorithm AES"},
        {ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 16,
         "key length 16 vs algorithm HMAC-SHA1-96 key size (20) not match"},
        {9, 16, 0, 0, "encryption algorithm 9 unsupported"},
        {ESP_ENC_AES, 16, 5, 20, "authentication algorithm 5 unsupported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Clearing comes before the SA is built because init runs, and logs, inside the TestSa
        // constructor.
        log_.Clear();
        TestSa sa(c.enc, std::vector<uint8_t>(c.enc_len, 1), c.auth,
                  std::vector<uint8_t>(c.auth_len, 2));
        EXPECT_EQ(sa.result, IPSEC_EINVAL);
        EXPECT_TRUE(log_.Has(9, 3, c.text)) << log_.Dump();
        // A refused init must leave no HMAC state behind on the SA.
        EXPECT_EQ(sa.sa.pInnerCtx, nullptr);
    }
}

TEST_F(Esp, IcvIsTheTruncatedStandardHmac) {
    struct Case {
        uint8_t auth;
        size_t key;
        // Stored as a function pointer and called per row, so OpenSSL picks the digest whose full
        // output is then cut to icv bytes: 16 to 12 for MD5, 20 to 12 for SHA-1, 32 to 16 for
        // SHA-256 and 64 to 32 for SHA-512.
        const EVP_MD *(*md)();
        size_t icv;
    };
    const Case cases[] = {{ESP_AUTH_HMAC_MD5, 16, EVP_md5, 12},
                          {ESP_AUTH_HMAC_SHA1, 20, EVP_sha1, 12},
                          {ESP_AUTH_HMAC_SHA256, 32, EVP_sha256, 16},
                          {ESP_AUTH_HMAC_SHA512, 64, EVP_sha512, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.auth));
        std::vector<uint8_t> key(c.key);
        // Differing key bytes make a swapped or shifted key show up in the MAC; a constant fill
        // would hide it.
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<uint8_t>(0xA0 + i);
        }
        TestSa sa(ESP_ENC_AES, std::vector<uint8_t>(16, 3), c.auth, key);
        ASSERT_EQ(sa.result, 0);
        const std::vector<uint8_t> outer = sa.Out(Packet(4, Packet(17, {1, 2, 3})));
        // Guards the unsigned subtractions below, which would wrap round on an empty result.
        ASSERT_GT(outer.size(), 20 + c.icv);
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The MAC covers the packet from the SPI at offset 20 up to the ICV. The outer IP header
        // stays out of it, as routers may change fields there.
        ASSERT_NE(HMAC(c.md(), key.data(), static_cast<int>(key.size()), outer.data() + 20,
                       outer.size() - 20 - c.icv, mac, &n),
                  nullptr);
        EXPECT_EQ(ToHex(outer.data() + outer.size() - c.icv, c.icv), ToHex(mac, c.icv));
        // The caller's key is left as it was.
        EXPECT_EQ(sa.auth_key_, key);
    }
}

// A Null-cipher packet whose plaintext trailer the test writes itself.
std::vector<uint8_t> NullEsp(const std::vector<uint8_t> &inner,
                             const std::vector<uint8_t> &trailer) {
    // SPI 0x1234 as TestSa sets it, then sequence number 1. The Null cipher has no IV, so the
    // inner packet follows directly, and without integrity there is no ICV after the trailer.
    std::vector<uint8_t> esp = {0, 0, 0x12, 0x34, 0, 0, 0, 1};
    esp.insert(esp.end(), inner.begin(), inner.end());
    esp.insert(esp.end(), trailer.begin(), trailer.end());
    return Packet(50, esp);
}

TEST_F(Esp, TrailerAndModeChecks) {
    // 27 bytes with 3 of padding and the 2 trailer bytes make 32, a multiple of 4, so the rows get
    // past the length check and fail on the trailer alone.
    const std::vector<uint8_t> inner = Packet(17, std::vector<uint8_t>(7, 0x11));  // 27 bytes
    struct Case {
        const char *name;
        std::vector<uint8_t> trailer;
        uint64_t mode;
        bool accepted;
        const char *text;
    };
    // A trailer reads pad bytes, pad length, next header. Padding must count up 1, 2, 3, which
    // both changed-byte rows break. A pad length of 200 exceeds the 32 bytes present. The UDP
    // row's text contains the byte 0x11, protocol 17 logged as a raw character.
    const Case cases[] = {
        {"pad 1 2 3", {1, 2, 3, 3, 4}, TDBF_TUNNELING, true, ""},
        {"last pad byte 4", {1, 2, 4, 3, 4}, TDBF_TUNNELING, false, "decryption error"},
        {"middle pad byte", {1, 3, 3, 3, 4}, TDBF_TUNNELING, false, "decryption error"},
        {"pad longer than payload", {1, 2, 3, 200, 4}, TDBF_TUNNELING, false, "invalid type 0"},
        {"UDP on a tunnel SA",
         {1, 2, 3, 3, 17},
         TDBF_TUNNELING,
         false,
         "transform mode(\x11) not match"},
        {"AH inside a tunnel SA", {1, 2, 3, 3, 51}, TDBF_TUNNELING, true, ""},
        {"IP-in-IP on a transport SA", {1, 2, 3, 3, 4}, TDBF_TRANSPORT, false, "transform mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        TestSa sa(ESP_ENC_NULL, {}, 0, {}, c.mode);
        const std::vector<uint8_t> opened = sa.In(NullEsp(inner, c.trailer));
        EXPECT_EQ(!opened.empty(), c.accepted) << log_.Dump();
        if (c.accepted) {
            // Equality with the 27 original bytes shows that padding and trailer were cut off
            // exactly.
            EXPECT_EQ(std::vector<uint8_t>(opened.begin() + 20, opened.end()), inner);
        } else {
            EXPECT_TRUE(log_.Has(9, 3, c.text)) << log_.Dump();
        }
    }
}

TEST_F(Esp, SequenceCounterEndsAtItsLastValue) {
    TestSa sa(ESP_ENC_AES, std::vector<uint8_t>(16, 1), ESP_AUTH_HMAC_SHA1,
              std::vector<uint8_t>(20, 2));
    // The last 32-bit number may still be used once. After it the counter would wrap and repeat
    // numbers under the same key, so the next packet is refused. Offset 24 is the sequence field:
    // 20 bytes of IP header plus 4 of SPI.
    sa.sa.ulSequence = 0xFFFFFFFF;
    const std::vector<uint8_t> last = sa.Out(Packet(4, Packet(17, {1})));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(ToHex(last.data() + 24, 4), "ffffffff");
    EXPECT_TRUE(sa.Out(Packet(4, Packet(17, {1}))).empty());
    EXPECT_TRUE(log_.Has(9, 3, "SA should expired, spi 00001234"));
}

TEST_F(Esp, ReplayedAndForgedPacketsAreRefusedAndNotCounted) {
    const std::vector<uint8_t> key(16, 5);
    const std::vector<uint8_t> mac(20, 6);
    TestSa out(ESP_ENC_AES, key, ESP_AUTH_HMAC_SHA1, mac);
    TestSa in(ESP_ENC_AES, key, ESP_AUTH_HMAC_SHA1, mac);
    const std::vector<uint8_t> inner = Packet(17, {9, 9, 9});
    const std::vector<uint8_t> first = out.Out(Packet(4, inner));
    const std::vector<uint8_t> second = out.Out(Packet(4, inner));
    std::vector<uint8_t> forged = second;
    // Byte 40 lies in the IV, which takes up bytes 28 to 43, so this also shows that the ICV
    // covers the IV.
    forged[40] ^= 1;
    // The forged copy goes in ahead of the genuine packet with the same sequence number. Had it
    // marked the replay window, the genuine one below would be refused as a duplicate.
    EXPECT_TRUE(in.In(forged).empty());
    EXPECT_TRUE(log_.Has(9, 3, "for authentication failure"));
    EXPECT_EQ(in.sa.ulCurBytes, 0u);
    EXPECT_FALSE(in.In(second).empty());
    EXPECT_FALSE(in.In(first).empty());  // behind, inside the window
    EXPECT_TRUE(in.In(first).empty());
    EXPECT_TRUE(log_.Has(9, 3, "duplicate packet received"));
    // Accepting the older packet 1 after packet 2 does not move the highest number seen back.
    EXPECT_EQ(in.sa.ulSequence, 2u);
    // Without integrity there is no replay window: a repeat passes.
    TestSa plain(ESP_ENC_AES, key);
    TestSa plain_in(ESP_ENC_AES, key);
    const std::vector<uint8_t> p = plain.Out(Packet(4, inner));
    EXPECT_FALSE(plain_in.In(p).empty());
    EXPECT_FALSE(plain_in.In(p).empty());
}

// Each byte of the ICV is checked: a packet with any one of them changed is
// refused as forged, neither counted nor moving the replay window, and the
// packet as sealed still opens afterwards.
TEST_F(Esp, EveryIcvByteIsChecked) {
    struct Case {
        uint8_t auth;
        size_t key;
        size_t icv;
    };
    const Case cases[] = {{ESP_AUTH_HMAC_MD5, 16, 12},
                          {ESP_AUTH_HMAC_SHA1, 20, 12},
                          {ESP_AUTH_HMAC_SHA256, 32, 16},
                          {ESP_AUTH_HMAC_SHA512, 64, 32}};
    const std::vector<uint8_t> inner = Packet(17, {4, 5, 6});
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.auth));
        const std::vector<uint8_t> key(16, 5);
        const std::vector<uint8_t> mac(c.key, 6);
        TestSa out(ESP_ENC_AES, key, c.auth, mac);
        TestSa in(ESP_ENC_AES, key, c.auth, mac);
        ASSERT_EQ(out.result, 0);
        const std::vector<uint8_t> sealed = out.Out(Packet(4, inner));
        ASSERT_GT(sealed.size(), 20 + c.icv);
        // Walks the ICV, the last c.icv bytes of the packet. A comparison that stopped short, say
        // at 12 of the 16 SHA-256 bytes, would accept one of these copies.
        for (size_t i = sealed.size() - c.icv; i < sealed.size(); ++i) {
            SCOPED_TRACE(i);
            // The same text is expected for each byte, so a record from the previous round must
            // not count.
            log_.Clear();
            std::vector<uint8_t> forged = sealed;
            forged[i] ^= 0x80;
            EXPECT_TRUE(in.In(forged).empty());
            EXPECT_TRUE(log_.Has(9, 3, "spi 00001234 for authentication failure")) << log_.Dump();
        }
        // Checked after the whole loop and before the genuine packet, so a single forged copy that
        // was counted or entered in the window would show here.
        EXPECT_EQ(in.sa.ulCurBytes, 0u);
        EXPECT_EQ(in.sa.ulBitmap, 0u);
        const std::vector<uint8_t> opened = in.In(sealed);
        ASSERT_FALSE(opened.empty()) << log_.Dump();
        EXPECT_EQ(std::vector<uint8_t>(opened.begin() + 20, opened.end()), inner);
        // Proves that the two counters do move for an accepted packet, so the zeros above mean
        // something.
        EXPECT_NE(in.sa.ulCurBytes, 0u);
        EXPECT_NE(in.sa.ulBitmap, 0u);
    }
}

// A global, because pfPfkeyNotice is a plain function pointer and the callback has no other place
// to leave its records. Notice stores a copy of the struct, so the record does not depend on the
// caller's one living on.
std::vector<IPSEC_PFKEY_NOTIFY_S> g_notices;
uint32_t Notice(IPSEC_PFKEY_NOTIFY_S *n) {
    g_notices.push_back(*n);
    return 0;
}

TEST_F(Esp, ByteLimitsNotifyTheIke) {
    g_notices.clear();
    g_Interface.pfPfkeyNotice = Notice;
    TestSa sa(ESP_ENC_AES, std::vector<uint8_t>(16, 1), ESP_AUTH_HMAC_SHA1,
              std::vector<uint8_t>(20, 2));
    // The limit flags are added to the tunnel flag set by TestSa; assigning them would lose the
    // SA's mode.
    sa.sa.ulFlags |= TDBF_SOFT_BYTES | TDBF_BYTES;
    // The limits are spaced so that the first packet stays under both, the second passes 100 and
    // the third passes 200.
    sa.sa.ulSoftBytes = 100;
    sa.sa.ulHardBytes = 200;
    const std::vector<uint8_t> packet = Packet(4, Packet(17, std::vector<uint8_t>(52, 0)));  // 80
    EXPECT_FALSE(sa.Out(packet).empty());
    EXPECT_TRUE(g_notices.empty());
    EXPECT_FALSE(sa.Out(packet).empty());  // 160: soft, once, and on
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].ulKind, IPSEC_PFKEY_SOFT);
    EXPECT_EQ(g_notices[0].ulSaType, IPSEC_SATYPE_ESP);
    EXPECT_EQ(g_notices[0].ulSpi, htonl(0x1234));
    // Clearing the flag is what makes the soft notice a one-time event while packets go on
    // flowing.
    EXPECT_EQ(sa.sa.ulFlags & TDBF_SOFT_BYTES, 0u);
    EXPECT_TRUE(sa.Out(packet).empty());  // 240: hard, dropped
    // The hard limit reports again for each refused packet: one soft and two hard notices make
    // three.
    EXPECT_TRUE(sa.Out(packet).empty());
    ASSERT_EQ(g_notices.size(), 3u);
    EXPECT_EQ(g_notices[1].ulKind, IPSEC_PFKEY_HARD);
    EXPECT_EQ(g_notices[2].ulKind, IPSEC_PFKEY_HARD);
    // The hook is global, so it is taken down before other tests send packets.
    g_Interface.pfPfkeyNotice = nullptr;
}

TEST_F(Esp, OversizedAndMalformedPacketsAreRefused) {
    TestSa sa(ESP_ENC_AES, std::vector<uint8_t>(16, 1), ESP_AUTH_HMAC_SHA1,
              std::vector<uint8_t>(20, 2));
    // 65535 - 20 - 8 - 16 - 12 - 2 leaves no room for a 65480-byte packet.
    EXPECT_TRUE(sa.Out(Packet(4, std::vector<uint8_t>(65480, 0))).empty());
    EXPECT_TRUE(log_.Has(9, 3, "packet too big"));
    // A payload that is not a whole number of blocks.
    TestSa in(ESP_ENC_AES, std::vector<uint8_t>(16, 1), ESP_AUTH_HMAC_SHA1,
              std::vector<uint8_t>(20, 2));
    // 15 bytes of ciphertext are one short of an AES block. The ICV is just zeros, yet the refusal
    // expected is the one about length, not authentication.
    EXPECT_TRUE(in.In(Packet(50, std::vector<uint8_t>(8 + 16 + 15 + 12, 0))).empty());
    EXPECT_TRUE(log_.Has(9, 3, "payload not multiple of 16 octets"));
    // A total length that disagrees with the packet.
    std::vector<uint8_t> lying = Packet(50, std::vector<uint8_t>(8 + 16 + 16 + 12, 0));
    // The header now claims 76 bytes where the packet has 72. The low byte does not overflow, so
    // byte 2 needs no change.
    lying[3] += 4;
    EXPECT_TRUE(in.In(lying).empty());
    EXPECT_TRUE(log_.Has(9, 3, "IPv4 length does not match the packet"));
    EXPECT_EQ(in.sa.ulCurBytes, 0u);
}

TEST_F(Esp, ZeroizeWipesKeyIvAndHmacStates) {
    TestSa sa(ESP_ENC_AES, std::vector<uint8_t>(32, 0xEE), ESP_AUTH_HMAC_SHA256,
              std::vector<uint8_t>(32, 0xDD));
    // Without this check the null comparisons after the wipe would also pass on an SA that had no
    // HMAC state to begin with.
    ASSERT_NE(sa.sa.pInnerCtx, nullptr);
    ASSERT_EQ(ESP_New_Zeroize(&sa.sa), 0);
    EXPECT_EQ(sa.sa.pInnerCtx, nullptr);
    EXPECT_EQ(sa.sa.pOuterCtx, nullptr);
    // The key was 32 bytes of 0xEE, the longest AES size, so a wipe that covered just part of the
    // buffer would leave non-zero bytes here.
    EXPECT_EQ(std::vector<uint8_t>(sa.sa.aucEncKey, sa.sa.aucEncKey + 32),
              std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::vector<uint8_t>(sa.sa.aucIv, sa.sa.aucIv + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(ESP_New_Zeroize(nullptr), IPSEC_EINVAL);
}

}  // namespace
