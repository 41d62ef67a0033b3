// The gateway deletes the ISAKMP SA while a quick mode of ours still waits
// under it (a gateway restarting while we replace an SA it deleted just
// before): that quick mode can never finish, so it ends there, with its SA
// and its retransmissions, and starts over on the gateway's next ISAKMP SA
// with the finalizers it had. A negotiation of the same name started after
// the DELETE must not find it in the table and wait behind it until its
// death event, 50 s on.
//
// The engine runs whole here: the real sending layer with its
// retransmission schedule on a manual clock, the reception pipeline that
// takes the DELETE, phase 1 and quick mode over the recording data plane.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ike/base/ike_cfg.h"
#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/crypto/ike_mem.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_modecfg.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/module/ike_module.h"
#include "sdk/ike/phase1/ike_phase1.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;
using namespace ike_quick_kit;

const Bytes kSkeyidD(20, 0xd7);
const Bytes kSkeyidA(20, 0xa3);
const uint8_t kAesKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                         0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
constexpr uint8_t kMainMode = 2;
constexpr uint8_t kInfo = 5;
constexpr uint8_t kTransaction = 6;
constexpr uint8_t kQuickMode = 32;

// Every datagram the engine handed to the socket layer (UDP 500: no marker).
std::vector<Bytes> g_wire;

uint32_t Record(IPSC_SendMsg *m, void *) {
    g_wire.emplace_back(m->pData, m->pData + m->ulLen);
    (void)VOS_Free(m->pData);
    m->pData = nullptr;
    return 0;
}

struct Sent {
    Bytes cookies;
    uint8_t type;
    uint32_t msgid;
};

Sent Header(const Bytes &d) {
    EXPECT_GE(d.size(), 28u);
    return Sent{Bytes(d.begin(), d.begin() + 16), d[18],
                static_cast<uint32_t>(d[20] << 24 | d[21] << 16 | d[22] << 8 | d[23])};
}

Bytes Cookies(const sa *s) {
    return Bytes(s->cookies, s->cookies + 16);
}

