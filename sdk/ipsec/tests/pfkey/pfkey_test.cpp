// PF_KEY emulation: add, delete, group and fill against the SA database and
// the active pair, the crypto-map reply, random bytes, and the refusals of
// malformed requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/pfkey/ipsec_pfkey.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace {

const uint32_t kLocal = htonl(0xC6120002);  // 198.18.0.2
const uint32_t kPeer = htonl(0xC6120001);   // 198.18.0.1

IKE_PFKEY_ADDR_S SockAddr(uint32_t addr) {
    IKE_PFKEY_ADDR_S a{};
    a.ucLen = 16;
    a.ucFamily = 2;
    a.uiAddr = addr;
    return a;
}

IKE_PFKEY_MSG_S Add(uint32_t spi, uint32_t dst, uint8_t satype = IPSEC_SATYPE_ESP,
                    uint64_t flags = IPSEC_PFKEY_FLAG_UDP_TUNNEL) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_ADD;
    req.ucSaType = satype;
    req.stSa = {6,           1,  htonl(spi), 32, IPSEC_PFKEY_SASTATE_MATURE, ESP_AUTH_HMAC_SHA1,
                ESP_ENC_AES, {}, flags};
    req.stSrc = SockAddr(dst == kPeer ? kLocal : kPeer);
    req.stDst = SockAddr(dst);
    req.stAuthKey.usBits = 160;
    std::memset(req.aucAuthKey, 0x22, 20);
    req.stEncKey.usBits = 128;
    std::memset(req.aucEncKey, 0x11, 16);
    return req;
}

IKE_PFKEY_MSG_S Request(uint8_t type, uint32_t spi, uint32_t dst, uint64_t flags = 0) {
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = type;
    req.ucSaType = IPSEC_SATYPE_ESP;
    req.stSa.uiSpi = htonl(spi);
    req.stSa.ulFlags = flags;
    req.stDst = SockAddr(dst);
    req.usPort1 = htons(4500);
    req.usPort2 = htons(4500);
    return req;
}

tdb *Lookup(uint32_t spi, uint32_t dst, uint8_t proto = IPSEC_PROTO_ESP) {
    const ipsec_addr a = IPSEC_UlongAddrToUnionAddr(dst);
    return gettdb(htonl(spi), &a, proto);
}

std::vector<uint32_t> g_completes;
uint32_t Complete(uint32_t code) {
    g_completes.push_back(code);
    return 0;
}

class Pfkey : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        IPSEC_TdbEntryInit();
        g_completes.clear();
        g_Interface.pfComplete = Complete;
        memory_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override {
        tdb_delete_all();
        EXPECT_EQ(g_ulIpsecSaCout, 0u);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), memory_);
        g_Interface.pfComplete = nullptr;
    }
    uint32_t Send(IKE_PFKEY_MSG_S req) { return pfkey_dispatch(&req); }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t memory_ = 0;
};

TEST_F(Pfkey, AddImportsFlagsKeysAndLifetimes) {
    IKE_PFKEY_MSG_S req =
        Add(0x100, kPeer, IPSEC_SATYPE_ESP, IPSEC_PFKEY_FLAG_UDP_TUNNEL | IPSEC_PFKEY_FLAG_PFS);
    req.stHard.ulAddTime = 3600;
    req.stHard.ulBytes = 1843200ULL * 1024;
    req.stSoft.ulAddTime = 3237;
    req.stSoft.ulBytes = 1843200ULL / 10 * 1024 * 9;
    ASSERT_EQ(Send(req), 0u) << log_.Dump();
    tdb *sa = Lookup(0x100, kPeer);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->ulFlags & (TDBF_UDPENCAP_TUNNEL | TDBF_TUNNELING | TDBF_PFS | TDBF_TIMER |
                             TDBF_SOFT_TIMER | TDBF_BYTES | TDBF_SOFT_BYTES),
              TDBF_UDPENCAP_TUNNEL | TDBF_TUNNELING | TDBF_PFS | TDBF_TIMER | TDBF_SOFT_TIMER |
                  TDBF_BYTES | TDBF_SOFT_BYTES);
    EXPECT_EQ(sa->ulHardTime - sa->ulSoftTime, 3600u - 3237u);
    EXPECT_EQ(sa->ucReplayWindow, TDB_REPLAY_WINDOW);
    EXPECT_EQ(sa->usEncKeyLen, 16u);
    EXPECT_EQ(sa->pstAuthHash->uiId, ESP_AUTH_HMAC_SHA1);
    EXPECT_EQ(sa->stSrc.uiAddr, kLocal);
    EXPECT_EQ(IPSEC_ExpirationCount(), 2u);
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    // The request's key bytes are left as they were.
    EXPECT_EQ(req.aucAuthKey[0], 0x22);

    // No lifetimes: no timers armed, no entries.
    ASSERT_EQ(Send(Add(0x101, kPeer)), 0u);
    tdb *bare = Lookup(0x101, kPeer);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->ulFlags & (TDBF_TIMER | TDBF_SOFT_TIMER | TDBF_BYTES), 0u);
    EXPECT_EQ(IPSEC_ExpirationCount(), 2u);
}

