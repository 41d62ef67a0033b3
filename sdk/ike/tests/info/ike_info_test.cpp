// Informational messages out and in: DELETEs and NOTIFYs as the peer sees
// them (decrypted, their HASH(1) checked with the crypto library), what an
// authenticated DELETE of the peer removes and what it must not, refusals
// that answer with a notification and those that must not, the heartbeat
// message both ways and its sequence window, and the deletion of every SA
// at stop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sdk/ike/base/ike_log.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/info/ike_info.h"
#include "sdk/ike/info/ike_keepalive.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/tests/info/ike_info_kit.h"
#include "sdk/ike/transport/ike_transport.h"

namespace ike_info_test {
namespace {

namespace world = ike::info_world;
using ike::ISAKMP_PAYLOAD_DELETE;
using ike::ISAKMP_PAYLOAD_HASH;
using ike::ISAKMP_PAYLOAD_NOTIFY;
using ike::ISAKMP_PAYLOAD_SEQNO;

Bytes Cookies() {
    Bytes c(16);
    std::memcpy(c.data(), world::kICookie, 8);
    std::memcpy(c.data() + 8, world::kRCookie, 8);
    return c;
}

// HASH(1) of a sent informational message, recomputed independently.
void ExpectInfoHash(const Wire &w) {
    ASSERT_FALSE(w.payloads.empty());
    ASSERT_EQ(w.payloads.front().type, ISAKMP_PAYLOAD_HASH);
    size_t hash_len = 4 + w.payloads.front().body.size();
    Bytes data(4 + w.body.size() - hash_len);
    std::memcpy(data.data(), w.header.data() + 20, 4);
    std::memcpy(data.data() + 4, w.body.data() + hash_len, w.body.size() - hash_len);
    EXPECT_EQ(w.payloads.front().body, HmacSha1(world::kSkeyidA, sizeof(world::kSkeyidA), data));
}

uint16_t Get16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// An informational message carrying one NOTIFY, behind a valid HASH(1) when
// `sign`; empty when it could not be signed.
Bytes NotifyMessage(uint32_t message_id, bool sign, Bytes notify) {
    std::vector<Payload> payloads;
    if (sign) {
        payloads.push_back({ISAKMP_PAYLOAD_HASH, world::HashBody()});
    }
    payloads.push_back({ISAKMP_PAYLOAD_NOTIFY, std::move(notify)});
    Bytes msg = world::Message(ike::EXCH_INFO, message_id, payloads);
    if (sign && !world::Sign(msg)) {
        return {};
    }
    return msg;
}

// Sets `*failed`, once the exchange `ex` ends, to whether it failed.
void WatchEnd(ike::exchange *ex, bool *failed) {
    ike::exchange_add_finalization(
        ex, [](void *arg, int fail) { *static_cast<bool *>(arg) = fail != 0; }, failed);
}

class Info : public InfoTest {};

TEST_F(Info, DeletingAnSaSendsOneEncryptedDeleteNamingIt) {
    struct Case {
        const char *what;
        bool isakmp;
        uint8_t proto;
        Bytes spi;
    };
    const Case cases[] = {
        {"ESP SA: our inbound SPI", false, 3, Be32(world::kOurSpi)},
        {"ISAKMP SA: its cookies", true, 1, Cookies()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        ike::sa *victim = c.isakmp ? world::IsakmpSa() : world::EspSa();
        if (c.isakmp) {
            ASSERT_EQ(ike::sa_delete(world::EspSa(), 0), 0);  // quietly, first
        }
        EXPECT_EQ(ike::sa_delete(victim, 1), 0);
        ASSERT_EQ(Sent(), 1u);
        EXPECT_EQ(world::SentFlags().at(0), ike::IKE_SOCK_FLAG);
        Wire w = SentAt(0);
        EXPECT_EQ(w.ExchType(), ike::EXCH_INFO);
        EXPECT_EQ(w.Flags() & 1, 1) << "sent encrypted";
        EXPECT_NE(w.MsgId(), 0u);
        EXPECT_EQ(Bytes(w.header.begin(), w.header.begin() + 16), Cookies());
        ASSERT_EQ(w.payloads.size(), 2u);
        ExpectInfoHash(w);
        const Bytes &d = w.payloads[1].body;
        ASSERT_EQ(w.payloads[1].type, ISAKMP_PAYLOAD_DELETE);
        ASSERT_EQ(d.size(), 8 + c.spi.size());
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), Be32(1));  // IPsec DOI
        EXPECT_EQ(d[4], c.proto);
        EXPECT_EQ(d[5], c.spi.size());
        EXPECT_EQ(Get16(d, 6), 1);
        EXPECT_EQ(Bytes(d.begin() + 8, d.end()), c.spi);
        EXPECT_EQ(ike::exchange_lookup(w.header.data(), 1), nullptr) << "the exchange ended";
    }
}

TEST_F(Info, NotificationUnderAReadySaIsEncryptedAndNamesTheProtocol) {
    ike::proto *esp = world::EspSa()->proto_head;
    ike::message_send_notification(nullptr, nullptr, 24577, esp, 1);  // REPLAY-STATUS
    ike::message_send_notification(nullptr, world::IsakmpSa(), 14, nullptr, 0);
    ASSERT_EQ(Sent(), 2u);
    struct Expect {
        uint8_t proto;
        uint16_t type;
        Bytes spi;
    };
    const Expect expect[] = {{3, 24577, Be32(world::kOurSpi)}, {1, 14, {}}};
    for (size_t i = 0; i < 2; i++) {
        Wire w = SentAt(i);
        EXPECT_EQ(w.Flags() & 1, 1);
        ASSERT_EQ(w.payloads.size(), 2u);
        ExpectInfoHash(w);
        const Bytes &n = w.payloads[1].body;
        ASSERT_EQ(w.payloads[1].type, ISAKMP_PAYLOAD_NOTIFY);
        EXPECT_EQ(n[4], expect[i].proto);
        EXPECT_EQ(n[5], expect[i].spi.size());
        EXPECT_EQ(Get16(n, 6), expect[i].type);
        EXPECT_EQ(Bytes(n.begin() + 8, n.end()), expect[i].spi);
    }
}

TEST_F(Info, RefusalBeforeAnyIsakmpSaIsNotifiedInTheClearUnderFreshCookies) {
    ASSERT_EQ(ike::sa_delete(world::EspSa(), 0), 0);
    ASSERT_EQ(ike::sa_delete(world::IsakmpSa(), 0), 0);
    // A main-mode message under cookies nobody knows.
    Bytes msg =
        world::Message(2, 0, {{ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 14, {}, {})}});
    msg[0] ^= 0xff;
    EXPECT_EQ(Feed(msg), 1);
    ASSERT_EQ(Sent(), 1u);
    Wire w = SentAt(0);
    EXPECT_EQ(w.ExchType(), ike::EXCH_INFO);
    EXPECT_EQ(w.Flags(), 0) << "in the clear";
    EXPECT_EQ(w.MsgId(), 0u);
    EXPECT_NE(Bytes(w.header.begin(), w.header.begin() + 8), Bytes(msg.begin(), msg.begin() + 8));
    EXPECT_EQ(Bytes(w.header.begin() + 8, w.header.begin() + 16), Bytes(8, 0));
    ASSERT_EQ(w.payloads.size(), 1u);
    const Bytes &n = w.payloads[0].body;
    EXPECT_EQ(Get16(n, 6), 4);  // INVALID-COOKIE
    EXPECT_EQ(n[4], 1);
    EXPECT_EQ(Bytes(n.begin() + 8, n.end()), Bytes(msg.begin(), msg.begin() + 16));
}