void Put16(Bytes &b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The gateway's informational message under the ISAKMP SA of `under`
// deleting the one of `cookies`: HASH(1) = prf(SKEYID_a, M-ID | DELETE)
// with the crypto library (both SAs share SKEYID_a here), in the clear.
Bytes DeleteOfIsakmpSa(const Bytes &cookies, const Bytes &under) {
    const Bytes msgid{0x0d, 0xe1, 0xe7, 0xe0};
    Bytes del{0, 0};  // generic header: last payload, reserved
    Put16(del, 12 + 16);
    del.insert(del.end(), {0, 0, 0, 1, 1, 16, 0, 1});  // IPsec DOI, ISAKMP, SPI size 16, one
    del.insert(del.end(), cookies.begin(), cookies.end());
    Bytes signed_part(msgid);
    signed_part.insert(signed_part.end(), del.begin(), del.end());
    const Bytes h = HmacSha1(kSkeyidA, signed_part);
    Bytes m(under);
    m.insert(m.end(), {ISAKMP_PAYLOAD_HASH, 0x10, kInfo, 0});
    m.insert(m.end(), msgid.begin(), msgid.end());
    m.insert(m.end(), {0, 0, 0, 0});
    m.insert(m.end(), {ISAKMP_PAYLOAD_DELETE, 0});
    Put16(m, 4 + h.size());
    m.insert(m.end(), h.begin(), h.end());
    m.insert(m.end(), del.begin(), del.end());
    encode_32(&m[24], static_cast<uint32_t>(m.size()));
    return m;
}

// What the finalizer of the replacement learns.
struct Outcome {
    int calls = 0;
    int fail = -1;
};

void Watch(void *arg, int fail) {
    auto *o = static_cast<Outcome *>(arg);
    o->calls++;
    o->fail = fail;
}

class IsakmpDelete : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartPlatformForTest();
        ASSERT_EQ(group_init(), 0);
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_wire.clear();
        StartEngine();
        // The real sending layer, the informational exchange's reader and
        // phase 1, beside the kit's quick mode and data plane.
        vid_init();
        ike_phase1_init();
        cookie_init();
        ike_transport_init();
        info_init();
        modecfg_init();
        g_IKEOuterFunc.pfSendPacket = Record;
        ike_policy_S = IKE_POLICY_S{1, 9, 2, 1, 2, 86400};
        std::strcpy(ike_peer_S.acPreSharedSecret, "isakmp-delete-test");
        ike_peer_S.ulIdType = 1;
        g_bConnStatus = 1;         // the tunnel is up: the replacement of a lost SA
        g_uiDISEnableModeCfg = 1;  // quick mode right after phase 1
        old_ = Keyed(ReadyIsakmpSa(kSkeyidD, kSkeyidA));
        ASSERT_NE(old_, nullptr);
    }
    void TearDown() override {
        StopEngine();
        g_uiDISEnableModeCfg = 0;
        message_notification_hook = nullptr;
        sa_delete_notify_hook = nullptr;
        isakmp_doi_info_sender = nullptr;
        ike_transaction_mode_initiator = ipsec_step_table{};
        ike_policy_S = IKE_POLICY_S{};
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
        modp_groups_free();
    }
    // An ISAKMP SA that can encrypt: AES-128 with a known IV.
    static sa *Keyed(sa *s) {
        if (s != nullptr) {
            cryptoerr err = EOKAY;
            s->ks = crypto_init(crypto_get(IKE_CIPHER_AES_CBC), kAesKey, sizeof(kAesKey), &err);
            if (s->ks == nullptr) {
                return nullptr;
            }
            (void)crypto_init_iv(s->ks, kIv, sizeof(kIv));
        }
        return s;
    }
    // A ready ISAKMP SA with the gateway under cookies of its own, as the
    // kit's, for a phase 1 that finished after the kit's SA.
    static sa *NewerIsakmpSa() {
        exchange *p1 = exchange_create(1, 1, IPSEC_DOI_ID, kMainMode);
        if (p1 == nullptr) {
            return nullptr;
        }
        for (uint8_t i = 0; i < 16; i++) {
            p1->cookies[i] = static_cast<uint8_t>(0x80 + i);
        }
        exchange_enter(p1);
        if (sa_create(p1) != 0) {
            exchange_free(p1);
            return nullptr;
        }
        sa *s = p1->sa_list.front();
        exchange_free(p1);  // the SA stays filed
        return MadeReady(s);
    }
    // Names and keys an ISAKMP SA as a finished phase 1 leaves it.
    static sa *MadeReady(sa *s) {
        if (Keyed(s) == nullptr) {
            return nullptr;
        }
        s->name = string_dup(kPeerName);
        s->flags |= SA_FLAG_READY | SA_FLAG_STAYALIVE;
        s->peer = &ike_peer_S;
        auto *isa = static_cast<IPSEC_SA_S *>(s->data);
        isa->hash = HASH_SHA1;
        isa->prf_type = PRF_HMAC;
        isa->skeyid_len = kSkeyidD.size();
        isa->skeyid_d = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, kSkeyidD.size()));
        isa->skeyid_a = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, kSkeyidA.size()));
        std::memcpy(isa->skeyid_d, kSkeyidD.data(), kSkeyidD.size());
        std::memcpy(isa->skeyid_a, kSkeyidA.data(), kSkeyidA.size());
        return s;
    }
    // The phase 1 under way finishes: its ISAKMP SA is named and keyed,
    // and what waits for it (its finalizer) goes on. The new SA; nullptr
    // when no phase 1 runs.
    sa *FinishPhaseOne() {
        exchange *p1 = exchange_lookup_by_name(kPeerName, 1);
        sa *next = p1 != nullptr ? MadeReady(p1->sa_list.front()) : nullptr;
        if (next == nullptr) {
            return nullptr;
        }
        finalize_cb done = p1->finalize;
        void *arg = p1->finalize_arg;
        p1->finalize = nullptr;
        done(arg, 0);
        return next;
    }
    // The quick mode the data plane's ACQUIRE starts under the ready SA;
    // its first message on the wire, retransmitted once 7 s later.
    exchange *RetransmittingQuickMode(Outcome *outcome) {
        EXPECT_EQ(pf_key_v2_notice_acquire(nullptr), 0);
        exchange *qm = exchange_lookup_by_name(kPolicyName, 2);
        if (qm == nullptr) {
            return nullptr;
        }
        exchange_add_finalization(qm, Watch, outcome);
        EXPECT_EQ(g_wire.size(), 1u);
        Tick(7);
        EXPECT_EQ(g_wire.size(), 2u) << "the first copy again";
        EXPECT_EQ(g_wire.back(), g_wire.front());
        return qm;
    }
    void Tick(uint32_t seconds) {
        for (uint32_t i = 0; i < seconds; i++) {
            clock_.Advance(1000);
            timer_handle_expirations();
        }
    }
    int Feed(const Bytes &dgram) {
        auto *buf = static_cast<uint8_t *>(VOS_Malloc(IKE_MEM_MID, dgram.size()));
        std::memcpy(buf, dgram.data(), dgram.size());
        ike_datagram d{buf, static_cast<uint32_t>(dgram.size())};
        return ike_handle_messages(&d);
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
    sa *old_ = nullptr;
};

