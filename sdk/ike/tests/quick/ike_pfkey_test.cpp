// The PF_KEY glue against a recording data plane: the add request field by
// field (algorithms, SA types, keys from the keying material, lifetimes),
// delete, group and fill, SPIs, the crypto-map reply, ACQUIRE, EXPIRE with
// its SOFT retry, and the deletion of all SAs at stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/quick/ike_quick_mode.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using namespace ike;
using namespace ike_quick_kit;

// Two different fill bytes, so a phase-1 SA built with the two keys swapped would not carry the
// same material.
const Bytes kSkeyidD(20, 0xd7);
const Bytes kSkeyidA(20, 0xa3);

// Members are built before SetUp and destroyed after TearDown, in reverse order. The manual clock
// and the seeded random source are therefore already in place when the engine starts and still
// there when it stops. Each scoped object is declared after the object it points to, so it goes
// first.
class Pfkey : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform too: the module's entries enter VOS_SplImp.
        pelk::ipsc::StartPlatformForTest();
        ASSERT_EQ(group_init(), 0);
        // Measured after group_init, and compared in TearDown before modp_groups_free, so the
        // group tables count in both readings and do not show up as a leak. Moving either call
        // across the measurement breaks the comparison.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        StartEngine();
    }
    void TearDown() override {
        StopEngine();
        // The hook is a global that some tests set. Without this reset it would stay installed for
        // the next test in the same process.
        info_delete_pause_hook = nullptr;
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
        modp_groups_free();
    }
    // A ready phase-2 SA named kPolicyName with one protocol: the peer's
    // SPI at index 0, ours at index 1, keying material 0x00, 0x01 ... for
    // direction 0 and 0x80, 0x81 ... for direction 1.
    sa *IpsecSa(uint8_t proto_id, uint8_t transform, uint16_t auth, uint16_t encap,
                uint16_t keylen = 0, uint32_t peer_spi = 0x11223344, uint32_t our_spi = 0x55667788,
                uint8_t msgid = 1) {
        // The exchange is a scaffold: it carries the cookies and message id while sa_create hangs
        // a new SA on it, and is then freed. The SA outlives it, so the pointer must be taken from
        // sa_list before exchange_free.
        exchange *ex = exchange_create(2, 1, IPSEC_DOI_ID, 32);
        EXPECT_NE(ex, nullptr);
        std::memset(ex->cookies, 0x42, 16);
        // Only the last message-id byte varies. Tests that keep several SAs alive at once pass
        // different values, so the SAs do not share cookies and message id.
        ex->message_id[3] = msgid;
        exchange_enter(ex);
        EXPECT_EQ(sa_create(ex), 0);
        sa *s = ex->sa_list.front();
        exchange_free(ex);
        s->name = string_dup(kPolicyName);
        s->flags |= SA_FLAG_READY | SA_FLAG_STAYALIVE;
        auto *p = new proto{};
        p->owner = s;
        p->proto = proto_id;
        p->id = transform;
        p->data = VOS_Malloc(IKE_MEM_MID, sizeof(IPSEC_PROTO_S));
        // Cleared because the code below sets just some of the fields; the rest must read as zero,
        // not as whatever the allocation held.
        std::memset(p->data, 0, sizeof(IPSEC_PROTO_S));
        auto *ip = static_cast<IPSEC_PROTO_S *>(p->data);
        ip->auth = auth;
        ip->encap_mode = encap;
        ip->keylen = keylen;
        ip->replay_window = 0x110;  // only the low 8 bits travel
        // Callers pass SPIs as host numbers; they are stored as four bytes in network order, the
        // form in which the requests carry them.
        const uint32_t spis[2] = {htonl(peer_spi), htonl(our_spi)};
        for (int i = 0; i < 2; i++) {
            p->spi_sz[i] = 4;
            p->spi[i] = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 4));
            std::memcpy(p->spi[i], &spis[i], 4);
            // 120 bytes cover the largest demand in these tests, 32 for AES-256 plus 64 for
            // HMAC-SHA2-512. The offset k ends at 0x77, so direction 0 holds 0x00 to 0x77 and
            // direction 1 holds 0x80 to 0xf7. The ranges do not overlap: a single byte tells both
            // its direction and its offset.
            ip->keymat_len[i] = 120;
            ip->keymat[i] = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 120));
            for (size_t k = 0; k < 120; k++) {
                ip->keymat[i][k] = static_cast<uint8_t>(i * 0x80 + k);
            }
        }
        // A list of one element: head and tail must both point to it.
        s->proto_head = s->proto_tail = p;
        return s;
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::SeededRandom seeded_{117};
    pelk::ipsc::ScopedRandom use_random_{&seeded_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

Xform MakeXform(uint8_t id, uint8_t auth) {
    Xform x;
    x.id = id;
    x.auth = auth;
    return x;
}

// Rebuilds a slice of the pattern IpsecSa writes, so expected keys are computed, not listed.
// KeyBytes(1, 16, 20) gives 0x90 to 0xa3.
Bytes KeyBytes(int dir, size_t from, size_t n) {
    Bytes b;
    for (size_t k = from; k < from + n; k++) {
        b.push_back(static_cast<uint8_t>(dir * 0x80 + k));
    }
    return b;
}

// Each row is run for both directions on one SA. Accepted rows check the recorded add request;
// rejected rows expect -1 and a log line, and leave their request columns at zero.
TEST_F(Pfkey, AddCarriesAlgorithmsKeysAndAddresses) {
    struct Case {
        const char *what;
        uint8_t proto;
        uint8_t transform;
        uint16_t auth;
        uint16_t keylen;
        uint16_t encap;
        int rc;
        uint8_t satype;
        uint8_t enc;
        uint8_t integ;
        size_t enc_len;
        size_t auth_len;
        // Follows the encapsulation mode alone: 1 gives 0x4, 2 gives 0x100, 3 gives 0x200 and 4
        // gives 0x400. The modes 0xF003 and 0xF004 give the same flags as 3 and 4.
        uint64_t flags;
        const char *line;
    };
    // The integrity column is the data plane's own number, not the negotiated one: auth 1 becomes
    // 3, 2 becomes 4, 5 becomes 6 and 7 stays 7. The SA type can shift as well: ESP is 2 except
    // for transform 14, and AH is 1 except for auth 4.
    const Case cases[] = {
        {"ESP AES-128 HMAC-SHA1", 3, 12, 2, 128, 3, 0, 2, 3, 4, 16, 20, 0x200, nullptr},
        {"ESP AES-256 HMAC-SHA2-256", 3, 12, 5, 256, 1, 0, 2, 3, 6, 32, 32, 0x4, nullptr},
        {"ESP AES-192 HMAC-SHA2-512", 3, 12, 7, 192, 0xF003, 0, 2, 3, 7, 24, 64, 0x200, nullptr},
        {"ESP AES without key length is 128", 3, 12, 2, 0, 4, 0, 2, 3, 4, 16, 20, 0x400, nullptr},
        {"ESP 3DES HMAC-MD5", 3, 3, 1, 0, 2, 0, 2, 2, 3, 24, 16, 0x100, nullptr},
        {"ESP 3DES (14): the older SA type", 3, 14, 2, 0, 0xF004, 0, 8, 2, 4, 24, 20, 0x400,
         nullptr},
        {"ESP NULL with SHA1", 3, 11, 2, 0, 1, 0, 2, 0, 4, 0, 20, 0x4, nullptr},
        {"ESP auth 6 carries no integrity key", 3, 12, 6, 128, 1, 0, 2, 3, 0, 16, 0, 0x4, nullptr},
        {"AH MD5", 2, 2, 1, 0, 1, 0, 1, 0, 3, 0, 16, 0x4, nullptr},
        {"AH MD5 KPDK", 2, 2, 4, 0, 1, 0, 7, 0, 8, 0, 16, 0x4, nullptr},
        {"AH SHA", 2, 3, 2, 0, 1, 0, 1, 0, 4, 0, 20, 0x4, nullptr},
        {"AES key of 64 bits", 3, 12, 2, 64, 1, -1, 0, 0, 0, 0, 0, 0, "AES key length 64"},
        {"AES key of 512 bits", 3, 12, 2, 512, 1, -1, 0, 0, 0, 0, 0, 0, "AES key length 512"},
        {"ESP auth 3", 3, 12, 3, 128, 1, -1, 0, 0, 0, 0, 0, 0, "ESP proto auth 3 is invalid"},
        {"ESP transform 5", 3, 5, 2, 0, 1, -1, 0, 0, 0, 0, 0, 0, "ESP protoid 5 is invalid"},
        {"AH MD5 with SHA", 2, 2, 2, 0, 1, -1, 0, 0, 0, 0, 0, 0, "AH MD5 proto auth 2"},
        {"AH SHA with MD5", 2, 3, 1, 0, 1, -1, 0, 0, 0, 0, 0, 0, "AH SHA proto auth 1"},
        {"IPComp", 4, 1, 0, 0, 1, -1, 0, 0, 0, 0, 0, 0, "invalid proto 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The add count below is checked as dir + 1, which holds only when requests of the
        // previous row are gone.
        g_plane.requests.clear();
        sa *s = IpsecSa(c.proto, c.transform, c.auth, c.encap, c.keylen);
        s->seconds = 3600;
        for (int dir = 0; dir < 2; dir++) {
            EXPECT_EQ(pf_key_v2_set_spi(s, s->proto_head, dir), c.rc);
            if (c.rc != 0) {
                EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.line));
                continue;
            }
            auto adds = g_plane.Of(IPSEC_PFKEY_ADD);
            ASSERT_EQ(adds.size(), static_cast<size_t>(dir + 1));
            const IKE_PFKEY_MSG_S &a = adds.back();
            EXPECT_EQ(a.ucSaType, c.satype);
            EXPECT_EQ(a.stSa.usLen, 6);
            EXPECT_EQ(a.stSa.usExtType, 1);
            EXPECT_EQ(ntohl(a.stSa.uiSpi), dir == 0 ? 0x11223344u : 0x55667788u);
            // The SA was given 0x110; its low 8 bits are 0x10.
            EXPECT_EQ(a.stSa.ucReplay, 0x10);
            EXPECT_EQ(a.stSa.ucState, 1);
            EXPECT_EQ(a.stSa.ucEncrypt, c.enc);
            EXPECT_EQ(a.stSa.ucAuth, c.integ);
            EXPECT_EQ(a.stSa.ulFlags, c.flags);
            // Outgoing: us to the peer; incoming: the peer to us.
            EXPECT_EQ(a.stSrc.ucFamily, 2);
            // The address ending in 02 is ours and the one ending in 01 is the peer's. Source and
            // destination swap with the direction, and the SPI is always the one chosen by the
            // receiving side.
            EXPECT_EQ(ntohl(a.stSrc.uiAddr), dir == 0 ? 0xc6120002u : 0xc6120001u);
            EXPECT_EQ(ntohl(a.stDst.uiAddr), dir == 0 ? 0xc6120001u : 0xc6120002u);
            if (c.enc != 0) {
                EXPECT_EQ(a.stEncKey.usExtType, 9);
                EXPECT_EQ(a.stEncKey.usBits, c.enc_len * 8);
                // The length counts 4-byte words, including an 8-byte header, rounded up. A
                // 16-byte key gives (8 + 16 + 3) / 4 = 6, a 20-byte key gives 7.
                EXPECT_EQ(a.stEncKey.usLen, (8 + c.enc_len + 3) / 4);
                EXPECT_EQ(Bytes(a.aucEncKey, a.aucEncKey + c.enc_len), KeyBytes(dir, 0, c.enc_len));
            } else {
                // Without a cipher, as for AH or ESP NULL, the key must be announced with zero
                // bits.
                EXPECT_EQ(a.stEncKey.usBits, 0);
            }
            if (c.integ != 0) {
                EXPECT_EQ(a.stAuthKey.usExtType, 8);
                EXPECT_EQ(a.stAuthKey.usBits, c.auth_len * 8);
                EXPECT_EQ(a.stAuthKey.usLen, (8 + c.auth_len + 3) / 4);
                // Behind the cipher key for ESP, at the start for AH.
                size_t at = c.proto == 3 ? c.enc_len : 0;
                // For AES-256 with HMAC-SHA2-256 in direction 0 the cipher key is 0x00 to 0x1f and
                // the integrity key 0x20 to 0x3f. With ESP NULL the cipher key length is 0, so the
                // integrity key starts at the first byte.
                EXPECT_EQ(Bytes(a.aucAuthKey, a.aucAuthKey + c.auth_len),
                          KeyBytes(dir, at, c.auth_len));
            } else {
                EXPECT_EQ(a.stAuthKey.usBits, 0);
            }
        }
        (void)sa_delete(s, 0);
    }
}