TEST_F(Pfkey, AddRefusals) {
    ASSERT_EQ(Send(Add(0x200, kPeer)), 0u);
    tdb *original = Lookup(0x200, kPeer);
    struct Case {
        const char *name;
        IKE_PFKEY_MSG_S req;
        const char *text;
        uint32_t level = 3;
    };
    IKE_PFKEY_MSG_S immature = Add(0x201, kPeer);
    immature.stSa.ucState = 0;
    IKE_PFKEY_MSG_S plain = Add(0x202, kPeer, IPSEC_SATYPE_ESP, IPSEC_PFKEY_FLAG_TUNNEL);
    IKE_PFKEY_MSG_S long_key = Add(0x203, kPeer);
    long_key.stEncKey.usBits = 33 * 8;
    IKE_PFKEY_MSG_S short_mac = Add(0x204, kPeer);
    short_mac.stAuthKey.usBits = 128;
    IKE_PFKEY_MSG_S ipip = Add(0x205, kPeer, IPSEC_SATYPE_IPIP);
    ipip.stHard.ulAddTime = 100;
    ipip.stSoft.ulAddTime = 90;
    const Case cases[] = {
        {"duplicate", Add(0x200, kPeer), "[Add tdb failed][reason:SPI 131072 already exist]"},
        {"not mature", immature, "TDB state not mature"},
        {"SA type 3", Add(0x206, kPeer, 3), "satype 3 not supported"},
        {"no UDP encapsulation", plain, "SA without UDP encapsulation not supported"},
        {"cipher key beyond its field", long_key, "[Import key failed][reason:key length 33"},
        {"integrity key of the wrong size", short_mac, "initial TDB error"},
        {"IP-in-IP", ipip, "no Algorithm 1 for SPI", 0},
        {"old ESP", Add(0x207, kPeer, IPSEC_SATYPE_ESP_OLD), "no Algorithm 3 for SPI", 0},
        {"old AH", Add(0x208, kPeer, IPSEC_SATYPE_AH_OLD), "no Algorithm 2 for SPI", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        EXPECT_EQ(Send(c.req), 1u);
        EXPECT_TRUE(log_.Has(9, c.level, c.text)) << log_.Dump();
        EXPECT_EQ(g_ulIpsecSaCout, 1u);
        // A failed add leaves no expiry entry and no timer behind.
        EXPECT_EQ(IPSEC_ExpirationCount(), 0u);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
    }
    EXPECT_EQ(Lookup(0x200, kPeer), original);  // the old SA stays
}

TEST_F(Pfkey, DeleteClearsTheHalvesThatNameTheSa) {
    ASSERT_EQ(Send(Add(0x300, kPeer)), 0u);
    ASSERT_EQ(Send(Add(0x301, kLocal)), 0u);
    ASSERT_EQ(Send(Request(IPSEC_PFKEY_FILL, 0x300, kPeer)), 0u);
    ASSERT_EQ(Send(Request(IPSEC_PFKEY_FILL, 0x301, kLocal, IPSEC_PFKEY_FLAG_INBOUND)), 0u);
    EXPECT_EQ(g_completes, std::vector<uint32_t>{IPSEC_COMPLETE_CODE});
    EXPECT_EQ(Lookup(0x300, kPeer)->ausEncapPort[0], htons(4500));

    ASSERT_EQ(Send(Request(IPSEC_PFKEY_DELETE, 0x300, kPeer)), 0u);
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_IDLE);
    EXPECT_EQ(g_stTdbEntry.stOut.ulSpi, 0u);
    EXPECT_EQ(g_stTdbEntry.ucInState, TDB_ENTRY_VALID);
    EXPECT_EQ(IPSEC_GetTdbFromTdbEntry(&g_stTdbEntry, IPSEC_OUTBOUND), nullptr);
    EXPECT_EQ(Send(Request(IPSEC_PFKEY_DELETE, 0x300, kPeer)), 1u);
    EXPECT_TRUE(log_.Has(9, 2, "can't find TDB, SPI is"));
    EXPECT_EQ(Send(Request(IPSEC_PFKEY_FILL, 0x300, kPeer)), 1u);
}

