// The reception pipeline: the refusal table of the header checks, the
// payload chain and the validators; duplicates, padding after an encrypted
// body, replaced SAs, the first answer's cookie upgrade, and the hostile
// input entry over truncations and bit flips of good datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdk/ike/fuzz/transport/ike_transport_entry.h"
#include "sdk/ike/tests/transport/ike_transport_kit.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

using namespace ike;
using namespace ike_test;

class IkeRx : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
        StartEngine();
    }
    void TearDown() override {
        StopEngine();
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

Bytes GoodSa() {
    return SaBody({Proposal(1, 0, {Transform(1, 0)})});
}

struct Case {
    const char *name;
    Bytes dgram;
    int result;
    std::vector<uint16_t> notifications;
    const char *log_part;
};

TEST_F(IkeRx, RefusalTable) {
    Datagram good{};
    good.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
    auto with = [&](auto change) {
        Datagram d = good;
        change(d);
        return d.Build();
    };
    Bytes long_hdr = good.Build();
    long_hdr[27] = static_cast<uint8_t>(long_hdr.size() + 4);
    Bytes certreq5 = with([](Datagram &d) {
        d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}, {ISAKMP_PAYLOAD_CERT_REQ, {4}}};
    });
    std::vector<Case> cases = {
        {"27 bytes", Bytes(27, 0x01), -1, {30}, "bad message length"},
        {"header length beyond the datagram", long_hdr, -1, {30}, "bad message length"},
        {"version 0x20",
         with([](Datagram &d) { d.version = 0x20; }),
         -1,
         {5},
         "invalid version major 2"},
        {"version 0x11",
         with([](Datagram &d) { d.version = 0x11; }),
         -1,
         {6},
         "invalid version minor 1"},
        {"exchange type 10",
         with([](Datagram &d) { d.exch_type = 10; }),
         -1,
         {7},
         "invalid exchange type"},
        {"flags 0x08", with([](Datagram &d) { d.flags = 0x08; }), -1, {8}, "invalid flags 0x8"},
        {"proposals 2, 1",
         with([](Datagram &d) {
             d.payloads = {{ISAKMP_PAYLOAD_SA, SaBody({Proposal(2, 2, {Transform(1, 0)}),
                                                       Proposal(1, 0, {Transform(1, 0)})})}};
         }),
         -1,
         {15},
         "proposal number decreases"},
        {"transforms 1, 1",
         with([](Datagram &d) {
             d.payloads = {
                 {ISAKMP_PAYLOAD_SA, SaBody({Proposal(1, 0, {Transform(1, 3), Transform(1, 0)})})}};
         }),
         -1,
         {15},
         "Payloads validate failed"},
        {"CERT_REQ of 5 bytes", certreq5, -1, {}, "invalid length"},
        {"reserved byte set",
         [&] {
             Bytes b = good.Build();
             b[29] = 1;
             return b;
         }(),
         -1,
         {16},
         "reserved field non-zero"},
        {"payload past the datagram",
         [&] {
             Bytes b = good.Build();
             b[31] = static_cast<uint8_t>(b[31] + 1);
             return b;
         }(),
         -1,
         {16},
         "payload too long"},
        {"SPILIST refused while parsing",
         with([](Datagram &d) {
             d.payloads = {{ISAKMP_PAYLOAD_SPILIST, Bytes(12, 0)}};
         }),
         -1,
         {16},
         "unknown minimum payload size"},
        {"proposal at top level",
         with([](Datagram &d) {
             d.payloads = {{ISAKMP_PAYLOAD_PROPOSAL, Bytes(8, 0)}};
         }),
         -1,
         {1},
         "unexpected"},
        {"SA of DOI 9",
         with([](Datagram &d) {
             Bytes sa = GoodSa();
             sa[3] = 9;
             d.payloads = {{ISAKMP_PAYLOAD_SA, sa}};
         }),
         -1,
         {2},
         "[Sa validate failed][reason:DOI not supported]"},
        {"NOTIFY of DOI 9, discarded",
         with([](Datagram &d) {
             Bytes n = NotifyBody(16384);
             n[3] = 9;
             d.exch_type = 5;
             d.msgid = 0x11223344;
             d.payloads = {{ISAKMP_PAYLOAD_NOTIFY, n}};
         }),
         -1,
         {},
         "[Notify validate failed][reason:DOI not supported]"},
        {"NOTIFY of protocol 9, discarded",
         with([](Datagram &d) {
             Bytes n = NotifyBody(16384);
             n[4] = 9;
             d.exch_type = 5;
             d.msgid = 0x11223344;
             d.payloads = {{ISAKMP_PAYLOAD_NOTIFY, n}};
         }),
         -1,
         {},
         "[Notify validate failed][reason:can't support this protocol]"},
        {"NOTIFY whose SPI lies past the payload",
         with([](Datagram &d) {
             Bytes n = NotifyBody(16384, 4);
             n.resize(n.size() - 4);
             d.exch_type = 5;
             d.msgid = 0x11223344;
             d.payloads = {{ISAKMP_PAYLOAD_NOTIFY, n}};
         }),
         -1,
         {16},
         "[Notify validate failed][reason:SPI past the payload]"},
        {"SEQNO in phase 1",
         with([](Datagram &d) {
             d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}, {ISAKMP_PAYLOAD_SEQNO, Bytes(4, 0)}};
         }),
         -1,
         {1},
         "[Seqno validate failed][reason:invalid payload type]"},
        {"encrypted body not whole blocks",
         with([](Datagram &d) {
             d.flags = ISAKMP_FLAGS_ENC;
             d.payloads = {{ISAKMP_PAYLOAD_NONCE, Bytes(3, 0)}};
         }),
         -1,
         {16},
         "encrypted body of 7 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StopEngine();  // a fresh engine for each case
        StartEngine();
        Phase1(2, 1);
        log_.Clear();
        EXPECT_EQ(Handle(c.dgram), c.result);
        EXPECT_EQ(g_seen.notifications, c.notifications);
        EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.log_part)) << log_.Dump();
        EXPECT_TRUE(g_seen.recv_steps.empty());
    }
}