std::vector<uint16_t> g_observed;
void Observe(const ike::message *, uint16_t notify, const ike::drop_proto *) {
    g_observed.push_back(notify);
}

TEST_F(Info, HookSetBeforeStartSeesEachRefusalThatIsStillSent) {
    world::Stop();
    g_observed.clear();
    ike::message_notification_hook = Observe;
    world::Start(true);
    Bytes msg =
        world::Message(2, 0, {{ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 14, {}, {})}});
    msg[0] ^= 0xff;
    EXPECT_EQ(Feed(msg), 1);
    EXPECT_EQ(g_observed, std::vector<uint16_t>{4});
    EXPECT_EQ(Sent(), 1u);
    // A later start keeps the observer and does not chain the engine's own
    // hook onto itself.
    ike::info_init();
    EXPECT_EQ(Feed(msg), 1);
    EXPECT_EQ(g_observed, (std::vector<uint16_t>{4, 4}));
    EXPECT_EQ(Sent(), 2u);
}

TEST_F(Info, NoNotificationAnswersARefusedInformationalMessage) {
    // A DELETE whose count runs past its payload: refused before anyone
    // reads the SPIs, and never answered.
    Bytes msg = world::Message(
        ike::EXCH_INFO, 0x12345678,
        {{ISAKMP_PAYLOAD_HASH, world::HashBody()},
         {ISAKMP_PAYLOAD_DELETE, world::DeleteBody(1, 3, 4, 3, Be32(world::kPeerSpi))}});
    ASSERT_TRUE(world::Sign(msg));
    EXPECT_EQ(Feed(msg), 1);
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(ike::sa_count(), 2u);
    EXPECT_TRUE(Logged(3, "[Delete validate failed][reason:SPI past the payload]")) << log_.Dump();
}

