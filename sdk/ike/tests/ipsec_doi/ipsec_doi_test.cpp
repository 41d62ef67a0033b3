// The IPsec DOI: attribute and transform decoding, KE payloads, keying-
// material lengths, ID payloads, HASH(1) and the heartbeat hash, the step
// dispatch, validators, finalization into the data plane through recording
// hooks, message key state, left-over payloads and the installed-SA lookup.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_attribute.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using namespace ike;

// Code and text of each error handed to Notify, in order. SetUp clears it, and tests that check
// one step clear it again themselves.
std::vector<std::pair<uint64_t, std::string>> g_errors;
// Notify types given to the drop hook, one entry per refused message.
std::vector<int> g_drops;
std::vector<std::string> g_pfkey;  // the data plane requests in order
// Compared with the size of g_pfkey, so it means "refuse the add that comes after this many
// recorded requests". The default -1 matches no size, so every add succeeds.
int g_fail_set_spi_at = -1;
int g_table_calls = 0;

// Installed as g_IKEOuterFunc.pfNotify in SetUp, so an error the DOI reports can be compared as a
// code and text pair.
uint32_t Notify(uint64_t code, const char *text) {
    g_errors.emplace_back(code, text);
    return 0;
}

void Dropped(const message *, int notify) {
    g_drops.push_back(notify);
}

// Builds the text form used in the expected lists: "add(3,1)" is an add for protocol 3 with
// incoming 1.
std::string Tag(const char *what, const proto *p, int incoming) {
    return std::string(what) + "(" + std::to_string(p->proto) + "," + std::to_string(incoming) +
           ")";
}

// The refusal comes before the push, so a refused add leaves no entry in g_pfkey and the list
// shows just what went through.
int SetSpi(sa *, proto *p, int incoming) {
    if (static_cast<int>(g_pfkey.size()) == g_fail_set_spi_at) {
        return -1;
    }
    g_pfkey.push_back(Tag("add", p, incoming));
    return 0;
}
// Records both protocols in argument order, so "group(3+2,0)" also pins which one is passed first.
int GroupSpis(sa *, proto *a, proto *b, int incoming) {
    g_pfkey.push_back("group(" + std::to_string(a->proto) + "+" + std::to_string(b->proto) + "," +
                      std::to_string(incoming) + ")");
    return 0;
}
int Fill(IKE_MAP_S *, sa *, proto *p, int incoming) {
    g_pfkey.push_back(Tag("fill", p, incoming));
    return 0;
}
int DeleteSpi(sa *, proto *p, int incoming) {
    g_pfkey.push_back(Tag("delete", p, incoming));
    return 0;
}

int CountingStep(message *) {
    g_table_calls++;
    return 0;
}
int FailingStep(message *) {
    return -1;
}
// Step tables for the dispatcher, which picks an entry by the exchange's step. The counting one
// shows that a step ran, the failing one that its error is passed up.
const ipsec_step_fn kCounting[] = {CountingStep, CountingStep, CountingStep};
const ipsec_step_fn kFailing[] = {FailingStep};