TEST_F(Pfkey, KeysNeverReadPastTheKeyingMaterial) {
    sa *s = IpsecSa(3, 12, 7, 1, 256);  // 32 + 64 bytes wanted
    auto *ip = static_cast<IPSEC_PROTO_S *>(s->proto_head->data);
    // One byte short of the 96 needed. The whole add must fail instead of sending a key cut short
    // or reading one byte too far.
    ip->keymat_len[1] = 95;
    EXPECT_EQ(pf_key_v2_set_spi(s, s->proto_head, 1), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "no keying material"));
    VOS_Free(ip->keymat[0]);
    // The length for this direction still says 120, so the pointer has to be checked as well.
    // Setting it to null also keeps the SA's deletion from freeing the buffer a second time.
    ip->keymat[0] = nullptr;
    EXPECT_EQ(pf_key_v2_set_spi(s, s->proto_head, 0), -1);
    // The direction indexes two-element arrays, so 2 is the first value outside them and must be
    // refused before any lookup.
    EXPECT_EQ(pf_key_v2_set_spi(s, s->proto_head, 2), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "input incoming 2 is invalid"));
    // All refusals so far happened before anything was sent.
    EXPECT_TRUE(g_plane.Of(IPSEC_PFKEY_ADD).empty());
    // A refusal of the data plane fails the add.
    ip->keymat_len[1] = 120;
    g_plane.answer[IPSEC_PFKEY_ADD] = 1;
    EXPECT_EQ(pf_key_v2_set_spi(s, s->proto_head, 1), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "invalid incoming 1"));
    (void)sa_delete(s, 0);
}