TEST_F(Info, ReceivedDeleteActsOnlyWhenAuthenticatedAndWellFormed) {
    const Bytes esp_spi = Be32(world::kPeerSpi);
    auto del = [](uint8_t proto, uint8_t sz, uint16_t n, const Bytes &spis) {
        return Payload{ISAKMP_PAYLOAD_DELETE, world::DeleteBody(1, proto, sz, n, spis)};
    };
    const Payload hash{ISAKMP_PAYLOAD_HASH, world::HashBody()};
    const Payload contact{ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 24578, Cookies(), {})};
    auto pad = [](size_t data) {
        return Payload{ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 24578, {}, Bytes(data, 0))};
    };
    struct Case {
        const char *what;
        std::vector<Payload> payloads;
        bool sign;
        bool esp_kept;
        bool isakmp_kept;
        const char *line;  // a line the refusal writes, or null
    };
    const Case cases[] = {
        {"ESP DELETE", {hash, del(3, 4, 1, esp_spi)}, true, false, true, nullptr},
        {"ISAKMP DELETE", {hash, del(1, 16, 1, Cookies())}, true, true, false, nullptr},
        {"unknown SPI", {hash, del(3, 4, 1, Be32(0x01020304))}, true, true, true, nullptr},
        {"no HASH", {del(3, 4, 1, esp_spi), contact}, false, true, true, nullptr},
        {"wrong HASH", {hash, del(3, 4, 1, esp_spi)}, false, true, true, "reason:wrong hash"},
        // 16 bytes of DELETE and a NOTIFY padding the part behind the HASH.
        {"74 bytes authenticated",
         {hash, del(3, 4, 1, esp_spi), pad(46)},
         true,
         false,
         true,
         nullptr},
        {"75 bytes authenticated",
         {hash, del(3, 4, 1, esp_spi), pad(47)},
         true,
         true,
         true,
         "reason:invalid len"},
        {"DELETE ahead of the HASH",
         {del(3, 4, 1, esp_spi), hash},
         true,
         true,
         true,
         "reason:invalid len"},
        {"ISAKMP SPI not 16 bytes",
         {hash, del(1, 8, 2, Cookies())},
         true,
         true,
         true,
         "reason:invalid len"},
        {"ESP SPI of 2 bytes",
         {hash, del(3, 2, 2, esp_spi)},
         true,
         true,
         true,
         "reason:invalid len"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        log_.Clear();
        Bytes msg = world::Message(ike::EXCH_INFO, 0x0c0c0c0c, c.payloads);
        if (c.sign) {
            ASSERT_TRUE(world::Sign(msg));
        }
        EXPECT_EQ(Feed(msg), 0);
        EXPECT_EQ(ike::sa_lookup_ipsec_sa() != nullptr, c.esp_kept);
        EXPECT_EQ(ike::sa_lookup_isakmp_sa() != nullptr, c.isakmp_kept);
        if (c.line != nullptr) {
            EXPECT_TRUE(Logged(3, c.line)) << log_.Dump();
        }
        EXPECT_EQ(Sent(), 0u) << "a peer's DELETE is never answered with one";
    }
}

