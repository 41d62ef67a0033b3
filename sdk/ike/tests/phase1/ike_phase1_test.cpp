// Phase 1: the proposal of message 1, the check of the peer's choice,
// pre-shared keys, NAT-D detection, ID payloads, key derivation against an
// independent HMAC, HASH_R and RSA signature checks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/cert/ike_cert.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/tests/cert/ike_test_pki.h"
#include "sdk/ike/tests/phase1/ike_phase1_kit.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;
using namespace ike_test;

IPSEC_EXCH_S *Ie(exchange *ex) {
    return static_cast<IPSEC_EXCH_S *>(ex->data);
}

uint8_t *Copy(const Bytes &b) {
    auto *p = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, b.empty() ? 1 : b.size()));
    if (!b.empty()) {
        std::memcpy(p, b.data(), b.size());
    }
    return p;
}

Bytes PartBytes(const message *m, size_t i) {
    return Bytes(m->parts[i].buf, m->parts[i].buf + m->parts[i].len);
}

class Phase1 : public ::testing::Test {
protected:
    void SetUp() override { StartEngine(); }
    void TearDown() override { StopEngine(); }
};

TEST_F(Phase1, MessageOneCarriesTheProposalAsTheWireNeedsIt) {
    struct Case {
        uint16_t cipher;
        bool nat_t;
        Bytes attrs;
    };
    const Case cases[] = {
        {9, true, Attrs(7, 192, 2, 1, 2, 86400)},
        {8, false, Attrs(7, 128, 2, 1, 2, 86400)},
        {5, true, Attrs(5, 0, 2, 1, 2, 86400)},
    };
    for (const Case &c : cases) {
        ike_policy_S.usEncAlg = c.cipher;
        ike_peer_S.ulNatTraversal = c.nat_t ? 1 : 0;
        exchange *ex = NewExchange(2);
        message *m = Outgoing(ex);
        ASSERT_EQ(initiator_send_SA(m), 0) << c.cipher;
        ASSERT_EQ(m->parts.size(), c.nat_t ? 7u : 4u) << c.cipher;
        Bytes xf = Cat({{0, 0, 0, static_cast<uint8_t>(8 + c.attrs.size()), 0, 1, 0, 0}, c.attrs});
        Bytes prop = {0, 0, 0, static_cast<uint8_t>(8 + xf.size()), 1, 1, 0, 1};
        Bytes sa = {static_cast<uint8_t>(c.nat_t ? 13 : 0),
                    0,
                    0,
                    static_cast<uint8_t>(12 + prop.size() + xf.size()),
                    0,
                    0,
                    0,
                    1,
                    0,
                    0,
                    0,
                    1};
        EXPECT_EQ(PartBytes(m, 1), sa) << c.cipher;
        EXPECT_EQ(PartBytes(m, 2), prop) << c.cipher;
        EXPECT_EQ(PartBytes(m, 3), xf) << c.cipher;
        EXPECT_EQ(m->parts[0].buf[16], ISAKMP_PAYLOAD_SA);
        EXPECT_EQ(Raw(Ie(ex)->sa_i_b, Ie(ex)->sa_i_b_len),
                  Cat({Bytes(sa.begin() + 4, sa.end()), prop, xf}));
        if (c.nat_t) {
            EXPECT_EQ(Raw(m->parts[4].buf + 4, 16), Raw(VID_NAT_TRAVERSAL0, 16));
            EXPECT_EQ(Raw(m->parts[5].buf + 4, 16), Raw(VID_NAT_TRAVERSAL2, 16));
            EXPECT_EQ(Raw(m->parts[6].buf + 4, 16), Raw(VID_NAT_TRAVERSAL1, 16));
            EXPECT_EQ(m->parts[6].buf[0], 0);
        }
        EXPECT_EQ(decode_32(m->parts[0].buf + 24),
                  28 + sa.size() + prop.size() + xf.size() + (c.nat_t ? 60 : 0));
        message_free(m);
        exchange_free(ex);
    }
}