// The soft time is nine tenths of the hard time minus 3 seconds, in whole numbers and at least 1
// where the hard time allows it: 3600 gives 3240 - 3 = 3237. Limits are given in kilobytes and
// sent in bytes, so both calculations need 64 bits.
TEST_F(Pfkey, LifetimesSaturateInsteadOfWrapping) {
    struct Case {
        uint64_t seconds;
        uint64_t kilobytes;
        uint64_t soft_seconds;
        uint64_t hard_bytes;
        uint64_t soft_bytes;
    };
    // 0xFFFFFFFF seconds times 9 exceeds 32 bits, and so do 4608000 KB turned into bytes. 5 KB
    // yields no soft byte limit, which fits dividing the kilobytes by ten first: 5 / 10 is 0,
    // while 1000 / 10 * 9 * 1024 is 921600.
    const Case cases[] = {
        {3600, 0, 3237, 0, 0},
        {0, 0, 0, 0, 0},
        {10, 0, 6, 0, 0},
        {4, 0, 1, 0, 0},  // 9/10 - 3 is below 1 s
        {2, 0, 1, 0, 0},
        {1, 0, 0, 0, 0},  // no second between add and hard expiry
        {0xFFFFFFFF, 0, 3865470562, 0, 0},
        {0, 1000, 0, 1024000, 921600},
        {0, 5, 0, 5120, 0},
        {28800, 4608000, 25917, 4718592000ULL, 4246732800ULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.kilobytes) + " KB");
        IKE_PFKEY_LIFETIME_S hard{};
        IKE_PFKEY_LIFETIME_S soft{};
        pf_key_v2_lifetimes(c.seconds, c.kilobytes, &hard, &soft);
        EXPECT_EQ(hard.usLen, 10);
        EXPECT_EQ(hard.usExtType, 3);
        EXPECT_EQ(soft.usExtType, 4);
        EXPECT_EQ(hard.ulAddTime, c.seconds);
        EXPECT_EQ(soft.ulAddTime, c.soft_seconds);
        EXPECT_EQ(hard.ulBytes, c.hard_bytes);
        EXPECT_EQ(soft.ulBytes, c.soft_bytes);
        // With more than one second, the soft expiry has to come strictly before the hard one, or
        // no time is left to renegotiate.
        if (c.seconds > 1) {
            EXPECT_LT(soft.ulAddTime, hard.ulAddTime);
        }
    }
    // An SA without lifetimes is added with both extensions zero.
    sa *s = IpsecSa(3, 12, 2, 1, 128);
    // IpsecSa sets no lifetime on the SA. The comparisons below cover the whole structures, so the
    // length and type fields must be zero too, not just the limits.
    ASSERT_EQ(pf_key_v2_set_spi(s, s->proto_head, 0), 0);
    const IKE_PFKEY_MSG_S a = g_plane.Of(IPSEC_PFKEY_ADD).back();
    IKE_PFKEY_LIFETIME_S zero{};
    EXPECT_EQ(std::memcmp(&a.stHard, &zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(&a.stSoft, &zero, sizeof(zero)), 0);
    (void)sa_delete(s, 0);
}