TEST_F(IkeRx, ProposalsOneOneTwoAreAcceptedAndReachTheStep) {
    Phase1(2, 1);
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA,
                   SaBody({Proposal(1, 2, {Transform(1, 0)}), Proposal(1, 2, {Transform(1, 0)}),
                           Proposal(2, 0, {Transform(1, 3), Transform(2, 0)})})}};
    EXPECT_EQ(Handle(d.Build()), 0) << log_.Dump();
    EXPECT_TRUE(g_seen.notifications.empty());
    EXPECT_EQ(g_seen.recv_steps, std::vector<int>{1});
    // The step's answer (step 2) went out.
    EXPECT_EQ(g_seen.sent.size(), 1u);
}

TEST_F(IkeRx, SetupRequestsAreFreedQuietly) {
    Datagram d{};
    d.rcookie_zero = 1;
    d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
    EXPECT_EQ(Handle(d.Build()), 0);
    Phase1(2, 1);
    EXPECT_EQ(Handle(d.Build()), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "dropping setup for existing SA"));
    EXPECT_TRUE(g_seen.notifications.empty());
}

TEST_F(IkeRx, UnknownCookiesAndReplacedSas) {
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
    EXPECT_EQ(Handle(d.Build()), -1);
    ASSERT_EQ(g_seen.notifications, std::vector<uint16_t>{4});
    Bytes cookies(kICookie, kICookie + 8);
    cookies.insert(cookies.end(), kRCookie, kRCookie + 8);
    EXPECT_EQ(g_seen.notify_spis[0], cookies);

    sa *s = nullptr;
    Phase1(2, 1, &s);
    s->flags |= SA_FLAG_REPLACED;
    Datagram hb{};
    hb.exch_type = 251;
    hb.msgid = 7;
    EXPECT_EQ(Handle(hb.Build()), 0);
    EXPECT_EQ(g_seen.notifications.size(), 1u);
    EXPECT_EQ(Handle(d.Build()), -1);
    EXPECT_EQ(g_seen.notifications, (std::vector<uint16_t>{4, 4}));
    EXPECT_EQ(g_seen.notify_spis[1], cookies);
}