TEST_F(Pfkey, GroupingBuildsABundleAndRefusesACycle) {
    ASSERT_EQ(Send(Add(0x400, kPeer)), 0u);
    ASSERT_EQ(Send(Add(0x401, kPeer)), 0u);
    IKE_PFKEY_MSG_S group = Request(IPSEC_PFKEY_GROUP, 0x400, kPeer);
    group.ucSaType2 = IPSEC_SATYPE_ESP;
    group.stSa2.uiSpi = htonl(0x401);
    group.stDst2 = SockAddr(kPeer);
    ASSERT_EQ(Send(group), 0u);
    tdb *first = Lookup(0x400, kPeer);
    tdb *second = Lookup(0x401, kPeer);
    EXPECT_EQ(first->pstInNext, second);
    EXPECT_EQ(second->pstOutNext, first);
    EXPECT_EQ(first->ulFlags & TDBF_TUNNELING, 0u);
    EXPECT_NE(second->ulFlags & TDBF_TUNNELING, 0u);
    EXPECT_EQ(Send(group), 1u);
    EXPECT_TRUE(log_.Has(9, 3, "detect TDB-chain cycles"));
    group.stSa2.uiSpi = htonl(0x999);
    EXPECT_EQ(Send(group), 1u);
    EXPECT_TRUE(log_.Has(9, 3, "[Bind tdb failed][reason:can't find TDB"));
    // A chained delete takes the partner along.
    ASSERT_EQ(Send(Request(IPSEC_PFKEY_DELETE, 0x400, kPeer, IPSEC_PFKEY_FLAG_DELETE_CHAIN)), 0u);
    EXPECT_EQ(g_ulIpsecSaCout, 0u);
}

// Reads a 64-bit word of the reply at a byte offset.
uint64_t Word(const uint8_t *block, size_t offset) {
    uint64_t v = 0;
    std::memcpy(&v, block + offset, 8);
    return v;
}