// No other ISAKMP SA with the gateway: the quick mode ends with the
// DELETE, phase 1 starts at once, and the quick mode starts over under the
// SA it gives, its finalizer called only then.
TEST_F(IsakmpDelete, QuickModeUnderTheDeletedSaStartsOverAfterANewPhaseOne) {
    Outcome outcome;
    exchange *qm = RetransmittingQuickMode(&outcome);
    ASSERT_NE(qm, nullptr);
    const Bytes old_cookies = Cookies(old_);
    const uint32_t old_msgid = Header(g_wire.front()).msgid;
    const size_t before = g_wire.size();
    const size_t spi_deletes = g_plane.Of(2).size();

    ASSERT_EQ(Feed(DeleteOfIsakmpSa(old_cookies, old_cookies)), 0) << log_.Dump();

    EXPECT_EQ(sa_lookup_isakmp_sa(), nullptr) << "the ISAKMP SA is gone";
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr)
        << "a quick mode of the name is still in the table for the next one to wait behind";
    EXPECT_EQ(sa_count(), 1u) << "the quick mode's SA went with it; phase 1's is the one left";
    EXPECT_EQ(g_plane.Of(2).size(), spi_deletes + 1) << "our offered SPI left the data plane";
    exchange *p1 = exchange_lookup_by_name(kPeerName, 1);
    ASSERT_NE(p1, nullptr) << "no phase 1 started at the DELETE";
    ASSERT_EQ(g_wire.size(), before + 1) << "phase 1's first message goes out at once";
    const Sent first = Header(g_wire.back());
    EXPECT_EQ(first.type, kMainMode);
    EXPECT_EQ(first.msgid, 0u);
    EXPECT_NE(Bytes(first.cookies.begin(), first.cookies.begin() + 8),
              Bytes(old_cookies.begin(), old_cookies.begin() + 8));
    EXPECT_EQ(Bytes(first.cookies.begin() + 8, first.cookies.end()), Bytes(8, 0));
    EXPECT_EQ(outcome.calls, 0) << "the replacement is carried on, not failed";
    EXPECT_TRUE(exchange_lost_sa_pending());

    // The old quick mode is never sent again: up to where its death event
    // would have been, only phase 1 retransmits.
    Tick(45);
    for (size_t i = before; i < g_wire.size(); i++) {
        const Sent s = Header(g_wire[i]);
        EXPECT_EQ(s.type, kMainMode) << "datagram " << i;
        EXPECT_NE(s.msgid, old_msgid) << "datagram " << i;
    }
    EXPECT_TRUE(g_errors.empty()) << g_errors.front().second;

    // Phase 1 finishes: the quick mode starts over under the new SA at
    // once, and its finalizer runs when that one ends.
    const size_t at_phase1_end = g_wire.size();
    sa *next = FinishPhaseOne();
    ASSERT_NE(next, nullptr);
    exchange *again = exchange_lookup_by_name(kPolicyName, 2);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(g_wire.size(), at_phase1_end + 1);
    const Sent offer = Header(g_wire.back());
    EXPECT_EQ(offer.type, kQuickMode);
    EXPECT_EQ(offer.cookies, Cookies(next));
    EXPECT_EQ(outcome.calls, 0);
    exchange_free_with_sas(again);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.fail, 1);
}