TEST_F(Phase1, MessageOneIsRefusedBeforeAnyPayload) {
    struct Case {
        uint16_t method;
        const char *psk;
        bool dst;
        const char *line;
    };
    const Case cases[] = {
        {2, "x", true, "invalid transform number"},
        {4, "x", true, "invalid transform number"},
        {1, "", true, "no ike peer pre share key"},
        {1, "x", false, "no destination address found"},
    };
    for (const Case &c : cases) {
        pelk::ipsc::LogRecorder log;
        ike_policy_S.usAuthMethod = c.method;
        std::strcpy(ike_peer_S.acPreSharedSecret, c.psk);
        ike_sockaddr_in keep = g_dst;
        if (!c.dst) {
            g_dst = ike_sockaddr_in{};
        }
        exchange *ex = NewExchange(2);
        message *m = Outgoing(ex);
        EXPECT_EQ(initiator_send_SA(m), -1) << c.line;
        EXPECT_EQ(m->parts.size(), 1u) << c.line;
        EXPECT_TRUE(log.Has(22, 3, c.line)) << log.Dump();
        g_dst = keep;
        message_free(m);
        exchange_free(ex);
    }
}

TEST_F(Phase1, TheReplyMustChooseTheOfferedTransform) {
    struct Case {
        const char *name;
        std::vector<Bytes> transforms;
        int rc;
        int notify;  // 0: none
    };
    const Case cases[] = {
        {"as offered", {Attrs(7, 192, 2, 1, 2, 86400)}, 0, 0},
        {"shorter life", {Attrs(7, 192, 2, 1, 2, 3600)}, 0, 0},
        {"longer life", {Attrs(7, 192, 2, 1, 2, 86401)}, -1, 14},
        {"other group", {Attrs(7, 192, 2, 1, 5, 86400)}, -1, 14},
        {"other key length", {Attrs(7, 256, 2, 1, 2, 86400)}, -1, 14},
        {"other method", {Attrs(7, 192, 2, 4, 2, 86400)}, -1, 14},
        {"two transforms", {Attrs(7, 192, 2, 1, 2, 86400), Attrs(7, 192, 2, 1, 2, 86400)}, -1, 16},
    };
    for (const Case &c : cases) {
        g_notifies.clear();
        exchange *ex = NewExchange(2);
        message *out = Outgoing(ex);
        ASSERT_EQ(initiator_send_SA(out), 0);
        message *in = Received(ex, {{ISAKMP_PAYLOAD_SA, SaBody(c.transforms)},
                                    {ISAKMP_PAYLOAD_VENDOR, Raw(VID_NAT_TRAVERSAL2, 16)}});
        ASSERT_NE(in, nullptr) << c.name;
        EXPECT_EQ(initiator_recv_SA(in), c.rc) << c.name;
        EXPECT_EQ(g_notifies, c.notify != 0 ? std::vector<int>{c.notify} : std::vector<int>{})
            << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(ex->crypto, crypto_get(IKE_CIPHER_AES_CBC));
            EXPECT_EQ(ex->key_length, 24);
            EXPECT_EQ(Ie(ex)->hash_xf, hash_get(HASH_SHA1));
            EXPECT_EQ(Ie(ex)->auth, ike_auth_get(1));
            EXPECT_EQ(ex->nat_t_version, 2u);
        }
        message_free(in);
        message_free(out);
        exchange_free(ex);
    }
}

TEST_F(Phase1, PreSharedKeyTextsAndSkeyid) {
    struct Case {
        const char *text;
        Bytes key;
        bool ok;
    };
    const Case cases[] = {
        {"0x1234", {0x12, 0x34}, true},
        {"0X1234", {0x12, 0x34}, true},
        {"0x", {}, true},
        {"0x123", {0x01, 0x23}, true},
        {"plain text", {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}, true},
        {"0x12zz", {}, false},
    };
    const Bytes ni(16, 0x11), nr(24, 0x22);
    for (const Case &c : cases) {
        g_errors.clear();
        std::strcpy(ike_peer_S.acPreSharedSecret, c.text);
        exchange *ex = NewExchange(2);
        Ie(ex)->hash_xf = hash_get(HASH_SHA1);
        ex->nonce_i = Copy(ni);
        ex->nonce_i_len = ni.size();
        ex->nonce_r = Copy(nr);
        ex->nonce_r_len = nr.size();
        size_t len = 0;
        uint8_t *skeyid = pre_shared_gen_skeyid(ex, &len);
        if (c.ok) {
            ASSERT_NE(skeyid, nullptr) << c.text;
            EXPECT_EQ(Raw(skeyid, len), Hmac("SHA1", c.key, Cat({ni, nr}))) << c.text;
            EXPECT_TRUE(g_errors.empty()) << c.text;
            (void)VOS_Free(skeyid);
        } else {
            EXPECT_EQ(skeyid, nullptr) << c.text;
            ASSERT_EQ(g_errors.size(), 1u) << c.text;
            EXPECT_EQ(g_errors[0].first, 0x80015u);
            EXPECT_EQ(g_errors[0].second, "pre-shared gen: invalid hex key");
        }
        exchange_free(ex);
    }
}