TEST_F(Pfkey, CryptoMapReplyForTheConfiguredProposal) {
    CryptoMapProposal p{};
    p.uiAhWord = 0x10001;
    p.uiEspWord = (1U << 30) | (1U << 17) | (1U << 13) | 1U;
    p.usKind = 4;
    g_stCryptoMap = {2, 1843200, 28800, &p};
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_CRYPTOMAP;
    ASSERT_EQ(pfkey_dispatch(&req), 0u);
    ASSERT_NE(req.pstPolicy, nullptr);
    const auto *b = reinterpret_cast<const uint8_t *>(req.pstPolicy);
    EXPECT_EQ(req.pstPolicy->stHead.usTotalLen, 14u);  // 116 bytes in 8-byte units
    EXPECT_EQ(b[4], 0u);
    EXPECT_EQ(req.pstPolicy->stHead.usProtocol, 3u);
    EXPECT_EQ(req.pstPolicy->stHead.usTransforms, 1u);
    EXPECT_EQ(Word(b, 12), 12u);  // ESP_AES
    EXPECT_EQ(b[12 + 8], 2u);     // HMAC-SHA
    EXPECT_EQ(req.pstPolicy->stXform.usFlags, 0x4 | 0x40);
    EXPECT_EQ(Word(b, 12 + 56), 1843200u);
    EXPECT_EQ(Word(b, 12 + 72), 28800u);
    EXPECT_EQ(Word(b, 12 + 96), 256u);
    (void)VOS_Free(req.pstPolicy);

    // Two proposals: AH first, ESP 116 bytes later.
    p.usKind = 1;
    p.uiEspWord = (1U << 25) | (1U << 16) | 1U;  // 3DES, HMAC-MD5
    ASSERT_NE(pfkey_sadb_get_cryptomap(&req.pstPolicy), nullptr);
    b = reinterpret_cast<const uint8_t *>(req.pstPolicy);
    EXPECT_EQ(req.pstPolicy[0].stHead.usTotalLen, 29u);
    EXPECT_EQ(b[4], 1u);
    EXPECT_EQ(req.pstPolicy[0].stHead.usProtocol, 2u);
    EXPECT_EQ(Word(b, 12), 2u);  // AH_MD5
    EXPECT_EQ(b[116 + 4], 2u);
    EXPECT_EQ(req.pstPolicy[1].stHead.usProtocol, 3u);
    EXPECT_EQ(Word(b, 116 + 12), 7u);  // ESP_3DES
    EXPECT_EQ(b[116 + 12 + 8], 1u);
    (void)VOS_Free(req.pstPolicy);

    // Nothing maps: no reply; no proposal: no reply.
    p.usKind = 8;
    EXPECT_EQ(pfkey_sadb_get_cryptomap(&req.pstPolicy), nullptr);
    EXPECT_EQ(req.pstPolicy, nullptr);
    g_stCryptoMap = CryptoMap{};
    EXPECT_EQ(pfkey_sadb_get_cryptomap(&req.pstPolicy), nullptr);
    EXPECT_TRUE(log_.Has(9, 3, "[Buid policy failed][reason:invalid parameter]"));
}

TEST_F(Pfkey, RandomRequestFillsTheNamedBufferOnly) {
    uint8_t buffer[40] = {};
    IKE_PFKEY_MSG_S req{};
    req.ucMsgType = IPSEC_PFKEY_RANDOM;
    req.ulRandCount = 32;
    req.pucRandBuf = buffer;
    EXPECT_EQ(pfkey_dispatch(&req), 0u);
    EXPECT_NE(std::vector<uint8_t>(buffer, buffer + 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(std::vector<uint8_t>(buffer + 32, buffer + 40), std::vector<uint8_t>(8, 0));
    req.pucRandBuf = nullptr;
    EXPECT_EQ(pfkey_dispatch(&req), 0u);
    req.ucMsgType = 77;  // ignored
    EXPECT_EQ(pfkey_dispatch(&req), 0u);
    EXPECT_EQ(pfkey_dispatch(nullptr), 1u);
}

TEST_F(Pfkey, ImportHelpersRefuseWhatDoesNotFit) {
    ipsec_addr to{};
    IKE_PFKEY_ADDR_S from = SockAddr(kPeer);
    from.ucLen = 200;  // never read past the record
    EXPECT_EQ(import_address(&to, &from), 0u);
    EXPECT_EQ(to.ucLen, 16u);
    from.ucLen = 0;
    from.ucFamily = 9;
    EXPECT_EQ(import_address(&to, &from), 0u);
    EXPECT_EQ(to.ucLen, 0u);
    tdb sa{};
    IKE_PFKEY_LIFETIME_S life{};
    EXPECT_EQ(import_lifetime(&sa, &life, 3), 1u);
    EXPECT_TRUE(log_.Has(9, 3, "[Import lifetime failed][reason:type 3 is invalid]"));
    EXPECT_EQ(import_lifetime(nullptr, &life, 0), 1u);
    ipsec_init_info info{};
    IKE_PFKEY_KEY_S key{};
    const uint8_t bytes[4] = {};
    EXPECT_EQ(import_key(&info, &key, bytes, 4, 2), 1u);
    EXPECT_TRUE(log_.Has(9, 3, "[Import key failed][reason:type 2 is invalid]"));
    EXPECT_EQ(import_sa(nullptr, nullptr, nullptr), 1u);
    EXPECT_TRUE(log_.Has(9, 3, "[Import sa failed][reason:invalid parameter]"));
}

}  // namespace