TEST_F(IkeRx, NotifyTypes) {
    struct N {
        uint16_t type;
        int result;
        bool asked;
    };
    for (N n : {N{16384, 0, false}, N{24577, 0, true}, N{16390, -1, false}, N{0, -1, false}}) {
        SCOPED_TRACE(n.type);
        StopEngine();  // a fresh engine for each case
        StartEngine();
        Phase1(2, 1);
        Datagram d{};
        d.exch_type = 5;
        d.msgid = 0x11223344;
        d.payloads = {{ISAKMP_PAYLOAD_NOTIFY, NotifyBody(n.type)}};
        EXPECT_EQ(Handle(d.Build()), n.result) << log_.Dump();
        EXPECT_TRUE(g_seen.notifications.empty());
        EXPECT_EQ(g_seen.doi_notify_asked.size(), n.asked ? 1u : 0u);
        EXPECT_EQ(g_seen.recv_steps.size(), n.result == 0 ? 1u : 0u);
    }
}

TEST_F(IkeRx, ExchangeTypeTheDoiRefusesIsAnsweredAfterValidation) {
    Phase1(2, 1);
    Datagram d{};
    d.exch_type = 32;
    d.msgid = 0xffffffff;
    d.payloads = {{ISAKMP_PAYLOAD_SA, SaBody({Proposal(1, 0, {Transform(1, 0)})})}};
    Bytes b = d.Build();
    b[18] = 33;
    EXPECT_EQ(Handle(b), -1);
    EXPECT_EQ(g_seen.notifications, std::vector<uint16_t>{7});
    EXPECT_TRUE(g_seen.recv_steps.empty());
}

TEST_F(IkeRx, DuplicateIsDroppedWithoutResend) {
    Phase1(2, 1);
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
    Bytes b = d.Build();
    EXPECT_EQ(Handle(b), 0);
    ASSERT_EQ(g_seen.sent.size(), 1u);
    EXPECT_EQ(Handle(b), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "dropping dup"));
    EXPECT_EQ(g_seen.sent.size(), 1u);
    EXPECT_TRUE(g_seen.notifications.empty());
}

TEST_F(IkeRx, SevenPaddingBytesAfterAnEncryptedBodyAreAccepted) {
    Phase1(2, 1);
    Datagram d{};
    d.exch_type = 5;
    d.msgid = 0x01020304;
    d.flags = ISAKMP_FLAGS_ENC;
    d.payloads = {{ISAKMP_PAYLOAD_NOTIFY, NotifyBody(16384, 5)}};  // 17 bytes
    Bytes b = d.Build();
    b.insert(b.end(), 7, 0);
    b[27] = static_cast<uint8_t>(b.size());
    keystate *ks = TestKeystate();
    ASSERT_NE(ks, nullptr);
    ASSERT_EQ(crypto_encrypt(ks, b.data() + 28, 24), 0);
    crypto_free_keystate(ks);
    EXPECT_EQ(Handle(b), 0) << log_.Dump();
    EXPECT_EQ(g_seen.recv_steps.size(), 1u);
    EXPECT_TRUE(g_seen.notifications.empty());
}

TEST_F(IkeRx, FirstAnswerUpgradesTheExchangeToTheResponderCookie) {
    exchange *ex = exchange_create(1, 1, 1, 2);
    std::memcpy(ex->cookies, kICookie, 8);
    exchange_enter(ex);
    ASSERT_EQ(sa_create(ex), 0);
    ex->step = 1;
    ex->exch_pc += 2;
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
    EXPECT_EQ(Handle(d.Build()), 0) << log_.Dump();
    Bytes hdr = d.Build();
    EXPECT_EQ(sa_lookup_by_header(hdr.data(), 0), ex->sa_list.front());
    EXPECT_EQ(std::memcmp(ex->cookies + 8, kRCookie, 8), 0);
    // Another responder cookie for the same initiator cookie: refused.
    Bytes other = hdr;
    other[8] ^= 0xff;
    EXPECT_EQ(Handle(other), -1);
    EXPECT_EQ(g_seen.notifications, std::vector<uint16_t>{4});
}