TEST_F(Phase1, NatDetectionFromTheReplysNatDPayloads) {
    exchange *probe = NewExchange(2);
    Bytes ck = Raw(probe->cookies, 16);
    exchange_free(probe);
    Bytes port500 = {0x01, 0xf4};
    Bytes local = Digest("SHA1", Cat({ck, {198, 18, 0, 2}, port500}));
    Bytes peer = Digest("SHA1", Cat({ck, {198, 18, 0, 1}, port500}));
    Bytes other(20, 0x5a);
    struct Case {
        const char *name;
        std::vector<Bytes> natd;
        int rc;
        uint32_t flags;
        bool kept;
    };
    const Case cases[] = {
        {"none", {}, 0, 0, false},
        {"equal", {local, peer}, 0, 0, false},
        {"only one", {local}, -1, 0, false},
        {"local differs", {other, peer}, 0, 1, false},
        {"peer differs", {local, other}, 0, 2, true},
        {"both differ", {other, other}, 0, 3, true},
        {"short hash", {Bytes(local.begin(), local.end() - 1), peer}, 0, 1, false},
    };
    for (const Case &c : cases) {
        exchange *ex = NewExchange(2);
        Ie(ex)->hash_xf = hash_get(HASH_SHA1);
        std::vector<Pl> pls;
        for (const Bytes &h : c.natd) {
            pls.push_back({ISAKMP_PAYLOAD_NAT_D, h});
        }
        pls.push_back({ISAKMP_PAYLOAD_NONCE, Bytes(16, 1)});
        message *in = Received(ex, pls);
        ASSERT_NE(in, nullptr) << c.name;
        EXPECT_EQ(recv_NAT_D(in), c.rc) << c.name;
        EXPECT_EQ(ex->nat_t_flags, c.flags) << c.name;
        sa *isakmp = ex->sa_list.front();
        if (c.kept) {
            EXPECT_EQ(Raw(isakmp->natd, isakmp->natd_len), other) << c.name;
        } else {
            EXPECT_EQ(isakmp->natd, nullptr) << c.name;
        }
        message_free(in);
        exchange_free(ex);
    }
}

TEST_F(Phase1, NatDWeSendHashesPortFiveHundredUntilANatIsKnown) {
    for (uint32_t flags : {0u, 1u}) {
        exchange *ex = NewExchange(2);
        ex->nat_t_version = 3;
        ex->nat_t_flags = flags;
        Ie(ex)->hash_xf = hash_get(HASH_MD5);
        message *m = Outgoing(ex);
        ASSERT_EQ(send_NAT_D(m), 0);
        ASSERT_EQ(m->parts.size(), 3u);
        Bytes ck = Raw(ex->cookies, 16);
        Bytes port = flags != 0 ? Bytes{0x11, 0x94} : Bytes{0x01, 0xf4};
        EXPECT_EQ(m->parts[0].buf[16], ISAKMP_PAYLOAD_NAT_D);
        EXPECT_EQ(Raw(m->parts[1].buf + 4, 16), Digest("MD5", Cat({ck, {198, 18, 0, 1}, port})));
        EXPECT_EQ(Raw(m->parts[2].buf + 4, 16), Digest("MD5", Cat({ck, {198, 18, 0, 2}, port})));
        message_free(m);
        exchange_free(ex);
    }
}

Bytes IdBody(uint8_t type, const Bytes &data) {
    return Cat({{type, 0, 0, 0}, data});
}