// Brings up the IKE tables on a manual clock and seeded random numbers, with recorders in place of
// the data plane, and checks after each test that no SA and no engine memory is left.
class IpsecDoi : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        ASSERT_EQ(group_init(), 0);
        // Taken after group_init, so whatever the group table holds is part of the baseline.
        // TearDown compares before modp_groups_free for the same reason; moving either line would
        // upset the balance.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_errors.clear();
        g_drops.clear();
        g_pfkey.clear();
        g_fail_set_spi_at = -1;
        g_table_calls = 0;
        timer_init();
        exchange_init();
        sa_init();
        doi_init();
        ASSERT_EQ(ipsec_doi_init(), 0);
        exchange_establish_init();
        exchange_drop_hook = Dropped;
        g_IKEOuterFunc.pfNotify = Notify;
        // Cleared first, so that a hook not set below, such as complete, is null unless a test
        // installs it.
        g_stIpsecDoiHooks = IPSEC_DOI_HOOKS_S{};
        g_stIpsecDoiHooks.set_spi = SetSpi;
        g_stIpsecDoiHooks.group_spis = GroupSpis;
        g_stIpsecDoiHooks.cryptomap_fill = Fill;
        g_stIpsecDoiHooks.delete_spi = DeleteSpi;
        g_dst = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 1}, {}};
        g_src = ike_sockaddr_in{16, 2, {0, 0}, {198, 18, 0, 2}, {}};
    }
    // Exchanges, SAs and timers are released while the recording hooks are still installed; only
    // then are the hooks and the global settings put back, so that nothing carries over into the
    // next test.
    void TearDown() override {
        exchange_establish_quiesce();
        exchange_tab_free();
        sa_tab_free();
        timer_events_free();
        g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
        exchange_drop_hook = nullptr;
        g_stIpsecDoiHooks = IPSEC_DOI_HOOKS_S{};
        ike_main_mode_responder = ipsec_step_table{};
        ike_main_mode_initiator = ipsec_step_table{};
        // The quick-mode test sets this limit to 600, which would otherwise shorten lifetimes in
        // later tests.
        g_uiSALifetimeSeconds = 0;
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
        modp_groups_free();
    }
    // Creates an initiator exchange with one SA. The fill byte makes the cookies, and outside
    // phase 1 the message ID, differ between exchanges. Both are written before exchange_enter, so
    // the exchange is entered under its final identity. The caller releases it, usually through
    // exchange_free_with_sas.
    exchange *Exchange(int phase, uint8_t type, uint8_t fill) {
        exchange *ex = exchange_create(phase, 1, 1, type);
        EXPECT_NE(ex, nullptr);
        std::memset(ex->cookies, fill, 16);
        if (phase != 1) {
            ex->message_id[3] = fill;
        }
        exchange_enter(ex);
        EXPECT_EQ(sa_create(ex), 0);
        return ex;
    }
    static IPSEC_EXCH_S *Data(exchange *ex) { return static_cast<IPSEC_EXCH_S *>(ex->data); }
    // Gives a message that holds just the ISAKMP header, tied to the exchange. Tests that need the
    // protecting SA set isakmp_sa themselves, and the caller frees the message.
    message *Msg(exchange *ex) {
        message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
        m->exchange = ex;
        (void)message_setup_header(m, ex->type, 0, ex->message_id);
        return m;
    }
    pelk::ipsc::ManualClock clock_;
    // Holds a pointer to clock_, so it must be declared after it: members are built in this order
    // and destroyed in reverse. The same goes for use_random_ and seeded_.
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::SeededRandom seeded_{49};
    pelk::ipsc::ScopedRandom use_random_{&seeded_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

// One attribute to encode. A basic attribute carries its value in 16 bits, so larger values need
// len 4.
struct Attr {
    uint16_t type;
    uint32_t value;
    int len;  // 0: basic; 2 or 4: variable of that length
};

// A transform payload (8-byte header) with the attributes.
std::vector<uint8_t> Transform(std::initializer_list<Attr> attrs) {
    // Eight bytes per attribute is the largest case, a 4-byte attribute header and a 4-byte value.
    // A basic attribute takes 4 bytes in all, so the unused tail is cut off below.
    std::vector<uint8_t> t(8 + attrs.size() * 8, 0);
    // Bytes 4 and 5 of the transform header are the transform number and the transform ID.
    t[4] = 1;
    t[5] = 12;
    uint8_t *at = t.data() + 8;
    for (const Attr &a : attrs) {
        if (a.len == 0) {
            at = attribute_set_basic(at, a.type, static_cast<uint16_t>(a.value));
        } else {
            uint8_t v[4];
            if (a.len == 2) {
                encode_16(v, static_cast<uint16_t>(a.value));
            } else {
                encode_32(v, a.value);
            }
            at = attribute_set_var(at, a.type, v, static_cast<uint16_t>(a.len));
        }
    }
    t.resize(static_cast<size_t>(at - t.data()));
    // The length field must hold the trimmed size, because the decoder takes the extent of the
    // attributes from it. One basic attribute gives 8 + 4 = 12, one 4-byte variable attribute 8 +
    // 8 = 16.
    encode_16(t.data() + 2, static_cast<uint16_t>(t.size()));
    return t;
}

// Decodes one transform per case and looks where the values land: lifetimes in the SA, key length
// in the exchange, hash and group in the exchange's DOI data.
TEST_F(IpsecDoi, PhaseOneAttributeDecoding) {
    struct Case {
        const char *what;
        std::vector<uint8_t> xf;
        int rc;
        uint32_t hash;  // 0: none
        uint64_t seconds;
        uint64_t kilobytes;
        uint16_t key_length;
        uint64_t group;  // 0: none
    };
    // 28800 seconds is what the SA holds when no usable duration in seconds was decoded. The key
    // length arrives in bits and is kept in bytes: attribute 14 with 128 gives 16. In the third
    // case it stands between life type and duration, so the 3600 does not count.
    const Case cases[] = {
        {"HASH 5 finds no hash", Transform({{2, 5, 0}}), 0, 0, 28800, 0, 0, 0},
        {"HASH 2 is SHA-1", Transform({{2, 2, 0}, {1, 7, 0}}), 0, HASH_SHA1, 28800, 0, 0, 0},
        {"a life type counts only right before its duration",
         Transform({{11, 1, 0}, {14, 128, 0}, {12, 3600, 0}}), 0, 0, 28800, 0, 16, 0},
        {"seconds", Transform({{11, 1, 0}, {12, 3600, 2}}), 0, 0, 3600, 0, 0, 0},
        {"kilobytes in 4 bytes", Transform({{11, 2, 0}, {12, 100000, 4}}), 0, 0, 28800, 100000, 0,
         0},
        {"a duration of 3 bytes is ignored", Transform({{11, 1, 0}, {12, 0, 0}}), 0, 0, 0, 0, 0, 0},
        {"the first group stays", Transform({{4, 2, 0}, {4, 5, 0}}), 0, 0, 28800, 0, 0, 2},
        {"an unknown group fails", Transform({{4, 7, 0}}), -1, 0, 28800, 0, 0, 0},
        {"an ignored class may have any length", Transform({{16, 7, 4}, {2, 2, 0}}), 0, HASH_SHA1,
         28800, 0, 0, 0},
        {"a wide value where 16 bits belong fails", Transform({{2, 2, 4}}), -1, 0, 28800, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exchange *ex = Exchange(1, 2, 0x11);
        sa *s = ex->sa_list.front();
        message *m = Msg(ex);
        std::vector<uint8_t> xf = c.xf;
        payload xp{xf.data(), nullptr, 0};
        EXPECT_EQ(ipsec_decode_transform(m, s, nullptr, &xp), c.rc);
        IPSEC_EXCH_S *ie = Data(ex);
        EXPECT_EQ(ie->hash_xf != nullptr ? ie->hash_xf->type : 0u, c.hash);
        // Transform can't encode a 3-byte value, so this case decodes a second, handmade
        // transform. Its length is 8 + 4 + 4 + 3 = 19: header, basic life type, then attribute
        // header and three value bytes. The seconds column of the row is not compared here.
        if (std::string(c.what) == "a duration of 3 bytes is ignored") {
            // Built by hand: LIFE_TYPE 1 then a 3-byte LIFE_DURATION.
            uint8_t raw[] = {0, 0, 0, 19, 1, 12, 0, 0, 0x80, 11, 0, 1, 0, 12, 0, 3, 0, 1, 0};
            payload rp{raw, nullptr, 0};
            EXPECT_EQ(ipsec_decode_transform(m, s, nullptr, &rp), 0);
            EXPECT_EQ(s->seconds, 28800u);
        } else {
            EXPECT_EQ(s->seconds, c.seconds);
        }
        EXPECT_EQ(s->kilobytes, c.kilobytes);
        EXPECT_EQ(ex->key_length, c.key_length);
        EXPECT_EQ(ie->grp != nullptr ? ie->grp->id : 0u, c.group);
        if (std::string(c.what) == "HASH 2 is SHA-1") {
            EXPECT_EQ(ex->crypto, crypto_get(7));
        }
        message_free(m);
        // The next case enters an exchange with the same cookies, so this one has to be gone
        // first.
        exchange_free_with_sas(ex);
    }
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Decode attribute failed][reason:get group error]"));
    // A transform whose length is 0 is refused.
    exchange *ex = Exchange(1, 2, 0x12);
    message *m = Msg(ex);
    uint8_t empty[8] = {0, 0, 0, 0, 1, 1, 0, 0};
    payload ep{empty, nullptr, 0};
    EXPECT_EQ(ipsec_decode_transform(m, ex->sa_list.front(), nullptr, &ep), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Decode transform failed][reason:len error]"));
    message_free(m);
    exchange_free_with_sas(ex);
}

// In phase 2 the lifetime and group go to the SA, and the other attributes to the protocol record
// that sa_add_transform creates. That call therefore has to come before the decode.
TEST_F(IpsecDoi, PhaseTwoAttributeDecodingFillsSaAndProtocol) {
    exchange *ex = Exchange(2, 32, 0x21);
    sa *s = ex->sa_list.front();
    message *m = Msg(ex);
    // A proposal payload: length 12, proposal number 1, protocol 3 (ESP), SPI size 4, one
    // transform, then the SPI 1, 2, 3, 4.
    uint8_t prop[12] = {0, 0, 0, 12, 1, 3, 4, 1, 1, 2, 3, 4};
    std::vector<uint8_t> xf = Transform(
        {{1, 1, 0}, {2, 3600, 4}, {4, 1, 0}, {5, 2, 0}, {6, 256, 0}, {3, 2, 0}, {7, 9, 0}});
    payload pp{prop, nullptr, 0};
    // The second member links the transform to its proposal, which is where the protocol and the
    // SPI stand.
    payload xp{xf.data(), &pp, 0};
    proto *p = nullptr;
    ASSERT_EQ(sa_add_transform(s, &xp, 0, &p), 0);
    ASSERT_EQ(ipsec_decode_transform(m, s, p, &xp), 0);
    auto *ip = static_cast<IPSEC_PROTO_S *>(p->data);
    EXPECT_EQ(s->seconds, 3600u);
    EXPECT_EQ(ip->encap_mode, 1);
    EXPECT_EQ(ip->auth, 2);
    // Kept in bits here, unlike the phase 1 key length; the conversion to bytes happens in the key
    // length functions.
    EXPECT_EQ(ip->keylen, 256);
    EXPECT_EQ(ip->keyrounds, 9);
    EXPECT_EQ(ip->replay_window, IPSEC_REPLAY_WINDOW);
    EXPECT_EQ(static_cast<IPSEC_SA_S *>(s->data)->group_desc, 2);
    // Reads 0 after the decode although the transform carried life type 1, so no life type is left
    // over for a later duration.
    EXPECT_EQ(ipsec_decode_life_type(), 0u);
    // Protocol attributes without a protocol record are refused.
    EXPECT_EQ(ipsec_decode_transform(m, s, nullptr, &xp), -1);
    message_free(m);
    exchange_free_with_sas(ex);
    // Freeing the SA asks the data plane to delete direction 0, which got its SPI from the
    // proposal. Direction 1 has no SPI in this test and no delete is recorded for it.
    EXPECT_EQ(g_pfkey, std::vector<std::string>({"delete(3,0)"}));
}

// Sends our public value and then takes in the peer's, with the group's length as the exact size
// both must have.
TEST_F(IpsecDoi, KeyExchangePayloads) {
    exchange *ex = Exchange(2, 32, 0x31);
    IPSEC_EXCH_S *ie = Data(ex);
    ie->grp = group_get(2);
    ie->g_x_len = dh_getlen(ie->grp);
    // Group 2 is the 1024-bit MODP group, so a public value takes 1024 / 8 = 128 bytes.
    ASSERT_EQ(ie->g_x_len, 128u);
    message *out = Msg(ex);
    ASSERT_EQ(ipsec_gen_g_x(out), 0);
    ASSERT_EQ(out->payloads[ISAKMP_PAYLOAD_KEY_EXCH].size(), 1u);
    const uint8_t *ke = out->payloads[ISAKMP_PAYLOAD_KEY_EXCH].front().p;
    // The 4-byte payload header counts too: 4 + 128 = 132.
    EXPECT_EQ(decode_16(ke + 2), 132);
    ASSERT_NE(ie->g_xi, nullptr);
    // The exchange keeps the value that was sent, since it is needed again after the message is
    // freed.
    EXPECT_EQ(std::memcmp(ie->g_xi, ke + 4, 128), 0);
    message_free(out);

    struct Case {
        const char *what;
        int size;  // -1: no KE payload
        int rc;
        std::vector<int> drops;
    };
    // The failing cases must come first: they expect g_xr to be null still, and the last one sets
    // it on the same exchange. A missing payload is dropped with notify 17, a wrong length with
    // 16, so the two refusals can be told apart.
    for (const Case &c : {Case{"missing", -1, -1, {17}}, Case{"one byte short", 127, -1, {16}},
                          Case{"right", 128, 0, {}}}) {
        SCOPED_TRACE(c.what);
        g_drops.clear();
        message *in = Msg(ex);
        if (c.size >= 0) {
            // The body starts after 4 bytes of room for the payload header, hence size + 4 here
            // and the offset in the fill below.
            uint8_t *b = message_buffer_alloc(static_cast<uint32_t>(c.size + 4));
            std::memset(b + 4, 0x5a, static_cast<size_t>(c.size));
            ASSERT_EQ(message_add_payload(in, ISAKMP_PAYLOAD_KEY_EXCH, b,
                                          static_cast<uint32_t>(c.size + 4), true),
                      0);
        }
        EXPECT_EQ(ipsec_save_g_x(in), c.rc);
        EXPECT_EQ(g_drops, c.drops);
        if (c.rc == 0) {
            ASSERT_NE(ie->g_xr, nullptr);
            EXPECT_EQ(ie->g_xr[127], 0x5a);
        } else {
            EXPECT_EQ(ie->g_xr, nullptr);
        }
        message_free(in);
    }
    exchange_free_with_sas(ex);
}

TEST_F(IpsecDoi, KeyingMaterialLengths) {
    struct Case {
        uint8_t protocol;
        uint8_t id;
        uint16_t auth;
        uint16_t keylen;
        size_t enc;
        size_t authlen;
        size_t keymat;
    };
    // keymat is the sum of cipher key and authentication key. ESP 12 without a key length uses 16
    // bytes, plus 20 for auth 2, which makes 36; with 256 bits it is 256 / 8 + 20 = 52. ESP 11 has
    // no cipher key, so its 32 bytes are all for authentication. Protocol 4 needs no key at all.
    const Case cases[] = {
        {3, 12, 2, 0, 16, 20, 36},  {3, 12, 2, 256, 32, 20, 52}, {3, 3, 1, 0, 24, 16, 40},
        {3, 1, 0, 0, 8, 0, 8},      {3, 11, 5, 0, 0, 32, 32},    {3, 249, 7, 0, 16, 64, 80},
        {3, 13, 3, 128, 16, 0, 16}, {2, 2, 1, 0, 0, 16, 16},     {2, 3, 2, 0, 0, 20, 20},
        {2, 4, 0, 0, 0, 0, 0},      {4, 1, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + "/" + std::to_string(c.id));
        // Lives on the stack and is merely pointed to by p, so neither may be handed to a function
        // that frees protocols.
        IPSEC_PROTO_S data{};
        data.auth = c.auth;
        data.keylen = c.keylen;
        proto p{};
        p.proto = c.protocol;
        p.id = c.id;
        p.data = &data;
        // AH has no cipher key, so its enc column is not read, and for protocol 4 just the total
        // is checked.
        if (c.protocol == 3) {
            EXPECT_EQ(ipsec_esp_enckeylength(&p), c.enc);
            EXPECT_EQ(ipsec_esp_authkeylength(&p), c.authlen);
        } else if (c.protocol == 2) {
            EXPECT_EQ(ipsec_ah_keylength(&p), c.authlen);
        }
        EXPECT_EQ(ipsec_keymat_length(&p), c.keymat);
    }
    // A null protocol gives length 0 and a log entry, not a crash.
    EXPECT_EQ(ipsec_keymat_length(nullptr), 0u);
    EXPECT_EQ(ipsec_esp_enckeylength(nullptr), 0u);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Key mat length failed][reason:invalid parameter]"));
}