TEST_F(Pfkey, DeleteGroupAndFillRequests) {
    sa *s = IpsecSa(3, 12, 2, 3, 128);
    // This flag moves the fill request's ports from 500, the IKE port, to 4500, the NAT traversal
    // port. Two fills are sent with it, one per direction, and a third after it is cleared.
    s->nat_t_flags = EXCHANGE_NAT_T_BEHIND_US;
    proto *esp = s->proto_head;
    ASSERT_EQ(pf_key_v2_cryptomap_fill(nullptr, s, esp, 1), 0);
    ASSERT_EQ(pf_key_v2_cryptomap_fill(nullptr, s, esp, 0), 0);
    s->nat_t_flags = 0;
    ASSERT_EQ(pf_key_v2_cryptomap_fill(nullptr, s, esp, 0), 0);
    auto fills = g_plane.Of(IPSEC_PFKEY_FILL);
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].ucSaType, 2);
    // Direction 1 is marked inbound and uses our SPI with our address as destination; direction 0
    // carries no flag and names the peer's.
    EXPECT_EQ(fills[0].stSa.ulFlags, IPSEC_PFKEY_FLAG_INBOUND);
    EXPECT_EQ(ntohl(fills[0].stSa.uiSpi), 0x55667788u);
    EXPECT_EQ(ntohl(fills[0].stDst.uiAddr), 0xc6120002u);
    EXPECT_EQ(ntohs(fills[0].usPort1), 4500);
    EXPECT_EQ(ntohs(fills[0].usPort2), 4500);
    EXPECT_EQ(fills[1].stSa.ulFlags, 0u);
    EXPECT_EQ(ntohl(fills[1].stSa.uiSpi), 0x11223344u);
    EXPECT_EQ(ntohl(fills[1].stDst.uiAddr), 0xc6120001u);
    EXPECT_EQ(ntohs(fills[2].usPort1), 500);

    // An AH protocol in front: grouped outgoing and incoming.
    sa *ah_sa = IpsecSa(2, 3, 2, 1, 0, 0x0a0b0c0d, 0x01020304, 2);
    proto *ah = ah_sa->proto_head;
    ASSERT_EQ(pf_key_v2_group_spis(s, ah, esp, 0), 0);
    // The incoming group takes the SPIs at index 1 of both protocols and our address as both
    // destinations.
    ASSERT_EQ(pf_key_v2_group_spis(s, ah, esp, 1), 0);
    auto groups = g_plane.Of(IPSEC_PFKEY_GROUP);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ucSaType, 1);
    EXPECT_EQ(groups[0].ucSaType2, 2);
    EXPECT_EQ(groups[0].stSa.usExtType, 1);
    EXPECT_EQ(groups[0].stSa2.usExtType, 19);
    EXPECT_EQ(ntohl(groups[0].stSa.uiSpi), 0x0a0b0c0du);
    EXPECT_EQ(ntohl(groups[0].stSa2.uiSpi), 0x11223344u);
    EXPECT_EQ(ntohl(groups[0].stDst.uiAddr), 0xc6120001u);
    EXPECT_EQ(ntohl(groups[0].stDst2.uiAddr), 0xc6120001u);
    EXPECT_EQ(ntohl(groups[1].stSa.uiSpi), 0x01020304u);
    EXPECT_EQ(ntohl(groups[1].stDst2.uiAddr), 0xc6120002u);
    // Answers are kept per request type, so just the group request is refused. The code set here
    // reappears in the log text.
    g_plane.answer[IPSEC_PFKEY_GROUP] = 1;
    EXPECT_EQ(pf_key_v2_group_spis(s, ah, esp, 0), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Pfkeyv2 group spis failed][reason:error code 1]"));

    // Freeing a protocol deletes both its SPIs in the data plane.
    g_plane.requests.clear();
    (void)sa_delete(s, 0);
    auto dels = g_plane.Of(IPSEC_PFKEY_DELETE);
    ASSERT_EQ(dels.size(), 2u);
    EXPECT_EQ(dels[0].ucSaType, 2);
    EXPECT_EQ(ntohl(dels[0].stSa.uiSpi), 0x11223344u);
    EXPECT_EQ(ntohl(dels[0].stDst.uiAddr), 0xc6120001u);
    EXPECT_EQ(ntohl(dels[1].stSa.uiSpi), 0x55667788u);
    EXPECT_EQ(ntohl(dels[1].stDst.uiAddr), 0xc6120002u);
    // State 0 here, where an add request carries 1.
    EXPECT_EQ(dels[1].stSa.ucState, 0);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 0, "[SA type 2, dst 198.18.0.2, SPI 0x55667788]"));
    (void)sa_delete(ah_sa, 0);
}