TEST_F(Phase1, PeerIdentityIsCheckedAgainstTheConfiguration) {
    struct Case {
        const char *name;
        uint64_t mode;
        uint64_t id_type;
        const char *remote_name;
        Bytes body;
        int rc;
        bool notified;
    };
    Bytes gw = {198, 18, 0, 1};
    std::string fqdn511(511, 'a'), fqdn512(512, 'a');
    const Case cases[] = {
        {"gateway address", 2, 1, "", IdBody(1, gw), 0, false},
        {"other address", 2, 1, "", IdBody(1, {198, 18, 0, 9}), -1, true},
        {"FQDN in main mode", 2, 2, "", IdBody(2, Bytes{'g', 'w'}), -1, true},
        {"configured FQDN", 4, 2, "gw.test", IdBody(2, Bytes{'g', 'w', '.', 't', 'e', 's', 't'}), 0,
         false},
        {"other FQDN", 4, 2, "gw.test", IdBody(2, Bytes{'e', 'v', 'i', 'l'}), -1, true},
        {"511 bytes", 4, 2, "", IdBody(2, Bytes(fqdn511.begin(), fqdn511.end())), 0, false},
        {"512 bytes", 4, 2, "", IdBody(2, Bytes(fqdn512.begin(), fqdn512.end())), -1, false},
        {"empty", 4, 2, "", IdBody(2, {}), -1, false},
        {"type not sent", 4, 1, "", IdBody(2, Bytes{'g', 'w'}), -1, true},
        {"unknown type", 4, 5, "", IdBody(5, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), -1, true},
        {"DN with a secret", 2, 9, "", IdBody(9, Bytes{0x30, 0x00}), -1, true},
    };
    for (const Case &c : cases) {
        g_notifies.clear();
        ike_peer_S.ulExchangeType = c.mode;
        ike_peer_S.ulIdType = c.id_type;
        std::strcpy(ike_peer_S.acRemoteName, c.remote_name);
        exchange *ex = NewExchange(static_cast<uint8_t>(c.mode));
        Ie(ex)->auth = ike_auth_get(1);
        message *in = Received(ex, {{ISAKMP_PAYLOAD_ID, c.body}});
        if (in == nullptr) {
            // The reception checks refuse it before any step.
            EXPECT_EQ(c.rc, -1) << c.name;
            exchange_free(ex);
            continue;
        }
        EXPECT_EQ(recv_ID(in), c.rc) << c.name;
        EXPECT_EQ(!g_notifies.empty(), c.notified) << c.name;
        if (c.notified) {
            EXPECT_EQ(g_notifies[0], ISAKMP_NOTIFY_INVALID_ID_INFORMATION) << c.name;
        }
        if (c.rc == 0) {
            EXPECT_EQ(Raw(ex->id_r, ex->id_r_len), c.body) << c.name;
        }
        message_free(in);
        exchange_free(ex);
    }
}

TEST_F(Phase1, OwnIdentityByModeAndConfiguredType) {
    struct Case {
        uint64_t mode;
        uint64_t id_type;
        const char *local_name;
        Bytes body;
    };
    const Case cases[] = {
        {2, 2, "client.test", IdBody(1, {198, 18, 0, 2})},
        {4, 1, "client.test", IdBody(1, {198, 18, 0, 2})},
        {4, 2, "client.test",
         IdBody(2, Bytes{'c', 'l', 'i', 'e', 'n', 't', '.', 't', 'e', 's', 't'})},
        {4, 3, "u@c.test", IdBody(3, Bytes{'u', '@', 'c', '.', 't', 'e', 's', 't'})},
        {4, 11, "", IdBody(11, {})},
    };
    for (const Case &c : cases) {
        ike_peer_S.ulExchangeType = c.mode;
        ike_peer_S.ulIdType = c.id_type;
        std::strcpy(ike_peer_S.acLocalName, c.local_name);
        exchange *ex = NewExchange(static_cast<uint8_t>(c.mode));
        Ie(ex)->auth = ike_auth_get(1);
        message *m = Outgoing(ex);
        ASSERT_EQ(send_ID(m), 0);
        EXPECT_EQ(Raw(m->parts[1].buf + 4, m->parts[1].len - 4), c.body);
        EXPECT_EQ(Raw(ex->id_i, ex->id_i_len), c.body);
        EXPECT_EQ(ike_peer_S.ulIdType, c.body[0]);
        message_free(m);
        exchange_free(ex);
    }
    ike_peer_S.ulIdType = 4;  // IPV4_ADDR_SUBNET is no identity of ours
    exchange *ex = NewExchange(4);
    Ie(ex)->auth = ike_auth_get(1);
    message *m = Outgoing(ex);
    EXPECT_EQ(send_ID(m), -1);
    message_free(m);
    exchange_free(ex);
}