// The gateway refuses a quick mode with an authenticated error NOTIFY that
// names the SPI we offered, or SPI 0 (charon refuses a proposal it cannot
// accept so): the quick mode ends at once, with its SA. Anything less than
// that leaves it waiting for its answer.
TEST_F(Info, AuthenticatedRefusalOfOurOfferedSpiEndsTheQuickMode) {
    constexpr uint32_t kOffered = 0x5eed0001;
    constexpr uint16_t kNoProposalChosen = 14;
    constexpr uint16_t kInvalidIdInformation = 18;
    constexpr uint16_t kInitialContact = 24578;
    struct Case {
        const char *what;
        bool sign;
        uint8_t proto;
        uint16_t type;
        uint32_t spi;
        bool ends;
    };
    const Case cases[] = {
        {"NO_PROPOSAL_CHOSEN for our SPI", true, 3, kNoProposalChosen, kOffered, true},
        {"INVALID_ID_INFORMATION for our SPI", true, 3, kInvalidIdInformation, kOffered, true},
        // A responder refusing before it chose a proposal knows no SPI of ours.
        {"NO_PROPOSAL_CHOSEN with SPI 0", true, 3, kNoProposalChosen, 0, true},
        {"unauthenticated", false, 3, kNoProposalChosen, kOffered, false},
        {"a status, not an error", true, 3, kInitialContact, kOffered, false},
        {"another SPI", true, 3, kNoProposalChosen, kOffered + 1, false},
        {"the SPI under another protocol", true, 2, kNoProposalChosen, kOffered, false},
    };
    // Outlives the cases: a quick mode left waiting ends at the next Stop.
    bool failed = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        log_.Clear();
        failed = false;
        ike::exchange *ex = world::WaitingQuickMode(kOffered);
        ASSERT_NE(ex, nullptr);
        WatchEnd(ex, &failed);
        const uint32_t sas = ike::sa_count();
        const Bytes msg = NotifyMessage(0x0f0f0f0f, c.sign,
                                        world::NotifyBody(1, c.proto, c.type, Be32(c.spi), {}));
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(Feed(msg), 0);
        EXPECT_EQ(failed, c.ends);
        EXPECT_EQ(ike::sa_count(), c.ends ? sas - 1 : sas);
        EXPECT_EQ(Logged(3, "[Receive info message][peer refused quick mode: "), c.ends)
            << log_.Dump();
        EXPECT_EQ(Sent(), 0u) << "a refusal is never answered";
        EXPECT_NE(world::EspSa(), nullptr) << "the ready SA is not touched";
    }
    world::Stop();
}

// A responder that cannot read our quick mode message at all (charon with
// an SPI size it does not take) answers with an authenticated
// PAYLOAD_MALFORMED that carries no SPI: the quick mode waiting under that
// ISAKMP SA ends at once, as for a refusal naming our SPI. The same notice
// unauthenticated, with an SPI, of another type, or with no quick mode
// waiting ends nothing.
TEST_F(Info, AuthenticatedMalformedNoticeWithoutSpiEndsTheQuickMode) {
    constexpr uint32_t kOffered = 0x5eed0002;
    constexpr uint16_t kPayloadMalformed = 16;
    constexpr uint16_t kInvalidPayloadType = 1;
    struct Case {
        const char *what;
        bool waiting;  // a quick mode of ours waits for its answer
        bool sign;
        uint8_t proto;
        uint16_t type;
        Bytes spi;
        bool ends;
    };
    const Case cases[] = {
        {"ISAKMP, no SPI", true, true, 1, kPayloadMalformed, {}, true},
        {"ESP, no SPI", true, true, 3, kPayloadMalformed, {}, true},
        {"unauthenticated", true, false, 1, kPayloadMalformed, {}, false},
        {"another error without SPI", true, true, 1, kInvalidPayloadType, {}, false},
        {"an SPI not ours", true, true, 3, kPayloadMalformed, Be32(kOffered + 1), false},
        {"no quick mode waiting", false, true, 1, kPayloadMalformed, {}, false},
    };
    bool failed = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world::Stop();
        world::Start(true);
        log_.Clear();
        failed = false;
        if (c.waiting) {
            ike::exchange *ex = world::WaitingQuickMode(kOffered);
            ASSERT_NE(ex, nullptr);
            WatchEnd(ex, &failed);
        }
        const uint32_t sas = ike::sa_count();
        const Bytes msg =
            NotifyMessage(0x0f0f0f10, c.sign, world::NotifyBody(1, c.proto, c.type, c.spi, {}));
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(Feed(msg), 0);
        EXPECT_EQ(failed, c.ends);
        EXPECT_EQ(ike::sa_count(), c.ends ? sas - 1 : sas);
        EXPECT_EQ(Logged(3, "[Receive info message][peer refused quick mode: PAYLOAD_MALFORMED]"),
                  c.ends)
            << log_.Dump();
        EXPECT_EQ(Sent(), 0u) << "a refusal is never answered";
        EXPECT_NE(world::EspSa(), nullptr) << "the ready SA is not touched";
        EXPECT_NE(ike::sa_lookup_isakmp_sa(), nullptr) << "the ISAKMP SA stays";
    }
    world::Stop();
}