// Builds ID payloads of three types from the same selector and compares the bytes after the
// header.
TEST_F(IpsecDoi, IdPayloadsFromSelectors) {
    IKE_MAP_SEL_S sel{};
    uint8_t addr[4] = {198, 18, 7, 0};
    uint8_t mask[4] = {255, 255, 255, 0};
    uint32_t a = 0;
    uint32_t mk = 0;
    // The selector holds address and mask in network order. Copying the bytes, not assigning a
    // number, keeps that true on any host.
    std::memcpy(&a, addr, 4);
    std::memcpy(&mk, mask, 4);
    sel.ulAddr = a;
    sel.ulMask = mk;
    sel.ucProto = 17;
    uint8_t port[2] = {0x06, 0xa5};  // 1701 in network order
    std::memcpy(&sel.usPort, port, 2);
    struct Case {
        uint8_t type;
        size_t size;
        std::vector<uint8_t> body;  // after the 4 bytes of room
    };
    // The size is 4 bytes of header room, 4 for type, protocol and port, then what the type needs:
    // address and mask give 16, an address alone 12. Type 2 takes no address from the selector and
    // ends at 8.
    const Case cases[] = {
        {4, 16, {4, 17, 0x06, 0xa5, 198, 18, 7, 0, 255, 255, 255, 0}},
        {1, 12, {1, 17, 0x06, 0xa5, 198, 18, 7, 0}},
        {2, 8, {2, 17, 0x06, 0xa5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        size_t sz = 0;
        // The caller owns the returned buffer and releases it with VOS_Free.
        uint8_t *id = ipsec_build_id(c.type, &sel, &sz);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(sz, c.size);
        EXPECT_EQ(std::vector<uint8_t>(id + 4, id + sz), c.body);
        (void)VOS_Free(id);
    }
    size_t sz = 0;
    EXPECT_EQ(ipsec_build_id(1, nullptr, &sz), nullptr);
}

// prf(SKEYID_a, data) computed by the crypto library directly.
std::vector<uint8_t> Hmac(const std::vector<uint8_t> &key, const std::vector<uint8_t> &data) {
    // Sized for the largest digest; just the len bytes that HMAC wrote are returned.
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return {out, out + len};
}

// Both hashes use the hash type and SKEYID_a of the ISAKMP SA but cover different bytes. The
// expected values come from Hmac, so an error in the IKE code can't hide in the comparison.
TEST_F(IpsecDoi, HashOneAndTheHeartbeatHash) {
    exchange *p1 = Exchange(1, 2, 0x41);
    sa *isakmp = p1->sa_list.front();
    auto *isa = static_cast<IPSEC_SA_S *>(isakmp->data);
    isa->hash = HASH_SHA1;
    exchange *ex = Exchange(5 == 5 ? 2 : 2, 32, 0x42);
    message *m = Msg(ex);
    // The hash functions read the key from this SA, while the message ID comes from the phase 2
    // exchange.
    m->isakmp_sa = isakmp;
    // Added before the notify, because HASH(1) covers the payloads that follow it.
    ASSERT_NE(ipsec_add_hash_payload(m, 20), nullptr);
    uint8_t *n = message_buffer_alloc(12);
    std::memset(n + 4, 0x77, 8);
    ASSERT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_NOTIFY, n, 12, true), 0);
    const uint8_t *hash = m->payloads[ISAKMP_PAYLOAD_HASH].front().p + 4;
    // Without SKEYID_a nothing may go out: no all-zero HASH.
    EXPECT_EQ(ipsec_fill_in_hash(m), -1);
    EXPECT_EQ(zero_test(hash, 20), 1);
    std::vector<uint8_t> key(20, 0x3c);
    isa->skeyid_len = key.size();
    // The SA owns this key from here on; the test does not free it, and the memory check in
    // TearDown covers it.
    isa->skeyid_a = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, key.size()));
    std::memcpy(isa->skeyid_a, key.data(), key.size());
    ASSERT_EQ(ipsec_fill_in_hash(m), 0);
    // The input is the 4-byte message ID and then the whole notify, header included: 4 + 12 = 16
    // bytes. The HASH payload itself is not part of it.
    std::vector<uint8_t> data(ex->message_id, ex->message_id + 4);
    data.insert(data.end(), n, n + 12);
    EXPECT_EQ(std::vector<uint8_t>(hash, hash + 20), Hmac(key, data));

    // The heartbeat hash covers the whole message with the HASH still zero.
    message *hb = Msg(ex);
    hb->isakmp_sa = isakmp;
    ASSERT_NE(ipsec_add_hash_payload(hb, 20), nullptr);
    // Has to be collected before the call that fills in the hash, since that call writes the
    // digest into one of these buffers.
    std::vector<uint8_t> whole;
    for (const part &pt : hb->parts) {
        whole.insert(whole.end(), pt.buf, pt.buf + pt.len);
    }
    ASSERT_EQ(ipsec_fill_in_heartbeat_hash(hb), 0);
    const uint8_t *hbh = hb->payloads[ISAKMP_PAYLOAD_HASH].front().p + 4;
    EXPECT_EQ(std::vector<uint8_t>(hbh, hbh + 20), Hmac(key, whole));
    // An SA hash the table does not know fails.
    isa->hash = 5;
    EXPECT_EQ(ipsec_fill_in_hash(m), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[Fill in hash failed][reason:hash get failed]"));
    message_free(m);
    message_free(hb);
    exchange_free_with_sas(ex);
    exchange_free_with_sas(p1);
}