TEST_F(Pfkey, SpisAreFreshSizedAndNeverReused) {
    // Just the value 4 selects a 4-byte SPI; any other size tried here, even 5, yields 8 bytes.
    // The number sits in the first four and the rest must be zero.
    for (uint32_t size : {8u, 4u, 5u}) {
        SCOPED_TRACE(size);
        g_uiPfkeySpiSize = size;
        size_t sz = 0;
        uint8_t *spi = pf_key_v2_get_spi(&sz, 3, &g_dst, &g_src);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(sz, size == 4 ? 4u : 8u);
        uint32_t v = decode_32(spi);
        // IPsec reserves the values up to 255, and the largest 32-bit number is excluded as well.
        EXPECT_GE(v, 256u);
        EXPECT_LE(v, 4294967294u);
        for (size_t i = 4; i < sz; i++) {
            EXPECT_EQ(spi[i], 0);
        }
        VOS_Free(spi);
    }
    g_uiPfkeySpiSize = 8;
    size_t sz = 0;
    EXPECT_EQ(pf_key_v2_get_spi(&sz, 4, &g_dst, &g_src), nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Pfkeyv2 get spi failed][reason:invalid proto 4]"));
    // A random source that repeats itself finds only an SPI in use: after
    // 50 draws, none.
    pelk::ipsc::ScriptedRandom same({0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0});
    pelk::ipsc::ScopedRandom use(&same);
    uint8_t *first = pf_key_v2_get_spi(&sz, 3, &g_dst, &g_src);
    ASSERT_NE(first, nullptr);
    uint32_t taken = decode_32(first);
    VOS_Free(first);
    // An SPI counts as used once an SA holds it; the first buffer was freed and reserved nothing.
    // The decoded number goes in as our SPI, and IpsecSa turns it back into the same bytes.
    sa *s = IpsecSa(3, 12, 2, 1, 128, 0x11223344, taken);
    g_plane.requests.clear();
    EXPECT_EQ(pf_key_v2_get_spi(&sz, 3, &g_dst, &g_src), nullptr);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Pfkeyv2 get spi failed][reason:invalid spi]"));
    EXPECT_EQ(sz, 0u);
    EXPECT_EQ(g_plane.Of(IPSEC_PFKEY_RANDOM).size(), 50u);
    // Another protocol may use the same number.
    uint8_t *ah = pf_key_v2_get_spi(&sz, 2, &g_dst, &g_src);
    ASSERT_NE(ah, nullptr);
    VOS_Free(ah);
    (void)sa_delete(s, 0);
}