struct Keys {
    Bytes skeyid, d, a, e, gxy, enc;
};
Keys g_keys;
void CaptureKeys(const exchange *, const ike_phase1_keys *k) {
    g_keys = {Raw(k->skeyid, k->skeyid_len),   Raw(k->skeyid_d, k->skeyid_len),
              Raw(k->skeyid_a, k->skeyid_len), Raw(k->skeyid_e, k->skeyid_len),
              Raw(k->g_xy, k->g_xy_len),       Raw(k->enc_key, k->enc_key_len)};
}

// An exchange after KE and NONCE both ways, keys derived; the responder's
// DH value and secret made with a group record of its own.
struct Derived {
    exchange *ex;
    Bytes gxi, gxr, gxy, ni, nr;
};

Derived Derive(uint32_t cipher, uint16_t key_len, uint32_t hash, const char *psk) {
    std::strcpy(ike_peer_S.acPreSharedSecret, psk);
    Derived d{};
    d.ex = NewExchange(2);
    IPSEC_EXCH_S *ie = Ie(d.ex);
    d.ex->crypto = crypto_get(cipher);
    d.ex->key_length = key_len;
    ie->hash_xf = hash_get(hash);
    ie->auth = ike_auth_get(1);
    ie->grp = group_get(2);
    ie->g_x_len = dh_getlen(ie->grp);
    group *peer = group_get(2);
    d.gxi.resize(ie->g_x_len);
    d.gxr.resize(ie->g_x_len);
    d.gxy.resize(ie->g_x_len);
    EXPECT_EQ(dh_create_exchange(ie->grp, d.gxi.data(), ie->g_x_len), 0);
    EXPECT_EQ(dh_create_exchange(peer, d.gxr.data(), ie->g_x_len), 0);
    EXPECT_EQ(dh_create_shared(peer, d.gxy.data(), ie->g_x_len, d.gxi.data(), ie->g_x_len), 0);
    group_free(peer);
    ie->g_xi = Copy(d.gxi);
    ie->g_xr = Copy(d.gxr);
    d.ni = Bytes(16, 0x31);
    d.nr = Bytes(20, 0x47);
    d.ex->nonce_i = Copy(d.ni);
    d.ex->nonce_i_len = d.ni.size();
    d.ex->nonce_r = Copy(d.nr);
    d.ex->nonce_r_len = d.nr.size();
    message *m = Received(d.ex, {});
    EXPECT_EQ(post_exchange_KE_NONCE(m), 0);
    message_free(m);
    return d;
}