// Checks how phase, exchange type, step and role choose a step function, and how each refusal is
// reported: a responder drops the message with a notify type, an initiator raises an error code.
TEST_F(IpsecDoi, Dispatch) {
    ike_main_mode_responder = ipsec_step_table{kCounting, 3};
    struct Case {
        const char *what;
        int phase;
        uint8_t type;
        uint8_t step;
        bool initiator;
        int rc;
        std::vector<int> drops;
        uint64_t error;
        int table_calls;
    };
    // The first two rows differ just in the step: 0 is dropped with notify 29, 1 runs one entry of
    // the counting table. For the initiator, 0x8000e is an exchange type it can't handle, 0x8000f
    // a failed main mode step and 0x80011 a quick mode without a table. Phase 3 type 1 passes with
    // nothing to do.
    const Case cases[] = {
        {"responder, phase 2, type 2, step 0", 2, 2, 0, false, -1, {29}, 0, 0},
        {"responder, phase 2, type 2, step 1", 2, 2, 1, false, 0, {}, 0, 1},
        {"responder, phase 1, type 3", 1, 3, 0, false, -1, {29}, 0, 0},
        {"responder, transaction without table", 15, 6, 0, false, 0, {}, 0, 0},
        {"initiator, phase 2, type 33", 2, 33, 0, true, -1, {}, 0x8000e, 0},
        {"initiator, phase 1, type 33", 1, 33, 0, true, -1, {}, 0x8000e, 0},
        {"initiator, phase 3, type 1", 3, 1, 0, true, 0, {}, 0, 0},
        {"initiator, phase 1, type 3", 1, 3, 0, true, -1, {}, 0x8000e, 0},
        {"initiator, main mode step fails", 1, 2, 0, true, -1, {}, 0x8000f, 0},
        {"initiator, quick mode without a table", 2, 32, 0, true, -1, {}, 0x80011, 0},
    };
    ike_main_mode_initiator = ipsec_step_table{kFailing, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_drops.clear();
        g_errors.clear();
        g_table_calls = 0;
        // Neither entered in the exchange table nor given an SA, so exchange_free is enough to
        // release it.
        exchange *ex = exchange_create(c.phase, c.initiator ? 1 : 0, 1, c.type);
        ASSERT_NE(ex, nullptr);
        ex->step = c.step;
        message *m = Msg(ex);
        EXPECT_EQ(c.initiator ? ipsec_initiator(m) : ipsec_responder(m), c.rc);
        EXPECT_EQ(g_drops, c.drops);
        EXPECT_EQ(g_table_calls, c.table_calls);
        if (c.error != 0) {
            // Exactly one report per failure; the assertion also guards the access to the first
            // entry.
            ASSERT_EQ(g_errors.size(), 1u);
            EXPECT_EQ(g_errors[0].first, c.error);
        } else {
            EXPECT_TRUE(g_errors.empty());
        }
        message_free(m);
        exchange_free(ex);
    }
    // A responder message with an SA payload and no table: NO-PROPOSAL-CHOSEN.
    g_drops.clear();
    exchange *ex = exchange_create(2, 0, 1, 6);
    ex->step = 1;
    message *m = Msg(ex);
    uint8_t *b = message_buffer_alloc(12);
    ASSERT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_SA, b, 12, true), 0);
    EXPECT_EQ(ipsec_responder(m), -1);
    EXPECT_EQ(g_drops, std::vector<int>({14}));
    message_free(m);
    exchange_free(ex);
}