TEST_F(Pfkey, CryptoMapReplyBecomesTheProposalList) {
    Proposal ah;
    ah.number = 1;
    ah.protocol = 2;
    ah.xforms = {MakeXform(2, 1)};
    Proposal esp;
    esp.number = 2;
    // The protocol is left at its default, which comes out as 3 below.
    esp.xforms = {MakeXform(12, 2), MakeXform(3, 1), MakeXform(11, 5)};
    g_plane.policy = PolicyReply({ah, esp});
    auto *map = new IKE_MAP_S{};
    map->name = string_dup("IpsecPolicy");
    map->number = 1;
    map->ucLocalIdType = 1;
    map->ucRemoteIdType = 1;
    map->stRemote.usPort = htons(1701);
    // Kept just to compare pointers. On success the call puts a new map in place of the caller's,
    // and this one must not be used or released again.
    IKE_MAP_S *old = map;
    ASSERT_EQ(pf_key_v2_cryptomap_get(&g_src, &g_dst, &map, 0), 0);
    EXPECT_NE(map, old);
    EXPECT_STREQ(map->name, "IpsecPolicy");
    EXPECT_EQ(map->number, 1u);
    // The identity types and the remote port come from the old map and have to survive the
    // exchange for the new one.
    EXPECT_EQ(map->ucLocalIdType, 1);
    EXPECT_EQ(map->stRemote.usPort, htons(1701));
    // An address in network order read as a little-endian number, hence the reversed bytes of
    // 0xc6120002.
    EXPECT_EQ(map->ulLocalAddr, 0x020012c6u);
    std::vector<std::vector<uint64_t>> seen;
    std::vector<uint16_t> protocols;
    for (IKE_MAP_PROP_S *p = map->prop_head; p != nullptr; p = p->next) {
        IPSEC_PFKEY_POLICY_HEAD_S h{};
        // Copied out into a local structure, which works at whatever alignment the reply bytes
        // have.
        std::memcpy(&h, p->head, sizeof(h));
        protocols.push_back(h.usProtocol);
        seen.emplace_back();
        for (IKE_MAP_XFORM_S *x = p->xforms; x != nullptr; x = x->next) {
            IPSEC_PFKEY_POLICY_XFORM_S xf{};
            std::memcpy(&xf, x->xform, sizeof(xf));
            seen.back().push_back(xf.ulTransformId);
        }
    }
    // The blocks themselves keep the order of the reply.
    EXPECT_EQ(protocols, (std::vector<uint16_t>{2, 3}));
    // The transforms of a block come out in reverse order.
    EXPECT_EQ(seen, (std::vector<std::vector<uint64_t>>{{2}, {11, 3, 12}}));
    map_release(map);

    // No reply, a refusal, a block that claims more transforms than the
    // reply holds: no policy.
    struct Bad {
        const char *what;
        Bytes policy;
        uint32_t answer;
    };
    Bytes lying = PolicyReply({Proposal{}});
    // Byte 10 of the reply holds the first block's transform count; changing it leaves the rest of
    // the reply well formed.
    lying[10] = 3;  // three transforms in a 116-byte reply
    Bytes empty_block = PolicyReply({Proposal{}});
    empty_block[10] = 0;
    const Bad bad[] = {
        {"no reply", Bytes{}, 0},
        {"refused", PolicyReply({Proposal{}}), 1},
        {"transform count beyond the reply", lying, 0},
        {"block without transforms", empty_block, 0},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.what);
        g_plane.policy = c.policy;
        // Set for each row, so the refusal of one row does not carry over to the next.
        g_plane.answer[IPSEC_PFKEY_CRYPTOMAP] = c.answer;
        map = new IKE_MAP_S{};
        map->name = string_dup("IpsecPolicy");
        EXPECT_EQ(pf_key_v2_cryptomap_get(&g_src, &g_dst, &map, 0), -1);
        // On failure the map stays the caller's, unlike on success, and is released here.
        map_release(map);
    }
}

TEST_F(Pfkey, AcquireDrawsAPortAndStartsPhaseTwoOnce) {
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    ASSERT_EQ(pf_key_v2_acquire(), 0);
    uint16_t first = g_usLocalPort;
    // The port is held in network order. The draw must stay above the well-known ports.
    EXPECT_GE(ntohs(first), 1024);
    exchange *ex = exchange_lookup_by_name(kPolicyName, 2);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->type, 32);
    ASSERT_NE(ex->map, nullptr);
    EXPECT_EQ(ex->map->stLocal.usPort, first);
    // 17 is UDP; together with the remote port 1701 the selectors describe L2TP traffic.
    EXPECT_EQ(ex->map->stLocal.ucProto, 17);
    EXPECT_EQ(ex->map->stLocal.ulAddr, 0x020012c6u);
    EXPECT_EQ(ex->map->stRemote.ulAddr, 0x010012c6u);
    EXPECT_EQ(ex->map->stRemote.usPort, htons(1701));
    EXPECT_TRUE(
        log_.Has(DDM_MOD_IKE, 0, "check connection SA for 198.18.0.1,IpsecPolicy-1 missing"));
    ASSERT_EQ(g_sent.size(), 1u);
    // A second acquire draws another port; the running exchange takes it.
    ASSERT_EQ(pf_key_v2_acquire(), 0);
    // The fixture's fixed random seed makes the two draws repeatable, so this inequality does not
    // fail by chance.
    EXPECT_NE(g_usLocalPort, first);
    EXPECT_EQ(g_sent.size(), 1u);
    // Through the module's notice entry with the shared record.
    IKE_PFKEY_NOTIFY_S n{IPSEC_PFKEY_ACQUIRE, 0, 0, 0, 0};
    EXPECT_EQ(pf_key_v2_notice_acquire(&n), 0);
    // An IPsec SA of the name exists: the check stops there.
    exchange_tab_free();
    sa *s = IpsecSa(3, 12, 2, 1, 128);
    g_sent.clear();
    ASSERT_EQ(pf_key_v2_acquire(), 0);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_TRUE(
        log_.Has(DDM_MOD_IKE, 0, "check connection SA for 198.18.0.1,IpsecPolicy-1 exists"));
    (void)sa_delete(s, 0);
}