TEST_F(Phase1, KeysEqualAnIndependentHmacWithTheAppendixBExpansion) {
    struct Case {
        const char *name;
        uint32_t cipher;
        uint16_t key_len;
        uint32_t hash;
        const char *md;
        size_t want_len;
        size_t block;
    };
    const Case cases[] = {
        {"3DES SHA-1", IKE_CIPHER_3DES_CBC, 0, HASH_SHA1, "SHA1", 24, 8},
        {"AES-256 SHA-1", IKE_CIPHER_AES_CBC, 32, HASH_SHA1, "SHA1", 32, 16},
        {"AES-128 SHA-1", IKE_CIPHER_AES_CBC, 16, HASH_SHA1, "SHA1", 16, 16},
        {"AES-192 MD5", IKE_CIPHER_AES_CBC, 24, HASH_MD5, "MD5", 24, 16},
    };
    for (const Case &c : cases) {
        ike_phase1_key_hook = CaptureKeys;
        Derived d = Derive(c.cipher, c.key_len, c.hash, "0x00112233");
        Bytes ck = Raw(d.ex->cookies, 16);
        Bytes skeyid = Hmac(c.md, {0x00, 0x11, 0x22, 0x33}, Cat({d.ni, d.nr}));
        Bytes kd = Hmac(c.md, skeyid, Cat({d.gxy, ck, {0}}));
        Bytes ka = Hmac(c.md, skeyid, Cat({kd, d.gxy, ck, {1}}));
        Bytes ke = Hmac(c.md, skeyid, Cat({ka, d.gxy, ck, {2}}));
        Bytes key = ke;
        if (ke.size() < c.want_len) {
            Bytes k1 = Hmac(c.md, ke, {0});
            Bytes k2 = Hmac(c.md, ke, k1);
            key = Cat({k1, k2});
        }
        key.resize(c.want_len);
        EXPECT_EQ(g_keys.gxy, d.gxy) << c.name;
        EXPECT_EQ(g_keys.skeyid, skeyid) << c.name;
        EXPECT_EQ(g_keys.d, kd) << c.name;
        EXPECT_EQ(g_keys.a, ka) << c.name;
        EXPECT_EQ(g_keys.e, ke) << c.name;
        EXPECT_EQ(g_keys.enc, key) << c.name;
        ASSERT_NE(d.ex->ks, nullptr) << c.name;
        Bytes iv = Digest(c.md, Cat({d.gxi, d.gxr}));
        iv.resize(c.block);
        EXPECT_EQ(Raw(d.ex->ks->riv, c.block), iv) << c.name;
        EXPECT_EQ(Raw(d.ex->ks->key, c.want_len), key) << c.name;
        exchange_free(d.ex);
    }
}

TEST_F(Phase1, HashRMustBeWhatThePeerComputed) {
    Derived d = Derive(IKE_CIPHER_AES_CBC, 16, HASH_SHA1, "phase1-test-secret");
    IPSEC_EXCH_S *ie = Ie(d.ex);
    Bytes sa_i_b = SaBody({Attrs(7, 128, 2, 1, 2, 86400)});
    ie->sa_i_b = Copy(sa_i_b);
    ie->sa_i_b_len = sa_i_b.size();
    Bytes id_r = IdBody(1, {198, 18, 0, 1});
    Bytes ck = Raw(d.ex->cookies, 16);
    Bytes skeyid = Raw(ie->skeyid, ie->skeyid_len);
    Bytes hash_r = Hmac("SHA1", skeyid,
                        Cat({d.gxr, d.gxi, Bytes(ck.begin() + 8, ck.end()),
                             Bytes(ck.begin(), ck.begin() + 8), sa_i_b, id_r}));
    Bytes bad = hash_r;
    bad[3] ^= 1;
    struct Case {
        const char *name;
        Bytes hash;
        int rc;
        std::vector<int> notifies;
    };
    const Case cases[] = {
        {"right", hash_r, 0, {}},
        {"one bit", bad, -1, {}},
        {"one byte short", Bytes(hash_r.begin(), hash_r.end() - 1), -1, {16}},
    };
    for (const Case &c : cases) {
        g_notifies.clear();
        message *in = Received(d.ex, {{ISAKMP_PAYLOAD_ID, id_r}, {ISAKMP_PAYLOAD_HASH, c.hash}});
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(recv_ID(in), 0) << c.name;
        EXPECT_EQ(recv_AUTH(in), c.rc) << c.name;
        EXPECT_EQ(g_notifies, c.notifies) << c.name;
        message_free(in);
    }
    // Our own HASH_I, as the peer will check it.
    d.ex->id_i = Copy(IdBody(1, {198, 18, 0, 2}));
    d.ex->id_i_len = 8;
    message *out = Outgoing(d.ex);
    ASSERT_EQ(send_AUTH(out), 0);
    EXPECT_EQ(Raw(out->parts[1].buf + 4, 20),
              Hmac("SHA1", skeyid, Cat({d.gxi, d.gxr, ck, sa_i_b, IdBody(1, {198, 18, 0, 2})})));
    message_free(out);
    exchange_free(d.ex);
}