// Calls the validators through the DOI's function table, as the generic ISAKMP code would, and
// probes the edges of each accepted range.
TEST_F(IpsecDoi, Validators) {
    doi *d = ipsec_doi_table();
    // Protocol 17 and port 0x01f4, which is 500: the usual values for an IKE identity.
    uint8_t extra[3] = {17, 0x01, 0xf4};
    uint8_t addr[8] = {198, 18, 0, 1, 255, 255, 255, 0};
    // Runs one past both ends, so that 0 and 12 show the limits of the accepted ID types 1 to 11.
    for (int t = 0; t <= 12; t++) {
        EXPECT_EQ(d->validate_id_information(static_cast<uint8_t>(t), extra, addr, 8, nullptr),
                  t >= 1 && t <= 11 ? 0 : -1)
            << t;
    }
    exchange *p1 = exchange_create(1, 1, 1, 2);
    // Protocol 6 with port 80 is unusual for a phase 1 identity. It is logged as dubious but still
    // accepted, so the result alone would not show it.
    uint8_t odd[3] = {6, 0, 80};
    EXPECT_EQ(d->validate_id_information(1, odd, addr, 4, p1), 0);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 2, "[Validate id information][dubious ID information"));
    // A 4-byte situation with just the lowest bit set. On success the validator also returns its
    // size.
    uint8_t sit[4] = {0, 0, 0, 1};
    size_t sz = 0;
    EXPECT_EQ(d->validate_situation(sit, &sz, 4), 0);
    EXPECT_EQ(sz, 4u);
    // 3 contains the accepted bit together with another one and is refused too: the extra bit is
    // not ignored.
    for (uint8_t bits : {2, 3, 4}) {
        sit[3] = bits;
        EXPECT_NE(d->validate_situation(sit, &sz, 4), 0) << int(bits);
    }
    EXPECT_NE(d->validate_situation(sit, &sz, 3), 0);
    struct Xf {
        uint8_t proto;
        uint8_t id;
        bool ok;
    };
    // The pairs sit at the edges of each protocol's range: for protocol 2 the IDs 2 and 4 pass
    // while 1 and 5 fail. ESP 249 passes although 16 does not, so the ESP IDs are not one unbroken
    // range.
    for (Xf x : {Xf{2, 1, false}, Xf{2, 2, true}, Xf{2, 4, true}, Xf{2, 5, false}, Xf{3, 0, false},
                 Xf{3, 15, true}, Xf{3, 16, false}, Xf{3, 249, true}, Xf{4, 4, true},
                 Xf{4, 5, false}, Xf{1, 1, true}, Xf{1, 2, false}}) {
        EXPECT_EQ(d->validate_transform_id(x.proto, x.id) == 0, x.ok)
            << int(x.proto) << "/" << int(x.id);
    }
    for (int t : {32, 33, 251}) {
        EXPECT_EQ(d->validate_exchange(static_cast<uint8_t>(t)), 0);
    }
    // Type 2 belongs to ISAKMP itself, not to the DOI's own exchange types.
    EXPECT_NE(d->validate_exchange(2), 0);
    EXPECT_EQ(d->validate_notification(24578), 0);
    EXPECT_EQ(d->validate_notification(24579), -1);
    EXPECT_EQ(d->validate_proto(4), 0);
    EXPECT_EQ(d->validate_proto(1), -1);
    exchange *p2 = exchange_create(2, 1, 1, 32);
    // The exchange's phase decides which attribute classes count: 16 is the last accepted in phase
    // 1, 9 in phase 2.
    EXPECT_EQ(d->validate_attribute(16, nullptr, 0, p1), 0);
    EXPECT_EQ(d->validate_attribute(17, nullptr, 0, p1), -1);
    EXPECT_EQ(d->validate_attribute(9, nullptr, 0, p2), 0);
    EXPECT_EQ(d->validate_attribute(10, nullptr, 0, p2), -1);
    exchange_free(p1);
    exchange_free(p2);
}