// A gateway that restarts while the client's first message is on its way
// answers before its configuration is back (an informational
// NO_PROPOSAL_CHOSEN under a responder cookie of its own), or with a reply
// the step refuses; once configured it answers the retransmission under
// another responder cookie. The exchange took no answer yet, so that reply
// re-files it and its ISAKMP SA and the step takes it.
TEST_F(IkeRx, RefusedFirstAnswerLeavesTheCookieOpenForTheNextOne) {
    struct Refused {
        const char *name;
        Datagram dgram;
        std::vector<int> recv_steps;  // the informational goes to an exchange of its own
        std::vector<uint16_t> notifications;
    };
    Datagram no_config{};
    no_config.exch_type = 5;
    no_config.msgid = 0x5a5a0001;
    no_config.payloads = {{ISAKMP_PAYLOAD_NOTIFY, NotifyBody(14)}};
    Datagram no_sa{};  // the step's script requires an SA payload
    no_sa.payloads = {{ISAKMP_PAYLOAD_NONCE, Bytes(16, 0x33)}};
    const Refused cases[] = {{"informational before the configuration", no_config, {0}, {}},
                             {"reply without SA", no_sa, {}, {16}}};
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        StopEngine();  // a fresh engine for each case
        StartEngine();
        log_.Clear();
        exchange *ex = exchange_create(1, 1, 1, 2);
        std::memcpy(ex->cookies, kICookie, 8);
        exchange_enter(ex);
        ASSERT_EQ(sa_create(ex), 0);
        ex->step = 1;
        ex->exch_pc += 2;
        Bytes old_answer = c.dgram.Build();
        EXPECT_EQ(Handle(old_answer), 0) << log_.Dump();
        EXPECT_EQ(g_seen.notifications, c.notifications);
        EXPECT_EQ(g_seen.recv_steps, c.recv_steps);
        EXPECT_EQ(ex->step, 1);

        Datagram d{};
        d.payloads = {{ISAKMP_PAYLOAD_SA, GoodSa()}};
        Bytes fresh = d.Build();
        fresh[8] ^= 0xff;
        EXPECT_EQ(Handle(fresh), 0) << log_.Dump();
        EXPECT_FALSE(log_.Has(DDM_MOD_IKE, 2, "invalid cookie(s)"));
        EXPECT_EQ(g_seen.notifications, c.notifications);
        std::vector<int> steps = c.recv_steps;
        steps.push_back(1);
        EXPECT_EQ(g_seen.recv_steps, steps);
        EXPECT_EQ(std::memcmp(ex->cookies + 8, fresh.data() + 8, 8), 0);
        EXPECT_EQ(sa_lookup_by_header(fresh.data(), 0), ex->sa_list.front());
        EXPECT_EQ(sa_lookup_by_header(old_answer.data(), 0), nullptr);
        EXPECT_GT(ex->step, 1);

        // Once a step took an answer the cookie is fixed: another is refused.
        Bytes third = fresh;
        third[9] ^= 0xff;
        EXPECT_EQ(Handle(third), -1);
        std::vector<uint16_t> want = c.notifications;
        want.push_back(4);
        EXPECT_EQ(g_seen.notifications, want);
    }
}

TEST_F(IkeRx, HostileDatagramsThroughTheEntry) {
    Datagram d{};
    d.payloads = {{ISAKMP_PAYLOAD_SA, SaBody({Proposal(1, 0, {Transform(1, 3), Transform(2, 0)})})},
                  {ISAKMP_PAYLOAD_NONCE, Bytes(16, 0x33)},
                  {ISAKMP_PAYLOAD_NOTIFY, NotifyBody(24577, 4)}};
    Bytes good = d.Build();
    StopEngine();
    for (size_t n = 0; n <= good.size(); n++) {
        (void)ike_transport_entry(good.data(), n);
    }
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        Bytes m = good;
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        (void)ike_transport_entry(m.data(), m.size());
    }
    // Whatever the hostile datagrams left behind, the good one still
    // reaches the exchange's step whole.
    EXPECT_EQ(ike_transport_entry(good.data(), good.size()), 0) << log_.Dump();
    const ike_transport_taken &taken = ike_transport_entry_taken();
    EXPECT_TRUE(taken.stepped);
    EXPECT_EQ(taken.payloads, 6u) << "SA, its proposal and two transforms, NONCE, NOTIFY";
    EXPECT_EQ(taken.nonce, Bytes(16, 0x33));
    EXPECT_EQ(taken.notify_type, 24577);
    StartEngine();
}

}  // namespace