// The destination is the peer, already in network order; the SPI is passed as a host number and
// converted. This is the form in which the glue looks up an SA.
IKE_SA_INDEX_S Index(uint32_t spi, uint64_t satype = IPSEC_SATYPE_ESP) {
    return IKE_SA_INDEX_S{0x010012c6, htonl(spi), satype};
}

TEST_F(Pfkey, ExpireActsOnlyWhenTheConnectionIsUp) {
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    sa *s = IpsecSa(3, 12, 2, 1, 128);
    s->map = new IKE_MAP_S{};
    s->map->name = string_dup("IpsecPolicy");
    // With the connection down, valid notices return 0 and only log. An unknown lifetime type
    // still returns -1, so it is an error whatever the connection state.
    g_bConnStatus = 0;
    IKE_SA_INDEX_S idx = Index(0x11223344);
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_HARD), 0);
    EXPECT_EQ(s->flags & SA_FLAG_FADING, 0u);
    EXPECT_EQ(sa_lookup_by_name(kPolicyName, 2), s) << "not deleted while down";
    EXPECT_EQ(log_.Count(DDM_MOD_IKE, 3, "invalid Phase2 renegotiate"), 2u);
    EXPECT_EQ(pf_key_v2_expire(&idx, 5), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "input lifetime type 5 is invalid"));

    g_bConnStatus = 1;
    // SOFT: fading and a renegotiation under the same name, from a copy of
    // the SA's policy (the SA keeps its own).
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    EXPECT_NE(s->flags & SA_FLAG_FADING, 0u);
    EXPECT_EQ(g_bIsPhase2Renegotiating, 1u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSEC, 1, "[IKE Phase2 renegotiate][start]"));
    ASSERT_NE(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    EXPECT_STREQ(s->map->name, "IpsecPolicy");
    // Taken after the first message of the renegotiation, as the mark against which a second
    // notice must add nothing.
    size_t sent = g_sent.size();
    // Again while it runs: nothing but the mark.
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    EXPECT_EQ(g_sent.size(), sent);
    // The renegotiation dies unanswered: the flag does not stay set.
    clock_.Advance(60000);
    // Advancing the clock alone does not finish the exchange; its timers run when this call
    // handles the expired ones.
    timer_handle_expirations();
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    EXPECT_EQ(g_bIsPhase2Renegotiating, 0u);

    // The inbound SA's notice (its destination is us) finds it as well;
    // ESP SA type 8 is ESP too. HARD deletes it without a DELETE message.
    IKE_SA_INDEX_S in{0x020012c6, htonl(0x55667788), IPSEC_SATYPE_ESP_OLD};
    g_plane.requests.clear();
    EXPECT_EQ(pf_key_v2_expire(&in, IPSEC_PFKEY_HARD), 0);
    EXPECT_EQ(sa_lookup_by_name(kPolicyName, 2), nullptr);
    // The notice named one SPI, but the SA goes as a whole: one delete for each direction.
    EXPECT_EQ(g_plane.Of(IPSEC_PFKEY_DELETE).size(), 2u);
    // An SA nobody has: nothing.
    IKE_SA_INDEX_S none = Index(0x99999999);
    // Not an error: a notice may arrive after its SA is gone.
    EXPECT_EQ(pf_key_v2_expire(&none, IPSEC_PFKEY_HARD), 0);
}