TEST_F(IpsecDoi, PhaseOneFinalizationMovesTheKeysAndArmsTheLifetime) {
    exchange *ex = Exchange(1, 2, 0x51);
    sa *s = ex->sa_list.front();
    // Short enough to step through second by second: the soft timer is due at 90 percent, 90 s,
    // and the hard one at 100 s.
    s->seconds = 100;
    IPSEC_EXCH_S *ie = Data(ex);
    ie->hash_xf = hash_get(HASH_SHA1);
    ie->skeyid_len = 20;
    ie->skeyid_d = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 20));
    ie->skeyid_a = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 20));
    // Remembered to show that the very same buffer ends up in the SA, not a copy.
    uint8_t *d = ie->skeyid_d;
    message *m = Msg(ex);
    ipsec_finalize_exchange(m);
    auto *isa = static_cast<IPSEC_SA_S *>(s->data);
    EXPECT_EQ(isa->hash, HASH_SHA1);
    EXPECT_EQ(isa->skeyid_d, d);
    // The key moves, so the exchange must let go of its pointer; otherwise freeing the exchange
    // would release a key the SA still uses.
    EXPECT_EQ(ie->skeyid_d, nullptr);
    EXPECT_EQ(ie->skeyid_a, nullptr);
    ASSERT_NE(s->soft_death, nullptr);
    ASSERT_NE(s->death, nullptr);
    ke_timeval now{};
    (void)ke_gettimeofday(&now);
    EXPECT_EQ(s->soft_death->expiration.tv_sec, now.tv_sec + 90);
    EXPECT_EQ(s->death->expiration.tv_sec, now.tv_sec + 100);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSEC, 1, "[IKE Phase1 negotiate][finished]"));
    // A renegotiated phase 1 is counted and tells the data plane.
    static std::vector<uint32_t> completions;
    completions.clear();
    // The hook is a plain function pointer, so the lambda can't capture; that is why completions
    // is static and has to be cleared first.
    g_stIpsecDoiHooks.complete = [](uint32_t code) { completions.push_back(code); };
    int32_t before = g_iPh1RenegoNum;
    g_bIsPhase1Renegotiating = 1;
    // The flag is consumed by this call: it returns to 0, the counter goes up by one and the data
    // plane is told once.
    ipsec_finalize_exchange(m);
    EXPECT_EQ(g_bIsPhase1Renegotiating, 0u);
    EXPECT_EQ(g_iPh1RenegoNum, before + 1);
    EXPECT_EQ(completions, std::vector<uint32_t>({IPSEC_PHASE1_RENEGOTIATED}));
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSEC, 1, "[IKE Phase1 renegotiate][finished]"));
    message_free(m);
    // Frees the exchange without its SAs, because the SA has to live on for its timers to be
    // observed.
    exchange_free(ex);
    s->flags = SA_FLAG_READY;  // no stay alive: only fading at 90 s
    // 91 steps of one second pass the soft limit at 90 s but not the hard one at 100 s. Running
    // the timers after each step lets them fire in order.
    for (int i = 0; i < 91; i++) {
        clock_.Advance(1000);
        timer_handle_expirations();
    }
    EXPECT_EQ(s->flags, SA_FLAG_READY | SA_FLAG_FADING);
    // Ten more seconds make 101, past the hard limit, and the SA removes itself; s must not be
    // used after this loop.
    for (int i = 0; i < 10; i++) {
        clock_.Advance(1000);
        timer_handle_expirations();
    }
    EXPECT_EQ(sa_count(), 0u);
}