TEST_F(Phase1, RsaSignaturesOfTheGatewayAreCheckedAgainstItsCertificate) {
    Key ca_key = RsaKey();
    Cert ca = MakeCert(ca_key.get(), {{"CN", "Phase1 CA"}}, "", nullptr, nullptr, true);
    Key gw_key = RsaKey();
    Cert gw = MakeCert(gw_key.get(), {{"CN", "gw.test"}}, "DNS:gw.test,IP:198.18.0.1", ca.get(),
                       ca_key.get(), false);
    pelk_test::TempDir dir("ike-phase1");
    std::ofstream(dir.file("ca.pem")) << Pem(ca.get());
    ike_cert_set_dir(dir.path().c_str());
    ASSERT_EQ(x509_cert_init(nullptr), 1);

    ike_policy_S.usAuthMethod = 3;
    Derived d = Derive(IKE_CIPHER_AES_CBC, 16, HASH_SHA1, "unused");
    IPSEC_EXCH_S *ie = Ie(d.ex);
    ie->auth = ike_auth_get(3);
    Bytes sa_i_b = SaBody({Attrs(7, 128, 2, 3, 2, 86400)});
    ie->sa_i_b = Copy(sa_i_b);
    ie->sa_i_b_len = sa_i_b.size();
    ike_peer_S.ulIdType = 1;
    Bytes id_r = IdBody(1, {198, 18, 0, 1});
    Bytes ck = Raw(d.ex->cookies, 16);
    Bytes hash_r = Hmac("SHA1", Raw(ie->skeyid, ie->skeyid_len),
                        Cat({d.gxr, d.gxi, Bytes(ck.begin() + 8, ck.end()),
                             Bytes(ck.begin(), ck.begin() + 8), sa_i_b, id_r}));
    auto sign = [&](EVP_PKEY *k, const Bytes &h) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes sig(512);
        size_t n = sig.size();
        EVP_PKEY_sign(ctx, sig.data(), &n, h.data(), h.size());
        EVP_PKEY_CTX_free(ctx);
        sig.resize(n);
        return sig;
    };
    Bytes sig = sign(gw_key.get(), hash_r);
    Bytes cert = Cat({{ISAKMP_CERTENC_X509_SIG}, Der(gw.get())});
    Key other_key = RsaKey();
    Cert stranger =
        MakeCert(other_key.get(), {{"CN", "gw.test"}}, "IP:198.18.0.1", nullptr, nullptr, false);
    Bytes stranger_cert = Cat({{ISAKMP_CERTENC_X509_SIG}, Der(stranger.get())});
    Bytes wrong_id = IdBody(1, {198, 18, 0, 7});
    struct Case {
        const char *name;
        Bytes id;
        std::vector<Bytes> certs;
        Bytes sig;
        int rc;
        const char *line;
    };
    const Case cases[] = {
        {"signed by the gateway", id_r, {cert}, sig, 0, nullptr},
        {"unchained first, then the gateway's", id_r, {stranger_cert, cert}, sig, 0, nullptr},
        {"255-byte signature",
         id_r,
         {cert},
         Bytes(sig.begin(), sig.end() - 1),
         -1,
         "payload length does not match public key"},
        {"signed by another key",
         id_r,
         {cert},
         sign(other_key.get(), hash_r),
         -1,
         "decrypt RSA error"},
        {"signature over another hash",
         id_r,
         {cert},
         sign(gw_key.get(), Bytes(20, 1)),
         -1,
         "digest is different"},
        {"unchained only", id_r, {stranger_cert}, sig, -1, "no public key found"},
        {"certificate not naming the ID",
         wrong_id,
         {cert},
         sig,
         -1,
         "no cert subject match the ID"},
    };
    for (const Case &c : cases) {
        pelk::ipsc::LogRecorder log;
        std::vector<Pl> pls = {{ISAKMP_PAYLOAD_ID, c.id}};
        for (const Bytes &b : c.certs) {
            pls.push_back({ISAKMP_PAYLOAD_CERT, b});
        }
        pls.push_back({ISAKMP_PAYLOAD_SIG, c.sig});
        message *in = Received(d.ex, pls);
        ASSERT_NE(in, nullptr) << c.name;
        // The ID check is the peer test's; here the ID goes straight in.
        d.ex->id_r = Copy(c.id);
        d.ex->id_r_len = c.id.size();
        EXPECT_EQ(recv_AUTH(in), c.rc) << c.name << "\n" << log.Dump();
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Has(22, 3, c.line)) << c.name << "\n" << log.Dump();
        }
        for (const payload &p : in->payloads[ISAKMP_PAYLOAD_CERT]) {
            EXPECT_NE(p.flags & PL_MARK, 0u) << c.name;  // every CERT is looked at
        }
        (void)VOS_Free(d.ex->id_r);
        d.ex->id_r = nullptr;
        d.ex->id_r_len = 0;
        message_free(in);
    }
    exchange_free(d.ex);
    x509_cert_destroy();
    ike_cert_set_dir("");
}