TEST_F(Info, PeerStatusNotificationsAreOnlyLogged) {
    // A dead-peer probe (R-U-THERE, RFC 3706) and INITIAL-CONTACT under a
    // valid HASH: logged, never answered, nothing deleted.
    const uint16_t types[] = {36136, 24578};
    for (uint16_t type : types) {
        SCOPED_TRACE(type);
        log_.Clear();
        const Bytes msg = NotifyMessage(0x0e0e0e00u + type, true,
                                        world::NotifyBody(1, 1, type, Cookies(), Be32(7)));
        ASSERT_FALSE(msg.empty());
        EXPECT_EQ(Feed(msg), 0);
        EXPECT_TRUE(Logged(1, "[Receive info message][reason:got NOTIFY of type")) << log_.Dump();
        EXPECT_TRUE(Logged(1, "[Receive info message][end]")) << log_.Dump();
        EXPECT_EQ(Sent(), 0u);
        EXPECT_EQ(ike::sa_count(), 2u);
    }
}

TEST_F(Info, NotificationsOfAnUnauthenticatedMessageAreOnlyLogged) {
    Bytes msg =
        world::Message(ike::EXCH_INFO, 0x0d0d0d0d,
                       {{ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 24578, Cookies(), {})},
                        {ISAKMP_PAYLOAD_DELETE, world::DeleteBody(1, 1, 16, 1, Cookies())}});
    EXPECT_EQ(Feed(msg), 0);
    EXPECT_TRUE(Logged(1, "[Receive info message][reason:got NOTIFY of type INITIAL_CONTACT]"))
        << log_.Dump();
    EXPECT_EQ(ike::sa_count(), 2u);
}

// The heartbeat: what goes out, and the same bytes taken back in.
TEST_F(Info, HeartbeatCarriesTheCounterAndItsHashVerifiesOnReceipt) {
    ike::sa_heartbeat_establish();
    ike::sa_heartbeat_establish();
    ASSERT_EQ(Sent(), 2u);
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        Wire w = SentAt(i);
        EXPECT_EQ(w.ExchType(), ike::EXCH_HEARTBEAT);
        EXPECT_EQ(w.Flags() & 1, 1);
        ASSERT_EQ(w.payloads.size(), 3u);
        EXPECT_EQ(w.payloads[0].type, ISAKMP_PAYLOAD_SEQNO);
        EXPECT_EQ(w.payloads[0].body, Be32(i + 1));
        EXPECT_EQ(w.payloads[1].type, ISAKMP_PAYLOAD_HASH);
        EXPECT_EQ(w.payloads[2].type, ISAKMP_PAYLOAD_NOTIFY);
        Bytes note = world::NotifyBody(1, 1, 34793, {}, Be32(i + 1));
        EXPECT_EQ(w.payloads[2].body, note);
        // The hash covers the whole message, ENC set, with its own bytes 0.
        Bytes whole = w.header;
        Bytes body = w.body;
        std::memset(body.data() + 8 + 4, 0, 20);
        whole.insert(whole.end(), body.begin(), body.end());
        whole[24] = whole[25] = 0;
        whole[26] = static_cast<uint8_t>(whole.size() >> 8);
        whole[27] = static_cast<uint8_t>(whole.size());
        EXPECT_EQ(w.payloads[1].body, HmacSha1(world::kSkeyidA, sizeof(world::kSkeyidA), whole));
    }
    EXPECT_EQ(world::IsakmpSa()->hb_send_count, 2u);
    // Our own heartbeat, decrypted and checked by the receiving side.
    world::IsakmpSa()->flags |= ike::SA_FLAG_HB_AWAIT;
    EXPECT_EQ(Feed(world::Sent().at(0)), 0);
    EXPECT_EQ(world::IsakmpSa()->hb_peer_seq, 1u);
    EXPECT_EQ(world::IsakmpSa()->flags & ike::SA_FLAG_HB_AWAIT, 0u);
}