// Finalizes a quick mode with ESP and AH together three times: as a first negotiation, as a
// renegotiation and with a refused add.
TEST_F(IpsecDoi, QuickModeFinalizationInstallsInTheFixedOrder) {
    // Lower than the negotiated 3600, so the SA must end up with 600.
    g_uiSALifetimeSeconds = 600;
    exchange *p1 = Exchange(1, 2, 0x60);
    exchange *ex = Exchange(2, 32, 0x61);
    ex->map = new IKE_MAP_S{};
    ex->map->name = string_dup("IpsecPolicy");
    sa *s = ex->sa_list.front();
    s->seconds = 3600;
    uint8_t prop_esp[12] = {0, 0, 0, 12, 1, 3, 4, 1, 1, 2, 3, 4};
    uint8_t prop_ah[12] = {0, 0, 0, 12, 1, 2, 4, 1, 5, 6, 7, 8};
    uint8_t xf_esp[8] = {0, 0, 0, 8, 1, 12, 0, 0};
    uint8_t xf_ah[8] = {0, 0, 0, 8, 1, 3, 0, 0};
    payload pe{prop_esp, nullptr, 0};
    payload pa{prop_ah, nullptr, 0};
    payload xe{xf_esp, &pe, 0};
    payload xa{xf_ah, &pa, 0};
    proto *out = nullptr;
    // ESP is added before AH, and the expected requests below follow that order.
    ASSERT_EQ(sa_add_transform(s, &xe, 0, &out), 0);
    ASSERT_EQ(sa_add_transform(s, &xa, 0, &out), 0);
    message *m = Msg(ex);
    m->isakmp_sa = p1->sa_list.front();
    ipsec_finalize_exchange(m);
    // ESP is added in both directions first. Each AH add is followed by the group request for its
    // direction, since grouping needs both protocols to be there. The crypto map is filled last,
    // from the ESP protocol with incoming 1 and the AH protocol with incoming 0.
    EXPECT_EQ(g_pfkey,
              std::vector<std::string>({"add(3,0)", "add(3,1)", "add(2,0)", "group(3+2,0)",
                                        "add(2,1)", "group(3+2,1)", "fill(3,1)", "fill(2,0)"}));
    EXPECT_EQ(s->seconds, 600u);
    EXPECT_EQ(s->isakmp_sa, p1->sa_list.front());
    ASSERT_NE(s->map, nullptr);
    EXPECT_STREQ(s->map->name, "IpsecPolicy");
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSEC, 1, "[IKE Phase2 negotiate][finished]"));
    EXPECT_TRUE(g_errors.empty());
    int32_t before = g_iPh2RenegoNum;
    g_bIsPhase2Renegotiating = 1;
    g_pfkey.clear();
    ipsec_finalize_exchange(m);
    EXPECT_EQ(g_bIsPhase2Renegotiating, 0u);
    EXPECT_EQ(g_iPh2RenegoNum, before + 1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IPSEC, 1, "[IKE Phase2 renegotiate][finished]"));

    // A refused add reports 0x8000d and stops.
    g_pfkey.clear();
    // g_pfkey has just been emptied, so the first add comes at size 0 and is recorded, and the
    // second comes at size 1 and is refused. Nothing after it may be requested.
    g_fail_set_spi_at = 1;
    ipsec_finalize_exchange(m);
    EXPECT_EQ(g_pfkey, std::vector<std::string>({"add(3,0)"}));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], std::make_pair(uint64_t{0x8000d},
                                          std::string("finalize exchange: IKE add sadb failed")));
    message_free(m);
    // Goes before p1, because its SA still points to the ISAKMP SA that p1 owns.
    exchange_free_with_sas(ex);
    exchange_free_with_sas(p1);
}