// The gateway deletes, under a newer ISAKMP SA, the one that the newer SA
// replaced (a phase-1 renegotiation finished while the quick mode ran
// under the old one): the quick mode starts over under the newer SA at
// once.
TEST_F(IsakmpDelete, QuickModeUnderTheDeletedSaStartsOverAtOnceUnderANewerOne) {
    Outcome outcome;
    exchange *qm = RetransmittingQuickMode(&outcome);
    ASSERT_NE(qm, nullptr);
    sa *newer = NewerIsakmpSa();
    ASSERT_NE(newer, nullptr);
    old_->flags |= SA_FLAG_REPLACED;
    const size_t before = g_wire.size();

    ASSERT_EQ(Feed(DeleteOfIsakmpSa(Cookies(old_), Cookies(newer))), 0) << log_.Dump();

    EXPECT_EQ(sa_lookup_isakmp_sa(), newer);
    EXPECT_EQ(exchange_lookup_by_name(kPeerName, 1), nullptr) << "no phase 1 is needed";
    exchange *again = exchange_lookup_by_name(kPolicyName, 2);
    ASSERT_NE(again, nullptr) << "the quick mode did not start over";
    EXPECT_EQ(Bytes(again->cookies, again->cookies + 16), Cookies(newer));
    ASSERT_EQ(g_wire.size(), before + 1) << "its first message goes out at once";
    const Sent offer = Header(g_wire.back());
    EXPECT_EQ(offer.type, kQuickMode);
    EXPECT_EQ(offer.cookies, Cookies(newer));
    EXPECT_EQ(outcome.calls, 0);

    // Only the new quick mode retransmits, under the newer SA's cookies.
    Tick(20);
    for (size_t i = before; i < g_wire.size(); i++) {
        EXPECT_EQ(Header(g_wire[i]).cookies, Cookies(newer)) << "datagram " << i;
    }
    EXPECT_GT(g_wire.size(), before + 1);
    EXPECT_TRUE(g_errors.empty());
}

// The same for the transaction exchange of mode configuration: it ends
// with the DELETE and is started again itself under the ISAKMP SA of the
// next phase 1, so that its chain goes on to quick mode from there.
TEST_F(IsakmpDelete, TransactionUnderTheDeletedSaStartsOverAfterANewPhaseOne) {
    g_uiDISEnableModeCfg = 0;
    Outcome outcome;
    IKE_MAP_S policy{};
    policy.name = string_dup("IpsecPolicy");
    policy.number = 1;
    exchange_establish(15, kPolicyName, &policy, Watch, &outcome);
    string_free(policy.name);
    exchange *tx = exchange_lookup_by_name(kPolicyName, 15);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_EQ(Header(g_wire.back()).type, kTransaction);
    Tick(2);
    ASSERT_EQ(g_wire.size(), 2u) << "the request again";
    const size_t before = g_wire.size();

    ASSERT_EQ(Feed(DeleteOfIsakmpSa(Cookies(old_), Cookies(old_))), 0) << log_.Dump();

    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 15), nullptr);
    exchange *p1 = exchange_lookup_by_name(kPeerName, 1);
    ASSERT_NE(p1, nullptr) << "no phase 1 started at the DELETE";
    ASSERT_EQ(g_wire.size(), before + 1);
    EXPECT_EQ(Header(g_wire.back()).type, kMainMode);
    Tick(10);  // past where the request would have been given up
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr) << "no quick mode before phase 1";
    for (size_t i = before; i < g_wire.size(); i++) {
        EXPECT_EQ(Header(g_wire[i]).type, kMainMode) << "datagram " << i;
    }
    EXPECT_EQ(outcome.calls, 0);

    const size_t at_phase1_end = g_wire.size();
    sa *next = FinishPhaseOne();
    ASSERT_NE(next, nullptr);
    exchange *again = exchange_lookup_by_name(kPolicyName, 15);
    ASSERT_NE(again, nullptr) << "the transaction did not start over";
    ASSERT_EQ(g_wire.size(), at_phase1_end + 1);
    EXPECT_EQ(Header(g_wire.back()).type, kTransaction);
    EXPECT_EQ(Header(g_wire.back()).cookies, Cookies(next));
    EXPECT_EQ(outcome.calls, 0);
    exchange_free_with_sas(again);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.fail, 1);
}

// While the connection is torn down nothing starts over: the quick mode
// ends as failed and no phase 1 begins.
TEST_F(IsakmpDelete, NothingStartsOverDuringTeardown) {
    Outcome outcome;
    ASSERT_NE(RetransmittingQuickMode(&outcome), nullptr);
    const size_t before = g_wire.size();
    exchange_establish_quiesce();

    ASSERT_EQ(Feed(DeleteOfIsakmpSa(Cookies(old_), Cookies(old_))), 0) << log_.Dump();

    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    EXPECT_EQ(exchange_lookup_by_name(kPeerName, 1), nullptr);
    EXPECT_EQ(g_wire.size(), before);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.fail, 1);
    EXPECT_TRUE(g_errors.empty()) << "a teardown reports nothing";
}

}  // namespace