TEST_F(Phase1, MethodTable) {
    for (uint16_t m : {1, 2, 3, 4, 5}) {
        ASSERT_NE(ike_auth_get(m), nullptr);
        EXPECT_EQ(ike_auth_get(m)->type, m);
    }
    EXPECT_EQ(ike_auth_get(0), nullptr);
    EXPECT_EQ(ike_auth_get(6), nullptr);
    EXPECT_EQ(ike_auth_get(3)->decode_hash, rsa_sig_decode_hash);
    EXPECT_EQ(ike_auth_get(4)->gen_skeyid, pke_gen_skeyid);
}

}  // namespace

namespace {

std::vector<std::pair<uint64_t, std::string>> g_init_errors;
uint32_t InitNotify(uint64_t code, const char *text) {
    g_init_errors.emplace_back(code, text);
    return 0;
}

TEST(Phase1Start, RsaSignaturesLoadTheCaFolderAtStart) {
    pelk::ipsc::StartPlatformForTest();
    Key ca_key = RsaKey(1024);
    Cert ca = MakeCert(ca_key.get(), {{"CN", "Start CA"}}, "", nullptr, nullptr, true);
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        uint16_t method;
        uint32_t result;
        uint64_t code;
    };
    const Case cases[] = {
        {"pre-shared key never reads the folder", {{"junk", "x"}}, 1, 0, 0},
        {"one CA", {{"ca.pem", Pem(ca.get())}}, 3, 0, 0},
        {"no CA", {}, 3, 205, 0x80013},
        {"duplicate subjects",
         {{"a.pem", Pem(ca.get())}, {"b.pem", Pem(ca.get())}},
         3,
         206,
         0x80014},
        {"not a certificate", {{"ca.pem", Pem(ca.get())}, {"junk", "x"}}, 3, 204, 0x80012},
    };
    for (const Case &c : cases) {
        pelk_test::TempDir dir("ike-start");
        for (const auto &[name, data] : c.files) {
            std::ofstream(dir.file(name)) << data;
        }
        ike_cert_set_dir(dir.path().c_str());
        g_init_errors.clear();
        g_IKEOuterFunc.pfNotify = InitNotify;
        IKE_CFG_S cfg{};
        cfg.stPolicy = IKE_POLICY_S{1, 9, 2, c.method, 2, 86400};
        cfg.stPeer.ulExchangeType = 2;
        cfg.stPeer.ulIdType = 1;
        EXPECT_EQ(IKE_Init(&cfg), c.result) << c.name;
        ASSERT_EQ(g_init_errors.size(), c.code != 0 ? 1u : 0u) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(g_init_errors[0].first, c.code) << c.name;
        }
        EXPECT_EQ(IKE_Release(), 0u);
        EXPECT_EQ(x509_cas, nullptr) << c.name;  // teardown frees the store
        g_IKEOuterFunc = IKE_OUTER_FUNC_S{};
    }
    ike_cert_set_dir("");
}

TEST(Phase1Start, StepsRefuseMethodsOtherThanKeysAndSignatures) {
    StartEngine();
    for (uint16_t method : {2, 4, 5}) {
        pelk::ipsc::LogRecorder log;
        exchange *ex = NewExchange(2);
        Ie(ex)->auth = ike_auth_get(method);
        Ie(ex)->grp = group_get(2);
        message *m = Outgoing(ex);
        EXPECT_EQ(initiator_send_KE_NONCE(m), -1) << method;
        EXPECT_EQ(m->parts.size(), 1u) << method;
        EXPECT_TRUE(
            log.Has(22, 3, "[Send key nonce failed][reason:unsupported authentication method]"))
            << log.Dump();
        message_free(m);
        exchange_free(ex);
    }
    StopEngine();
}

}  // namespace