TEST_F(Info, HeartbeatSequenceWindowAndHash) {
    struct Case {
        uint64_t last;
        uint32_t seq;
        bool sign;
        bool accepted;
    };
    const Case cases[] = {
        {10, 10, true, false}, {10, 11, true, true},  {10, 14, true, true}, {10, 15, true, false},
        {10, 9, true, false},  {0, 1000, true, true}, {0, 1, false, false}, {10, 12, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "L=" << c.last << " S=" << c.seq << " sign=" << c.sign);
        ike::sa *s = world::IsakmpSa();
        s->hb_peer_seq = c.last;
        s->flags |= ike::SA_FLAG_HB_AWAIT;
        Bytes msg = world::Message(
            ike::EXCH_HEARTBEAT, 0x70000000 + c.seq,
            {{ISAKMP_PAYLOAD_SEQNO, world::SeqnoBody(c.seq)},
             {ISAKMP_PAYLOAD_HASH, world::HashBody()},
             {ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 34793, {}, Be32(c.seq))}});
        if (c.sign) {
            ASSERT_TRUE(world::Sign(msg));
        }
        EXPECT_EQ(Feed(msg), 0);
        EXPECT_EQ(s->hb_peer_seq, c.accepted ? c.seq : c.last);
        EXPECT_EQ((s->flags & ike::SA_FLAG_HB_AWAIT) == 0, c.accepted);
    }
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(Info, HeartbeatWithAShortHashIsRefused) {
    ike::sa *s = world::IsakmpSa();
    s->flags |= ike::SA_FLAG_HB_AWAIT;
    Bytes msg =
        world::Message(ike::EXCH_HEARTBEAT, 0x71000000,
                       {{ISAKMP_PAYLOAD_SEQNO, world::SeqnoBody(1)},
                        {ISAKMP_PAYLOAD_HASH, Bytes(4, 0)},
                        {ISAKMP_PAYLOAD_NOTIFY, world::NotifyBody(1, 1, 34793, {}, Be32(1))}});
    EXPECT_EQ(Feed(msg), 0);
    EXPECT_EQ(s->hb_peer_seq, 0u);
    EXPECT_NE(s->flags & ike::SA_FLAG_HB_AWAIT, 0u);
    EXPECT_TRUE(Logged(3, "[Receive keepalive message failed][reason:length error]"))
        << log_.Dump();
}

TEST_F(Info, NatKeepaliveIsNineBytesToTheNatPort) {
    EXPECT_EQ(ike::message_send_nat_keepalive(), 0);
    ASSERT_EQ(Sent(), 1u);
    EXPECT_EQ(world::Sent()[0], (Bytes{0, 0, 0, 0, 0xff, 0, 0, 0, 0}));
    EXPECT_EQ(world::SentFlags()[0], ike::IKE_NAT_SOCK_FLAG);
}

TEST_F(Info, DeleteAllSendsDeletesForIpsecSasFirstAndEmptiesTheTable) {
    // Eleven more ESP SAs beside the world's: twelve, then the ISAKMP SA.
    for (uint32_t i = 0; i < 11; i++) {
        ike::exchange *ex = ike::exchange_create(2, 1, 1, 32);
        ASSERT_NE(ex, nullptr);
        std::memcpy(ex->cookies, Cookies().data(), 16);
        ex->message_id[3] = static_cast<uint8_t>(0x40 + i);
        ike::exchange_enter(ex);
        ASSERT_EQ(ike::sa_create(ex), 0);
        ike::sa *s = ex->sa_list.front();
        ike::exchange_free(ex);
        s->flags |= ike::SA_FLAG_READY;
        s->isakmp_sa = world::IsakmpSa();
    }
    ike::info_delete_all_sas();
    EXPECT_EQ(ike::sa_count(), 0u);
    // The extra SAs have no protocols: only the world's ESP SA and the
    // ISAKMP SA have something to name.
    ASSERT_EQ(Sent(), 2u);
    EXPECT_EQ(SentAt(0).payloads.at(1).body.at(4), 3);
    EXPECT_EQ(SentAt(1).payloads.at(1).body.at(4), 1);
}

}  // namespace
}  // namespace ike_info_test
