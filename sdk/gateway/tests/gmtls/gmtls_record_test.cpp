// Record protection: round trips at the block edges, and a table of damaged
// records, each with the alert it must draw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_record.h"
#include "sdk/gateway/tests/gmtls/test_pki.h"
#include "sdk/gateway/tests/gmtls/test_util.h"

namespace pelk::gmtls {
namespace {

const std::vector<uint8_t> kMacKey = test::unhex(std::string(64, 'a'));
const std::vector<uint8_t> kEncKey = test::unhex("0123456789abcdeffedcba9876543210");

// Writer and reader each take their own copy from here. The keys are the same, so whether a record
// opens turns on the type and sequence number alone.
CipherState fresh_state(uint64_t seq = 0) {
    CipherState s;
    s.mac_key.assign(kMacKey);
    s.enc_key.assign(kEncKey);
    s.seq = seq;
    return s;
}

// Builds a protected fragment by hand so that each field can be damaged.
struct Craft {
    uint8_t type = kApplicationData;
    uint64_t seq = 0;
    std::vector<uint8_t> plain = std::vector<uint8_t>(20, 0x5a);
    // The defaults fill four whole blocks: 20 bytes of plaintext, 32 of MAC, 11 of padding and the
    // length byte make 64. A case that changes plain must choose pad again, or craft() fails its
    // check for whole blocks.
    size_t pad = 11;       // pad bytes besides the length byte
    bool bad_mac = false;  // flip one MAC bit
    // Counted back from the end of the body, so 0 is the length byte itself; -1 changes nothing.
    int bad_pad_at = -1;   // index of a padding byte to change
    size_t cut = 0;        // bytes cut from the end of the fragment
    int force_last = -1;   // value forced into the padding length byte
};

// Works in the order MAC, padding, encryption. The MAC and padding damage goes in before
// encryption, so it reaches the reader as wrong plaintext after decryption; only cut shortens the
// finished ciphertext.
std::vector<uint8_t> craft(const Craft &c) {
    CipherState s = fresh_state(c.seq);
    uint8_t hdr[13];
    // The MAC covers 13 bytes ahead of the plaintext: the sequence number, high byte first, then
    // type, version and length. The length is that of the plaintext, not of the padded fragment.
    for (int i = 0; i < 8; ++i) {
        hdr[i] = static_cast<uint8_t>(c.seq >> (56 - 8 * i));
    }
    hdr[8] = c.type;
    hdr[9] = 1;
    hdr[10] = 1;
    hdr[11] = static_cast<uint8_t>(c.plain.size() >> 8);
    hdr[12] = static_cast<uint8_t>(c.plain.size());
    const std::span<const uint8_t> parts[] = {hdr, c.plain};
    Sm3Digest mac{};
    EXPECT_TRUE(hmac_sm3(kMacKey, parts, mac));
    if (c.bad_mac) {
        mac[7] ^= 0x10;
    }
    std::vector<uint8_t> body = c.plain;
    body.insert(body.end(), mac.begin(), mac.end());
    // All pad + 1 bytes hold the value pad: 11 gives twelve bytes of 0x0b, the last of them being
    // the length byte.
    body.insert(body.end(), c.pad + 1, static_cast<uint8_t>(c.pad));
    if (c.bad_pad_at >= 0) {
        // In the default 64-byte body, index 3 changes body[60], and index 0 turns the length byte
        // from 11 into 10.
        body[body.size() - 1 - static_cast<size_t>(c.bad_pad_at)] ^= 0x01;
    }
    if (c.force_last >= 0) {
        body.back() = static_cast<uint8_t>(c.force_last);
    }
    // The IV travels in clear as the first block. It is fixed, so a case yields the same bytes on
    // each run.
    std::vector<uint8_t> frag(16, 0x42);  // IV
    std::vector<uint8_t> enc(body.size());
    EXPECT_EQ(body.size() % 16, 0u);
    EXPECT_TRUE(sm4_cbc(true, kEncKey, std::span<const uint8_t>(frag.data(), 16), body, enc));
    frag.insert(frag.end(), enc.begin(), enc.end());
    frag.resize(frag.size() - c.cut);
    return frag;
}

TEST(GmtlsRecord, RoundTripAtBlockEdges) {
    const RandomFn random = test::seeded_random(1);
    for (size_t len : {0, 1, 14, 15, 16, 17, 31, 32, 33, 1000, 16384}) {
        // Both states live through the two rounds, so the second record opens only if sealing and
        // opening each moved their sequence number on.
        CipherState w = fresh_state();
        CipherState r = fresh_state();
        std::vector<uint8_t> plain(len);
        for (size_t i = 0; i < len; ++i) {
            plain[i] = static_cast<uint8_t>(i * 7);
        }
        std::vector<uint8_t> out;
        for (int round = 0; round < 2; ++round) {  // the second uses sequence number 1
            out.clear();
            ASSERT_TRUE(seal_record(w, kApplicationData, plain, random, out)) << len;
            // Rounds up to whole blocks with at least the length byte added. With a 32-byte MAC,
            // 15 bytes of plaintext make exactly 48, while 16 make 49 and so take 64.
            const size_t body = (len + kMacLen + 1 + 15) / 16 * 16;
            ASSERT_EQ(out.size(), kRecordHeaderLen + kBlockLen + body) << len;
            EXPECT_EQ(out[0], kApplicationData);
            EXPECT_EQ(out[1], 1);
            EXPECT_EQ(out[2], 1);
            // The length in the header counts the IV and the encrypted body, but not the header
            // itself.
            EXPECT_EQ((size_t{out[3]} << 8) | out[4], kBlockLen + body) << len;
            std::vector<uint8_t> back;
            ASSERT_EQ(open_record(r, kApplicationData,
                                  std::span<const uint8_t>(out).subspan(kRecordHeaderLen), back),
                      0)
                << len << " round " << round;
            EXPECT_EQ(back, plain) << len;
        }
    }
    CipherState w = fresh_state();
    std::vector<uint8_t> out;
    std::vector<uint8_t> too_long(kMaxPlaintext + 1);
    EXPECT_FALSE(seal_record(w, kApplicationData, too_long, random, out));
}

TEST(GmtlsRecord, DamagedRecordsDrawTheRightAlert) {
    // An alert of 0 marks a record that must open; any other value is what open_record() must
    // return.
    struct Case {
        const char *name;
        Craft craft;
        // The type and sequence number the reader puts into its own MAC check. craft() uses those
        // in Craft, so a difference here breaks the MAC though the record itself is intact.
        uint8_t open_as_type = kApplicationData;
        uint64_t reader_seq = 0;
        uint8_t alert;
    };
    // Padding and MAC faults expect the same alert, so the answer does not tell a peer which check
    // failed. Forced length 40 claims 41 bytes of padding in a 48-byte body that must also hold
    // the MAC. Cutting 32 of 64 bytes leaves the IV and one block, too little for a MAC. The
    // oversized plaintext has a correct MAC and padding (16385 + 32 + 15 = 16432, or 1027 blocks),
    // so only its length is at fault.
    const std::vector<Case> cases = {
        {"intact", {}, kApplicationData, 0, 0},
        {"largest padding",
         {.plain = std::vector<uint8_t>(16, 7), .pad = 255},
         kApplicationData,
         0,
         0},
        {"no padding bytes",
         {.plain = std::vector<uint8_t>(15, 1), .pad = 0},
         kApplicationData,
         0,
         0},
        {"bad MAC", {.bad_mac = true}, kApplicationData, 0, kBadRecordMac},
        {"MAC over another type", {}, kHandshake, 0, kBadRecordMac},
        {"replayed sequence number", {}, kApplicationData, 1, kBadRecordMac},
        {"padding byte changed", {.bad_pad_at = 3}, kApplicationData, 0, kBadRecordMac},
        {"padding length changed", {.bad_pad_at = 0}, kApplicationData, 0, kBadRecordMac},
        {"padding longer than the record",
         {.plain = {}, .pad = 15, .force_last = 40},
         kApplicationData,
         0,
         kBadRecordMac},
        {"not whole blocks", {.cut = 1}, kApplicationData, 0, kBadRecordMac},
        {"one block short", {.cut = 16}, kApplicationData, 0, kBadRecordMac},
        {"only IV and one block",
         {.plain = {}, .pad = 15, .cut = 32},
         kApplicationData,
         0,
         kBadRecordMac},
        {"plaintext over 2^14",
         {.plain = std::vector<uint8_t>(kMaxPlaintext + 1, 3), .pad = 14},
         kApplicationData,
         0,
         kRecordOverflow},
    };
    for (const auto &c : cases) {
        auto frag = craft(c.craft);
        CipherState r = fresh_state(c.reader_seq);
        std::vector<uint8_t> plain;
        EXPECT_EQ(open_record(r, c.open_as_type, frag, plain), c.alert) << c.name;
        if (c.alert == 0) {
            EXPECT_EQ(plain, c.craft.plain) << c.name;
            // A record that opens uses up one sequence number; a refused one must leave the
            // reader's state where it was.
            EXPECT_EQ(r.seq, c.reader_seq + 1) << c.name;
        } else {
            EXPECT_EQ(r.seq, c.reader_seq) << c.name << ": sequence moved on a failure";
        }
    }
}

TEST(GmtlsRecord, HeaderChecks) {
    // The bytes are a header with no fragment behind it, so kOk must not depend on the fragment
    // having arrived.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool encrypted;
        HeaderStatus status;
        uint8_t alert;
    };
    // The limit depends on the encrypted flag: 0x4000 is 16384 for a plain fragment, and 0x4800 is
    // 16384 + 2048 = 18432 for a protected one. Each limit is tried at its last accepted length
    // and one above.
    const std::vector<Case> cases = {
        {"plain handshake", {22, 1, 1, 0x40, 0x00}, false, HeaderStatus::kOk, 0},
        {"short header", {22, 1, 1, 0}, false, HeaderStatus::kNeedMore, 0},
        {"TLS 1.2 version", {22, 3, 3, 0, 5}, false, HeaderStatus::kAlert, kProtocolVersion},
        {"SSL 3 version", {22, 3, 0, 0, 5}, true, HeaderStatus::kAlert, kProtocolVersion},
        {"unknown type", {99, 1, 1, 0, 5}, false, HeaderStatus::kAlert, kUnexpectedMessage},
        {"plain fragment 2^14+1",
         {22, 1, 1, 0x40, 0x01},
         false,
         HeaderStatus::kAlert,
         kRecordOverflow},
        {"protected fragment 2^14+2048", {23, 1, 1, 0x48, 0x00}, true, HeaderStatus::kOk, 0},
        {"protected fragment 2^14+2049",
         {23, 1, 1, 0x48, 0x01},
         true,
         HeaderStatus::kAlert,
         kRecordOverflow},
    };
    for (const auto &c : cases) {
        ByteReader r(c.bytes);
        RecordHeader h;
        uint8_t alert = 0;
        EXPECT_EQ(read_record_header(r, c.encrypted, h, alert), c.status) << c.name;
        if (c.status == HeaderStatus::kAlert) {
            EXPECT_EQ(alert, c.alert) << c.name;
        }
        // The reader moves past the header only on kOk. After kNeedMore it still stands at 0, so
        // the same header can be read again once more bytes are there.
        EXPECT_EQ(r.position(), c.status == HeaderStatus::kOk ? kRecordHeaderLen : 0u) << c.name;
    }
}

}  // namespace
}  // namespace pelk::gmtls