TEST_F(Pfkey, SoftNoticeWaitsForPhaseOneRenegotiation) {
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    sa *s = IpsecSa(3, 12, 2, 1, 128);
    s->map = new IKE_MAP_S{};
    s->map->name = string_dup("IpsecPolicy");
    g_bConnStatus = 1;
    g_bIsPhase1Renegotiating = 1;
    IKE_SA_INDEX_S idx = Index(0x11223344);
    IKE_SA_INDEX_S in{0x020012c6, htonl(0x55667788), IPSEC_SATYPE_ESP};
    // Both halves expire: both wait, in one queue, behind one timer.
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    EXPECT_EQ(pf_key_v2_expire(&in, IPSEC_PFKEY_SOFT), 0);
    // The repeated notice for the outgoing half is not queued twice, so three notices leave two
    // entries.
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    EXPECT_EQ(pf_key_v2_soft_retry_pending(), 2u);
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    // Still renegotiating at 1.5 s: queued again.
    clock_.Advance(1500);
    EXPECT_EQ(pf_key_v2_soft_retry_pending(), 2u);
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    // Phase 1 done: the next retry starts one phase-2 renegotiation.
    g_bIsPhase1Renegotiating = 0;
    clock_.Advance(1500);
    EXPECT_EQ(pf_key_v2_soft_retry_pending(), 0u);
    EXPECT_NE(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    // Two queued notices give one start: the second finds the exchange already running.
    EXPECT_EQ(log_.Count(DDM_MOD_IPSEC, 1, "[IKE Phase2 renegotiate][start]"), 1u);
    // A deleted SA's queued notice finds nothing.
    exchange_tab_free();
    g_bIsPhase1Renegotiating = 1;
    // The queue has to hold the SA's index, not a pointer, because the SA is deleted before the
    // retry. The retry looks it up again, finds nothing and starts no exchange or further timer.
    EXPECT_EQ(pf_key_v2_expire(&idx, IPSEC_PFKEY_SOFT), 0);
    (void)sa_delete(s, 0);
    g_bIsPhase1Renegotiating = 0;
    clock_.Advance(1500);
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
}

TEST_F(Pfkey, DataPlaneNoticesReachTheGlueThroughTheModule) {
    // The hook table is global, so it is saved here and put back at the end for the tests that
    // follow.
    IKE_ENGINE_HOOKS_S saved = g_stIKEEngineHooks;
    g_stIKEEngineHooks.pfAcquire = pf_key_v2_notice_acquire;
    g_stIKEEngineHooks.pfExpire = pf_key_v2_notice_expire;
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    sa *s = IpsecSa(3, 12, 2, 1, 128);
    g_bConnStatus = 1;
    // The record exactly as the data plane fills it: destination and SPI
    // in network order in the low 32 bits.
    IPSEC_PFKEY_NOTIFY_S expire{IPSEC_PFKEY_EXPIRE, IPSEC_PFKEY_HARD, 0x010012c6, htonl(0x11223344),
                                IPSEC_SATYPE_ESP};
    EXPECT_EQ(IKE_ProcessPFK(&expire), 0u);
    EXPECT_EQ(sa_lookup_by_name(kPolicyName, 2), nullptr);
    (void)s;
    // Must follow the expiry: while an SA of that name exists, an acquire stops at the connection
    // check and starts nothing.
    IPSEC_PFKEY_NOTIFY_S acquire{IPSEC_PFKEY_ACQUIRE, 0, 0, 0, 0};
    EXPECT_EQ(IKE_ProcessPFK(&acquire), 0u);
    EXPECT_NE(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    g_stIKEEngineHooks = saved;
}

// Global so that the hook, a lambda without captures, can reach it.
std::vector<uint32_t> g_pauses;

// The module's stop path: every SA leaves the data plane, with the pauses.
TEST_F(Pfkey, DeleteAllPausesEveryFiveIpsecAndThirtyIsakmpDeletions) {
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    // Twelve SAs with their own SPIs and message ids, all left in the table for the stop path to
    // find.
    for (uint8_t i = 0; i < 12; i++) {
        (void)IpsecSa(3, 12, 2, 1, 128, 0x1000 + i, 0x2000 + i, static_cast<uint8_t>(i + 1));
    }
    g_pauses.clear();
    info_delete_pause_hook = [](uint32_t ms) { g_pauses.push_back(ms); };
    g_plane.requests.clear();
    IKE_DeleteAllSA_Proc();
    // Two in the IPsec pass, then the gap before the ISAKMP SA's DELETE.
    EXPECT_EQ(g_pauses, (std::vector<uint32_t>{1, 1, 20}));
    EXPECT_EQ(sa_count(), 0u);
    // Twelve SAs with two SPIs each.
    EXPECT_EQ(g_plane.Of(IPSEC_PFKEY_DELETE).size(), 24u);
}

// At stop the SAs go first; an ACQUIRE for them that comes in before the
// IKE is released starts a negotiation that cannot end well (the ISAKMP SA
// went too). Its failure is part of the stop, not a report.
TEST_F(Pfkey, ANegotiationStartedAfterTheStopsDeletionReportsNothing) {
    ASSERT_NE(ReadyIsakmpSa(kSkeyidD, kSkeyidA), nullptr);
    (void)IpsecSa(3, 12, 2, 1, 128);
    g_bConnStatus = 1;
    // Does nothing, so the stop path does not really wait.
    info_delete_pause_hook = [](uint32_t) {};
    IKE_DeleteAllSA_Proc();
    ASSERT_EQ(sa_count(), 0u);
    const IPSEC_PFKEY_NOTIFY_S acquire{IPSEC_PFKEY_ACQUIRE, 0, 0, 0, 0};
    // The acquire itself succeeds even though no SA is left; the failure comes later, when the
    // clock has moved on far enough for the negotiation to give up.
    EXPECT_EQ(pf_key_v2_notice_acquire(&acquire), 0);
    clock_.Advance(120000);
    timer_handle_expirations();
    exchange_tab_free();
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(g_errors.empty()) << g_errors.front().first << " " << g_errors.front().second;
}

}  // namespace