// Follows one installed SA through the lookup by address, SPI and protocol, a second SA that
// clashes with it, and a notify that changes its lifetime.
TEST_F(IpsecDoi, InstalledSaLookupAndLeftoverPayloads) {
    exchange *ex = Exchange(2, 32, 0x71);
    sa *s = ex->sa_list.front();
    uint8_t prop[12] = {0, 0, 0, 12, 1, 3, 4, 1, 0xc0, 0, 0, 0x01};
    uint8_t xf[8] = {0, 0, 0, 8, 1, 12, 0, 0};
    payload pp{prop, nullptr, 0};
    payload xp{xf, &pp, 0};
    proto *p = nullptr;
    ASSERT_EQ(sa_add_transform(s, &xp, 0, &p), 0);
    // Our SPI is stored in 8 bytes while the lookup takes 4, so this also shows that the first 4
    // are what counts.
    p->spi_sz[1] = 8;
    p->spi[1] = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, 8));
    const uint8_t ours[8] = {0xd0, 0, 0, 0x02, 0, 0, 0, 0};
    std::memcpy(p->spi[1], ours, 8);
    uint32_t peer_spi = 0;
    uint32_t our_spi = 0;
    // Copied as bytes, so both SPIs stay in the order they have in the payload, whatever the
    // host's byte order.
    std::memcpy(&peer_spi, prop + 8, 4);
    std::memcpy(&our_spi, ours, 4);
    EXPECT_EQ(ipsec_sa_lookup(&g_dst, peer_spi, 3), nullptr);  // not ready yet
    s->flags |= SA_FLAG_READY;
    EXPECT_EQ(ipsec_sa_lookup(&g_dst, peer_spi, 3), s);
    // Each direction is found by its own pair: the peer's SPI with g_dst, ours with g_src. Mixing
    // them, as below, finds nothing.
    EXPECT_EQ(ipsec_sa_lookup(&g_src, our_spi, 3), s);
    EXPECT_EQ(ipsec_sa_lookup(&g_src, peer_spi, 3), nullptr);  // the other direction
    EXPECT_EQ(ipsec_sa_lookup(&g_dst, peer_spi, 2), nullptr);

    // A second exchange whose SA reuses that peer SPI does not finish: its
    // SAs and the exchange go, the installed SA stays.
    exchange *dup = Exchange(2, 32, 0x72);
    sa *ds = dup->sa_list.front();
    // Uses the same proposal again, which gives the second SA the peer SPI of the first.
    payload dxp{xf, &pp, 0};
    proto *dp = nullptr;
    ASSERT_EQ(sa_add_transform(ds, &dxp, 0, &dp), 0);
    EXPECT_EQ(ipsec_duplicate_spi(ds), s);
    // The search does not report the SA it was started from, nor the second one, which has not
    // been marked ready.
    EXPECT_EQ(ipsec_duplicate_spi(s), nullptr);
    message *dm = Msg(dup);
    uint32_t count = sa_count();
    EXPECT_EQ(exchange_finalize(dm), -1);
    // The refused finalize has already freed the exchange, so the message must drop its pointer
    // before it is freed itself. Neither dup nor ds may be used from here on.
    dm->exchange = nullptr;
    message_free(dm);
    EXPECT_EQ(sa_count(), count - 1);
    EXPECT_EQ(ipsec_sa_lookup(&g_dst, peer_spi, 3), s);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "[reason:find same spi/dst/proto old SA]"));

    message *m = Msg(ex);
    // VID: left as it is.
    uint8_t *vid = message_buffer_alloc(8);
    ASSERT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_VENDOR, vid, 8, true), 0);
    payload &vp = m->payloads[ISAKMP_PAYLOAD_VENDOR].front();
    EXPECT_EQ(ipsec_handle_leftover_payload(m, ISAKMP_PAYLOAD_VENDOR, &vp), 0);
    EXPECT_EQ(vp.flags & PL_MARK, 0u);
    // RESPONDER-LIFETIME for the ESP SPI: seconds 1200.
    uint8_t *rl = message_buffer_alloc(24);
    std::memset(rl, 0, 24);
    // Notify layout: byte 8 is the protocol, 9 the SPI size, 10 and 11 the type, 12 to 15 the SPI.
    // The attributes start at 16, and two basic ones of 4 bytes each fill the 24.
    rl[8] = 3;
    rl[9] = 4;
    encode_16(rl + 10, 24576);
    std::memcpy(rl + 12, prop + 8, 4);
    (void)attribute_set_basic(rl + 16, 1, 1);
    (void)attribute_set_basic(rl + 20, 2, 1200);
    ASSERT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_NOTIFY, rl, 24, true), 0);
    payload &rp = m->payloads[ISAKMP_PAYLOAD_NOTIFY].front();
    EXPECT_EQ(ipsec_handle_leftover_payload(m, ISAKMP_PAYLOAD_NOTIFY, &rp), 0);
    // The mark shows that the payload has been dealt with, which the vendor ID above did not get.
    EXPECT_NE(rp.flags & PL_MARK, 0u);
    EXPECT_EQ(s->seconds, 1200u);
    // Another notify is refused (marked), an unknown payload too.
    encode_16(rl + 10, 24577);
    // The accepted notify left its mark set; without this reset the check below would pass on the
    // old mark.
    rp.flags = 0;
    EXPECT_EQ(ipsec_handle_leftover_payload(m, ISAKMP_PAYLOAD_NOTIFY, &rp), -1);
    EXPECT_NE(rp.flags & PL_MARK, 0u);
    // The type argument decides the handling, not the payload's content, so the vendor payload can
    // stand in for an ID here.
    EXPECT_EQ(ipsec_handle_leftover_payload(m, ISAKMP_PAYLOAD_ID, &vp), -1);
    message_free(m);
    exchange_free_with_sas(ex);
}

// The first IV of a phase 2 message is a hash over the last phase 1 cipher block and the message
// ID; the expected value is computed here with EVP_Digest.
TEST_F(IpsecDoi, MessageKeyStateFollowsAppendixB) {
    exchange *p1 = Exchange(1, 2, 0x81);
    sa *isakmp = p1->sa_list.front();
    static const uint8_t key[16] = {9};
    cryptoerr err = EOKAY;
    isakmp->ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), key, 16, &err);
    ASSERT_NE(isakmp->ks, nullptr);
    uint8_t iv[16];
    std::memset(iv, 0x42, 16);
    // Stands in for the last cipher block of phase 1, from which the new IV is derived.
    ASSERT_EQ(crypto_init_iv(isakmp->ks, iv, 16), 0);
    static_cast<IPSEC_SA_S *>(isakmp->data)->hash = HASH_SHA1;
    // Needed just for its message ID, which Msg puts into the header.
    exchange *ex = exchange_create(2, 1, 1, 32);
    ex->message_id[0] = 0xde;
    ex->message_id[3] = 0x01;
    message *m = Msg(ex);
    m->isakmp_sa = isakmp;
    // Without an exchange, the key state has to come from the ISAKMP SA and the message ID from
    // the header.
    m->exchange = nullptr;  // a message of the ISAKMP SA
    keystate *ks = ipsec_get_keystate(m);
    ASSERT_NE(ks, nullptr);
    // 16 bytes of the last block and 4 of the message ID, in that order.
    uint8_t data[20];
    std::memcpy(data, iv, 16);
    std::memcpy(data + 16, ex->message_id, 4);
    uint8_t digest[20];
    unsigned dlen = 0;
    EVP_Digest(data, 20, digest, &dlen, EVP_sha1(), nullptr);
    // SHA-1 gives 20 bytes, of which the first 16 are used, the block size of AES.
    EXPECT_EQ(std::memcmp(ks->riv, digest, 16), 0);
    // The returned key state belongs to the caller; the one in isakmp->ks stays with the SA.
    crypto_free_keystate(ks);
    message_free(m);
    exchange_free(ex);
    exchange_free_with_sas(p1);
}

}  // namespace
