// Quick mode as initiator against a scripted responder: the offer built
// from the data plane's crypto map, HASH(1), HASH(2) and HASH(3) and the
// keying material checked against the crypto library, the SAs handed to
// the recording data plane, and every refusal of a reply leaving nothing
// applied. Also the fuzz entry over truncations and bit flips of its seeds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ike/crypto/ike_hash.h"
#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/exchange/ike_establish.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ike/ipsec_doi/ipsec_doi.h"
#include "sdk/ike/message/ike_field.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/quick/ike_pfkey.h"
#include "sdk/ike/quick/ike_quick_mode.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ike/transport/ike_transport.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using namespace ike;
using namespace ike_quick_kit;

// Each key is 20 bytes, the HMAC-SHA1 output size, and filled with its own byte, so a hash made
// with SKEYID_d where SKEYID_a belongs gives a different result.
const Bytes kSkeyidD(20, 0xd7);
const Bytes kSkeyidA(20, 0xa3);

// The top-level payloads of a datagram: type and whole payload.
std::vector<std::pair<uint8_t, Bytes>> Walk(const Bytes &dg) {
    // Reads the chain from the ISAKMP header: byte 16 names the first payload and payloads start
    // at byte 28. The bytes must be in clear and the payload lengths well formed, since a length
    // is taken as it stands.
    std::vector<std::pair<uint8_t, Bytes>> out;
    uint8_t type = dg[16];
    size_t at = 28;
    while (type != 0 && at + 4 <= dg.size()) {
        // The length covers the 4-byte generic header too: a HASH payload with a 20-byte digest
        // carries 00 18, which reads as 24.
        size_t len = static_cast<size_t>(dg[at + 2]) << 8 | dg[at + 3];
        out.emplace_back(type, Bytes(dg.begin() + static_cast<long>(at),
                                     dg.begin() + static_cast<long>(at + len)));
        // A payload's first byte names the type of the payload after it, so it has to be read
        // before the offset moves on.
        type = dg[at];
        at += len;
    }
    return out;
}

std::vector<uint8_t> Types(const std::vector<std::pair<uint8_t, Bytes>> &pls) {
    std::vector<uint8_t> t;
    for (const auto &p : pls) {
        t.push_back(p.first);
    }
    return t;
}

// Attributes of a transform payload as (type, value) with basic values and
// 4-byte variable values read as numbers.
std::vector<std::pair<uint16_t, uint32_t>> Attrs(const Bytes &xf) {
    std::vector<std::pair<uint16_t, uint32_t>> out;
    // Attributes start behind the 8 fixed bytes of the transform: generic header, number, ID and
    // two reserved bytes.
    size_t at = 8;
    while (at + 4 <= xf.size()) {
        uint16_t type = static_cast<uint16_t>(xf[at] << 8 | xf[at + 1]);
        uint16_t lv = static_cast<uint16_t>(xf[at + 2] << 8 | xf[at + 3]);
        // The high bit marks the short form with the value in the length field: 80 06 00 80 gives
        // (6, 128) and takes 4 bytes.
        if ((type & 0x8000) != 0) {
            out.emplace_back(type & 0x7fff, lv);
            at += 4;
        } else {
            // The long form carries its value behind the length: 00 02 00 04 00 00 0e 10 gives (2,
            // 3600) and takes 8 bytes. A value longer than 4 bytes would keep just its last four.
            uint32_t v = 0;
            for (uint16_t i = 0; i < lv; i++) {
                v = v << 8 | xf[at + 4 + i];
            }
            out.emplace_back(type, v);
            at += 4 + lv;
        }
    }
    return out;
}

// An empty part adds nothing, which Keymat relies on for its first block and for a negotiation
// without PFS.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// RFC 2409 5.5 KEYMAT, independently of the engine.
Bytes Keymat(const Bytes &gxy, uint8_t proto_id, const Bytes &spi, const Bytes &ni, const Bytes &nr,
             size_t len) {
    // Blocks of 20 bytes are chained: each hash starts with the block before it, which is empty
    // the first time. The result is not cut to len, so 36 requested bytes return 40 and the
    // callers take the slices they need.
    Bytes out;
    Bytes prev;
    while (out.size() < len) {
        prev = HmacSha1(kSkeyidD, Cat({prev, gxy, Bytes{proto_id}, spi, ni, nr}));
        out.insert(out.end(), prev.begin(), prev.end());
    }
    return out;
}

// Runs the engine as initiator on a manual clock and seeded randomness. A test sets the policy if
// it needs its own, calls Isakmp for the phase 1 SA, starts quick mode, and then either sends a
// reply through Answer or calls the receive step itself. What the engine did is read from the
// kit's globals such as g_sent, g_pending, g_errors, g_drops and g_plane.
class QuickMode : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        ASSERT_EQ(group_init(), 0);
        // The baseline is taken after group_init, so whatever the groups hold is part of it. That
        // is why TearDown compares before it calls modp_groups_free.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        StartEngine();
    }
    void TearDown() override {
        // The engine has to stop first, because SAs and exchanges a test left behind would
        // otherwise count as leaked.
        StopEngine();
        EXPECT_EQ(sa_count(), 0u);
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
        modp_groups_free();
    }
    sa *Isakmp(uint32_t nat = 0, uint64_t version = 0) {
        // Kept in the fixture because a reply is later parsed against this same SA. The keys must
        // be the ones the tests hash with.
        isakmp_ = ReadyIsakmpSa(kSkeyidD, kSkeyidA, nat, version);
        return isakmp_;
    }
    void Policy(std::vector<Xform> xfs) {
        Proposal p;
        p.xforms = std::move(xfs);
        // Takes effect through the next StartQuickMode, which builds its offer from this reply, so
        // it must be set before that call.
        g_plane.policy = PolicyReply({p});
    }
    static IPSEC_EXCH_S *Data(exchange *ex) { return static_cast<IPSEC_EXCH_S *>(ex->data); }
    // Returns a copy. The exchange is gone once the SAs are installed, so a test that needs the
    // nonce afterwards has to fetch it before the reply goes in.
    static Bytes Ni(exchange *ex) { return Bytes(ex->nonce_i, ex->nonce_i + ex->nonce_i_len); }
    static Bytes OurSpi(exchange *ex) {
        // Index 1 holds our own SPI and index 0 the peer's, which stays null until a reply is
        // applied. The list must hold an SA with a proposal, as it does once the offer is built.
        proto *p = ex->sa_list.front()->proto_head;
        return Bytes(p->spi[1], p->spi[1] + p->spi_sz[1]);
    }
    // Feeds the reply through the engine as the transport would.
    void Answer(exchange *ex, const Reply &r) {
        // The message goes over to exchange_run and is not freed here, unlike in the tests that
        // call the receive step directly.
        message *m = ParseFor(BuildReply(ex, r, kSkeyidA), ex, isakmp_);
        // A failed ASSERT leaves only this helper and the calling test carries on, so callers
        // check g_pending or g_drops next.
        ASSERT_NE(m, nullptr) << log_.Dump();
        exchange_run(m);
    }

    // The clock and the random source are declared before the scoped objects that point to them,
    // so they are built first and destroyed last.
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::SeededRandom seeded_{51};
    pelk::ipsc::ScopedRandom use_random_{&seeded_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
    // A plain pointer that owns nothing; the SA belongs to the engine and goes when the engine
    // stops.
    sa *isakmp_ = nullptr;
};

// Reads the one datagram sent per case byte by byte and compares it with values worked out here,
// so an error in the engine's encoder is not hidden by its own decoder.
TEST_F(QuickMode, OfferFollowsTheCryptoMap) {
    using A = std::vector<std::pair<uint16_t, uint32_t>>;
    struct Case {
        const char *what;
        Xform xf;
        uint32_t nat;
        uint64_t version;
        // Length of the SPI field in the proposal. Only the first 4 bytes carry the SPI; with 8,
        // the rest must be zero.
        uint32_t spi_size;
        A attrs;
        std::vector<uint8_t> payloads;  // after HASH
        // Payload type of NAT-OA: 21 under RFC 3947, 131 under the drafts, and 0 where none is
        // expected.
        uint8_t nat_oa_type;
    };
    Xform both;
    // The kilobyte limit is added to the default of 3600 seconds, so two pairs of life type and
    // duration are expected. 4608000 does not fit in 16 bits and needs the long attribute form.
    both.hard_kbytes = 4608000;
    Xform neither;
    neither.hard_seconds = 0;
    Xform pfs2;
    // As the expected attributes show, 0x4 selects tunnel mode and 0x40 group 2. The group adds
    // both attribute (3, 2) and a KE payload.
    pfs2.flags = 0x4 | 0x40;
    Xform transport;
    transport.flags = 0;
    Xform aes256;
    aes256.key_bits = 256;
    aes256.auth = 5;
    // Payload types in order: SA, nonce and the two IDs. With PFS the KE payload, type 4, sits
    // between the nonce and the IDs.
    const std::vector<uint8_t> base{1, 10, 5, 5};
    // The attribute types are 1 life type, 2 life duration, 3 group, 4 encapsulation mode, 5
    // integrity algorithm and 6 key length. Order matters here: a duration belongs to the life
    // type in front of it.
    const Case cases[] = {
        {"tunnel, seconds only", Xform{}, 0, 0, 8, A{{1, 1}, {2, 3600}, {4, 1}, {5, 2}, {6, 128}},
         base, 0},
        {"seconds pair before kilobytes pair", both, 0, 0, 8,
         A{{1, 1}, {2, 3600}, {1, 2}, {2, 4608000}, {4, 1}, {5, 2}, {6, 128}}, base, 0},
        {"no lifetimes, no life attributes", neither, 0, 0, 8, A{{4, 1}, {5, 2}, {6, 128}}, base,
         0},
        {"PFS group 2",
         pfs2,
         0,
         0,
         8,
         A{{1, 1}, {2, 3600}, {4, 1}, {5, 2}, {3, 2}, {6, 128}},
         {1, 10, 4, 5, 5},
         0},
        {"NAT-T RFC 3947, tunnel: mode 3, no NAT-OA", Xform{}, 1, 3, 8,
         A{{1, 1}, {2, 3600}, {4, 3}, {5, 2}, {6, 128}}, base, 0},
        {"NAT-T RFC 3947, transport: mode 4, two NAT-OA",
         transport,
         1,
         3,
         8,
         A{{1, 1}, {2, 3600}, {4, 4}, {5, 2}, {6, 128}},
         {1, 10, 5, 5, 21, 21},
         21},
        {"NAT-T draft, transport: 61444, one NAT-OA",
         transport,
         2,
         2,
         8,
         A{{1, 1}, {2, 3600}, {4, 61444}, {5, 2}, {6, 128}},
         {1, 10, 5, 5, 131},
         131},
        {"NAT-T draft, tunnel: 61443", Xform{}, 2, 1, 4,
         A{{1, 1}, {2, 3600}, {4, 61443}, {5, 2}, {6, 128}}, base, 0},
        {"transport without NAT: mode 2", transport, 0, 0, 4,
         A{{1, 1}, {2, 3600}, {4, 2}, {5, 2}, {6, 128}}, base, 0},
        {"AES-256 with SHA2-256", aes256, 0, 0, 8, A{{1, 1}, {2, 3600}, {4, 1}, {5, 5}, {6, 256}},
         base, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already started an engine, so it is stopped first. Each case begins with a
        // fresh one, and the last is left for TearDown to stop.
        StopEngine();
        StartEngine();
        g_uiPfkeySpiSize = c.spi_size;
        Policy({c.xf});
        ASSERT_NE(Isakmp(c.nat, c.version), nullptr);
        exchange *ex = StartQuickMode();
        ASSERT_NE(ex, nullptr);
        ASSERT_EQ(g_sent.size(), 1u);
        const Bytes &dg = g_sent[0];
        // Byte 18 of the ISAKMP header is the exchange type; 32 is quick mode.
        EXPECT_EQ(dg[18], 32);
        auto pls = Walk(dg);
        ASSERT_FALSE(pls.empty());
        EXPECT_EQ(pls[0].first, ISAKMP_PAYLOAD_HASH);
        std::vector<uint8_t> types = Types(pls);
        std::vector<uint8_t> after(types.begin() + 1, types.end());
        EXPECT_EQ(after, c.payloads);
        // SA: DOI 1, situation 1, proposal with our SPI, one transform.
        const Bytes &sa_pl = pls[1].second;
        EXPECT_EQ(decode_32(sa_pl.data() + 4), 1u);
        EXPECT_EQ(decode_32(sa_pl.data() + 8), 1u);
        // The proposal starts 12 bytes into the SA payload: 4 of generic header, 4 of DOI and 4 of
        // situation. Its bytes 4 to 7 are number, protocol, SPI size and transform count, and the
        // SPI follows at 8.
        const uint8_t *prop = sa_pl.data() + 12;
        EXPECT_EQ(prop[4], 1) << "the data plane's proposal 0 goes out as number 1";
        EXPECT_EQ(prop[5], 3);  // ESP
        EXPECT_EQ(prop[6], c.spi_size);
        EXPECT_EQ(prop[7], 1);
        Bytes spi(prop + 8, prop + 8 + prop[6]);
        EXPECT_EQ(spi, OurSpi(ex));
        uint32_t v = decode_32(spi.data());
        // SPI values up to 255 are reserved, so a drawn one has to start at 256.
        EXPECT_GE(v, 256u);
        for (size_t i = 4; i < spi.size(); i++) {
            EXPECT_EQ(spi[i], 0) << "SPI padding";
        }
        size_t prop_len = static_cast<size_t>(prop[2] << 8 | prop[3]);
        EXPECT_EQ(prop_len, sa_pl.size() - 12) << "the proposal covers its transform";
        // The transform lies behind the 8 fixed proposal bytes and the SPI. With an 8-byte SPI
        // that is 16 bytes into the proposal, or 28 into the SA payload.
        Bytes xf(prop + 8 + prop[6], sa_pl.data() + sa_pl.size());
        EXPECT_EQ(xf[4], 1);   // transform number
        EXPECT_EQ(xf[5], 12);  // ESP_AES
        EXPECT_EQ(Attrs(xf), c.attrs);
        // IDs: our address, UDP, the L2TP port drawn by the acquire; the
        // server, UDP, 1701.
        size_t id_at = 2 + (c.payloads[2] == ISAKMP_PAYLOAD_KEY_EXCH ? 1 : 0);
        const Bytes &idci = pls[id_at + 1].second;
        const Bytes &idcr = pls[id_at + 2].second;
        // g_usLocalPort is held in network order, so its bytes are compared as they lie in memory;
        // only the range check below converts it.
        EXPECT_EQ(Bytes(idci.begin() + 4, idci.end()),
                  Cat({Bytes{1, 17},
                       Bytes{reinterpret_cast<const uint8_t *>(&g_usLocalPort),
                             reinterpret_cast<const uint8_t *>(&g_usLocalPort) + 2},
                       Bytes{198, 18, 0, 2}}));
        EXPECT_GE(ntohs(g_usLocalPort), 1024);
        // The port bytes 06 a5 are 1701.
        EXPECT_EQ(Bytes(idcr.begin() + 4, idcr.end()), (Bytes{1, 17, 0x06, 0xa5, 198, 18, 0, 1}));
        if (c.nat_oa_type != 0) {
            // NAT-OA payloads come last. RFC 3947 sends two and the last holds the server's
            // address; the drafts send one, holding ours. Both are 12 bytes: generic header, type
            // with reserved bytes, and an IPv4 address.
            const Bytes &oa = pls.back().second;
            EXPECT_EQ(oa.size(), 12u);
            EXPECT_EQ(Bytes(oa.begin() + 4, oa.end()), c.version == 3
                                                           ? (Bytes{1, 0, 0, 0, 198, 18, 0, 1})
                                                           : (Bytes{1, 0, 0, 0, 198, 18, 0, 2}));
        }
        if (c.payloads[2] == ISAKMP_PAYLOAD_KEY_EXCH) {
            // A group 2 public value is 1024 bits, so 128 bytes follow the 4-byte header.
            EXPECT_EQ(pls[3].second.size(), 4u + 128u);
        }
        // HASH(1) = prf(SKEYID_a, M-ID | everything after the HASH payload).
        Bytes rest(dg.begin() + 28 + 24, dg.end());
        // The message ID is bytes 20 to 23 of the header. The hashed rest starts at byte 52,
        // behind the 28-byte header and the 24-byte HASH payload.
        Bytes want = HmacSha1(kSkeyidA, Cat({Bytes(dg.begin() + 20, dg.begin() + 24), rest}));
        EXPECT_EQ(Bytes(pls[0].second.begin() + 4, pls[0].second.end()), want);
    }
}

// Both cases must end before a datagram leaves and still report the quick-mode error, so the
// caller learns of the failure without waiting for a timeout.
TEST_F(QuickMode, DifferingGroupsAndUnusablePoliciesFailTheFirstStep) {
    Xform g2;
    g2.flags = 0x4 | 0x40;
    Xform g5;
    // 0x800 selects group 5 where 0x40 selects group 2.
    g5.flags = 0x4 | 0x800;
    struct Case {
        const char *what;
        Bytes policy;
        const char *line;
    };
    Proposal two;
    // Quick mode carries a single KE payload, so transforms that ask for different groups cannot
    // be served by one offer.
    two.xforms = {g2, g5};
    const Case cases[] = {
        {"group 2 beside group 5", PolicyReply({two}),
         "differing group descriptions in a proposal"},
        {"no reply from the data plane", Bytes{}, "no IPSec policy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StopEngine();
        StartEngine();
        g_plane.policy = c.policy;
        ASSERT_NE(Isakmp(), nullptr);
        (void)StartQuickMode();
        EXPECT_TRUE(g_sent.empty());
        EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.line));
        ASSERT_FALSE(g_errors.empty());
        EXPECT_EQ(g_errors[0].first, IKE_ERR_QUICK_MODE);
    }
}

// flags is the value expected in both added SAs, and port the one expected in the two fill
// requests, in host order.
struct FlowCase {
    const char *what;
    uint32_t spi_size;
    uint32_t nat;
    uint64_t flags;
    uint16_t port;
};

TEST_F(QuickMode, ReplyAppliedKeysDerivedAndSasInstalledInOrder) {
    // The SPI size varies because KEYMAT covers the SPI at its full length: the padding of an
    // 8-byte SPI goes into the keys as well.
    const FlowCase cases[] = {
        {"SPI size 8, no NAT", 8, 0, 0x4, 500},
        {"SPI size 4 behind a NAT", 4, 1, 0x200, 4500},
    };
    for (const FlowCase &c : cases) {
        SCOPED_TRACE(c.what);
        StopEngine();
        StartEngine();
        g_uiPfkeySpiSize = c.spi_size;
        ASSERT_NE(Isakmp(c.nat, 3), nullptr);
        exchange *ex = StartQuickMode();
        ASSERT_NE(ex, nullptr);
        // Nonce, SPI and message ID are copied now, because the exchange they come from has ended
        // by the time the requests are checked.
        Bytes ni = Ni(ex);
        Bytes ours = OurSpi(ex);
        const uint8_t msgid[4] = {ex->message_id[0], ex->message_id[1], ex->message_id[2],
                                  ex->message_id[3]};
        Reply r;
        Answer(ex, r);
        // At this point HASH(3) is out but no SA is installed; the installing happens in the step
        // that runs after the send.
        ASSERT_EQ(g_pending.size(), 1u) << "HASH(3) sent";
        // HASH(3) = prf(SKEYID_a, 0 | M-ID | Ni_b | Nr_b), the only payload.
        auto pls = Walk(g_sent.back());
        ASSERT_EQ(pls.size(), 1u);
        EXPECT_EQ(Bytes(pls[0].second.begin() + 4, pls[0].second.end()),
                  HmacSha1(kSkeyidA, Cat({Bytes{0}, Bytes(msgid, msgid + 4), ni, r.nonce})));
        // Stands in for the transport's report that the datagram has left. It runs the rest of
        // quick mode, and ex must not be used afterwards.
        RunAfterSend(g_pending.front());
        // add out, add in, fill in, fill out; no group for one protocol.
        std::vector<uint8_t> order;
        for (const auto &q : g_plane.requests) {
            // The SPI draws and the crypto map query belong to building the offer, so they are
            // left out of the installation order.
            if (q.ucMsgType != IPSEC_PFKEY_RANDOM && q.ucMsgType != IPSEC_PFKEY_CRYPTOMAP) {
                order.push_back(q.ucMsgType);
            }
        }
        EXPECT_EQ(order, (std::vector<uint8_t>{1, 1, 4, 4}));
        auto adds = g_plane.Of(IPSEC_PFKEY_ADD);
        auto fills = g_plane.Of(IPSEC_PFKEY_FILL);
        ASSERT_EQ(adds.size(), 2u);
        ASSERT_EQ(fills.size(), 2u);
        Bytes peer = r.peer_spi;
        struct Dir {
            const IKE_PFKEY_MSG_S &add;
            Bytes spi;
            uint8_t dst_last;
        };
        // An SA is known by the SPI its receiver chose: outbound uses the peer's SPI and the
        // server's address ending in 1, inbound ours and the address ending in 2.
        const Dir dirs[] = {{adds[0], peer, 1}, {adds[1], ours, 2}};
        for (const Dir &d : dirs) {
            EXPECT_EQ(d.add.ucSaType, IPSEC_SATYPE_ESP);
            // The data plane's SPI field has 4 bytes, so just the first four are compared even
            // when the SPI was negotiated with 8.
            EXPECT_EQ(std::memcmp(&d.add.stSa.uiSpi, d.spi.data(), 4), 0);
            EXPECT_EQ(d.add.stSa.ucState, 1);
            EXPECT_EQ(d.add.stSa.ucEncrypt, 3);  // AES
            EXPECT_EQ(d.add.stSa.ucAuth, 4);     // HMAC-SHA1-96
            EXPECT_EQ(d.add.stSa.ucReplay, 16);
            EXPECT_EQ(d.add.stSa.ulFlags, c.flags);
            EXPECT_EQ(d.add.stHard.ulAddTime, 3600u);
            EXPECT_EQ(d.add.stSoft.ulAddTime, 3237u);
            EXPECT_EQ(d.add.stDst.uiAddr & 0xff000000u, static_cast<uint32_t>(d.dst_last) << 24);
            // KEYMAT over the SPI of the direction at its own size: the
            // cipher key first, the integrity key behind it.
            Bytes km = Keymat({}, 3, d.spi, ni, r.nonce, 36);
            EXPECT_EQ(d.add.stEncKey.usBits, 128);
            EXPECT_EQ(d.add.stEncKey.usExtType, 9);
            // The length counts 4-byte units over 8 bytes and the key: 24 / 4 = 6 here, and 28 / 4
            // = 7 for the integrity key.
            EXPECT_EQ(d.add.stEncKey.usLen, (8 + 16) / 4);
            EXPECT_EQ(Bytes(d.add.aucEncKey, d.add.aucEncKey + 16),
                      Bytes(km.begin(), km.begin() + 16));
            EXPECT_EQ(d.add.stAuthKey.usBits, 160);
            EXPECT_EQ(d.add.stAuthKey.usLen, (8 + 20) / 4);
            EXPECT_EQ(Bytes(d.add.aucAuthKey, d.add.aucAuthKey + 20),
                      Bytes(km.begin() + 16, km.begin() + 36));
        }
        EXPECT_EQ(fills[0].stSa.ulFlags, IPSEC_PFKEY_FLAG_INBOUND);
        EXPECT_EQ(std::memcmp(&fills[0].stSa.uiSpi, ours.data(), 4), 0);
        EXPECT_EQ(fills[1].stSa.ulFlags, 0u);
        EXPECT_EQ(std::memcmp(&fills[1].stSa.uiSpi, peer.data(), 4), 0);
        // The same port is expected in the first field inbound and in the second outbound, since
        // the directions swap source and destination.
        EXPECT_EQ(ntohs(fills[0].usPort1), c.port);
        EXPECT_EQ(ntohs(fills[1].usPort2), c.port);
        sa *s = sa_lookup_by_name(kPolicyName, 2);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(s->flags & SA_FLAG_READY, 0u);
        EXPECT_NE(s->flags & SA_FLAG_STAYALIVE, 0u);
        EXPECT_EQ(s->seconds, 3600u);
        EXPECT_TRUE(g_errors.empty());
        EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr) << "exchange finished";
        // The responder steps refuse to run.
        EXPECT_EQ(ike_quick_mode_responder.steps[0](nullptr), -1);
    }
}

// The local port of the first ID payload (IDci) of the last datagram sent,
// network order as on the wire.
uint16_t OfferedLocalPort() {
    for (const auto &pl : Walk(g_sent.back())) {
        if (pl.first == ISAKMP_PAYLOAD_ID && pl.second.size() >= 8) {
            // In an ID payload the port follows the 4-byte header, the ID type and the protocol,
            // so it sits at byte 6. The 0 returned when no ID is found cannot pass for a drawn
            // port, as those start at 1024.
            uint16_t port = 0;
            std::memcpy(&port, pl.second.data() + 6, 2);
            return port;
        }
    }
    return 0;
}

// The gateway deletes the connection's SA while the L2TP tunnel runs on the
// port of the first negotiation; the data plane's ACQUIRE that follows
// negotiates the replacement over that same port. A replacement that fails
// is reported at once, with the quick-mode code, although the connection
// counts as up.
TEST_F(QuickMode, AcquireAfterALostSaKeepsTheTunnelsPortAndReportsAFailure) {
    ASSERT_NE(Isakmp(), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    const uint16_t port = g_usLocalPort;
    ASSERT_GE(ntohs(port), 1024);
    EXPECT_EQ(OfferedLocalPort(), port);
    Answer(ex, Reply{});
    ASSERT_EQ(g_pending.size(), 1u);
    RunAfterSend(g_pending.front());
    ASSERT_NE(sa_lookup_by_name(kPolicyName, 2), nullptr) << log_.Dump();
    // Set by hand to put the engine in the state of an established connection. It is a global, so
    // it is put back to 0 further down.
    g_bConnStatus = 1;

    const IPSEC_PFKEY_NOTIFY_S acquire{IPSEC_PFKEY_ACQUIRE, 0, 0, 0, 0};
    // Rounds 0 and 1 replace the lost SA successfully; round 2 leaves its offer unanswered so that
    // the failure path can be checked after the loop.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // The gateway's DELETE took the SA out.
        (void)sa_delete(sa_lookup_by_name(kPolicyName, 2), 0);
        ASSERT_EQ(sa_lookup_by_name(kPolicyName, 2), nullptr);
        // Cleared so that the count of one below means this round's offer alone.
        g_sent.clear();
        ASSERT_EQ(pf_key_v2_notice_acquire(&acquire), 0);
        // The earlier pointer belongs to an exchange that has finished, so the new one is looked
        // up by name.
        ex = exchange_lookup_by_name(kPolicyName, 2);
        ASSERT_NE(ex, nullptr);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(OfferedLocalPort(), port) << "the replacement left the tunnel's port";
        EXPECT_EQ(ex->map->stLocal.usPort, port);
        EXPECT_EQ(g_usLocalPort, port);
        // The mark is set by the acquire and stays until the replacement is installed or its
        // failure has been reported; both ends are checked below.
        EXPECT_TRUE(exchange_lost_sa_pending());
        if (round == 2) {
            break;
        }
        // Replaced: nothing reported, the new SA stays alive, the next loss
        // is reported again.
        Answer(ex, Reply{});
        ASSERT_EQ(g_pending.size(), 1u);
        RunAfterSend(g_pending.front());
        sa *fresh = sa_lookup_by_name(kPolicyName, 2);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh->flags & SA_FLAG_STAYALIVE, 0u);
        EXPECT_FALSE(exchange_lost_sa_pending());
        EXPECT_TRUE(g_errors.empty());
    }
    // The gateway never answers the third: its end is the one report.
    clock_.Advance(60000);
    timer_handle_expirations();
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].first, IKE_ERR_QUICK_MODE);
    EXPECT_EQ(g_errors[0].second, "ike quick mode negotiate failed");
    EXPECT_FALSE(exchange_lost_sa_pending());
    g_bConnStatus = 0;

    // The next connection draws a port of its own; an ACQUIRE before any
    // start draws one too rather than offering port 0.
    ike_pfkey_destroy();
    EXPECT_EQ(g_usLocalPort, 0);
    ASSERT_EQ(pf_key_v2_notice_acquire(&acquire), 0);
    EXPECT_GE(ntohs(g_usLocalPort), 1024);
    EXPECT_EQ(OfferedLocalPort(), g_usLocalPort);
}

// The test plays the responder with a Diffie-Hellman half of its own and works out g^xy from its
// side, so matching keys show that both sides reached the same secret.
TEST_F(QuickMode, PerfectForwardSecrecyKeysCoverGxy) {
    Xform g2;
    g2.flags = 0x4 | 0x40;
    Policy({g2});
    ASSERT_NE(Isakmp(), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    auto pls = Walk(g_sent[0]);
    // With PFS the KE payload is fourth, behind HASH, SA and nonce. The 4-byte header is dropped
    // to get the bare public value.
    Bytes gxi(pls[3].second.begin() + 4, pls[3].second.end());
    ASSERT_EQ(gxi.size(), 128u);
    // The responder's own Diffie-Hellman half.
    group *resp = group_get(2);
    ASSERT_NE(resp, nullptr);
    Bytes gxr(128);
    Bytes gxy(128);
    // This creates the responder's private value along with the public one, so it must run before
    // the shared secret is computed on the same group object.
    ASSERT_EQ(dh_create_exchange(resp, gxr.data(), 128), 0);
    ASSERT_EQ(dh_create_shared(resp, gxy.data(), 128, gxi.data(), 128), 0);
    group_free(resp);
    Bytes ni = Ni(ex);
    Reply r;
    // A filled ke is what puts a KE payload into the built reply.
    r.ke = gxr;
    Answer(ex, r);
    ASSERT_EQ(g_pending.size(), 1u);
    RunAfterSend(g_pending.front());
    auto adds = g_plane.Of(IPSEC_PFKEY_ADD);
    ASSERT_EQ(adds.size(), 2u);
    // g^xy enters the hash ahead of the protocol number; everything else is as without PFS.
    Bytes km = Keymat(gxy, 3, r.peer_spi, ni, r.nonce, 36);
    EXPECT_EQ(Bytes(adds[0].aucEncKey, adds[0].aucEncKey + 16), Bytes(km.begin(), km.begin() + 16));
    EXPECT_EQ(Bytes(adds[0].aucAuthKey, adds[0].aucAuthKey + 20),
              Bytes(km.begin() + 16, km.begin() + 36));
    // Neither g^xy nor keying material reaches a log line.
    EXPECT_FALSE(log_.Has(DDM_MOD_IKE, 0, "g^xy"));
}

TEST_F(QuickMode, WeakPeerValueInstallsNothing) {
    Xform g2;
    g2.flags = 0x4 | 0x40;
    Policy({g2});
    ASSERT_NE(Isakmp(), nullptr);
    g_bConnStatus = 0;
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    Reply r;
    r.ke = Bytes(128, 0);
    // The value is big-endian, so a 1 in the last byte makes the number 1, and 1 raised to any
    // exponent is still 1.
    r.ke[127] = 1;  // g^xr = 1: a secret anyone knows
    Answer(ex, r);
    // The reply gets through the receive step and HASH(3) goes out. The refusal comes in the step
    // after the send, where the secret is computed, so the checks must follow RunAfterSend.
    ASSERT_EQ(g_pending.size(), 1u);
    RunAfterSend(g_pending.front());
    EXPECT_TRUE(g_plane.Of(IPSEC_PFKEY_ADD).empty());
    EXPECT_TRUE(g_plane.Of(IPSEC_PFKEY_FILL).empty());
    EXPECT_EQ(sa_lookup_by_name(kPolicyName, 2), nullptr);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].first, IKE_ERR_QUICK_MODE);
}

// Each row starts from a default Reply and spoils one thing, so the expected drop code and log
// line belong to that one fault.
TEST_F(QuickMode, RefusedRepliesApplyNothing) {
    Xform g2;
    g2.flags = 0x4 | 0x40;
    struct Case {
        const char *what;
        bool pfs;
        uint32_t spi_size;
        // The notify code recorded in g_drops: 11 is INVALID-SPI and 14 is NO-PROPOSAL-CHOSEN.
        // With 0, the step still returns -1 but g_drops must stay empty.
        int drop;          // 0: none
        const char *line;  // logged at level 3
        void (*make)(Reply &r, const exchange *ex);
    };
    const Case cases[] = {
        {"bad HASH(2)", false, 8, 0, "bad hash",
         [](Reply &r, const exchange *) { r.good_hash = false; }},
        {"two SA payloads", false, 8, ISAKMP_NOTIFY_PAYLOAD_MALFORMED, nullptr,
         [](Reply &r, const exchange *) { r.sa_payloads = 2; }},
        {"transform with another key length", false, 8, 14, "none offered",
         [](Reply &r, const exchange *ex) {
             // The offer ends with the key length attribute, so its last two bytes turn from 00 80
             // into 01 00.
             r.transform = OfferedTransform(ex);
             r.transform.back() = 0;  // key length 128 -> 256
             r.transform[r.transform.size() - 2] = 1;
         }},
        {"transform with another ID", false, 8, 14, "none offered",
         [](Reply &r, const exchange *ex) {
             r.transform = OfferedTransform(ex);
             r.transform[5] = 3;  // 3DES
         }},
        {"two transforms in the chosen proposal", false, 8, 14, "none offered",
         [](Reply &r, const exchange *) { r.transforms = 2; }},
        {"a proposal never offered", false, 8, 14, "not offered",
         [](Reply &r, const exchange *) { r.proposal_no = 7; }},
        {"SPI of 2 bytes", false, 8, 11, "SPI size 2",
         [](Reply &r, const exchange *) {
             r.peer_spi = {0xc1, 0xc2};
         }},
        {"SPI of 8 bytes while ours are 4", false, 4, 11, "SPI size 8",
         [](Reply &r, const exchange *) { r.peer_spi = Bytes(8, 0xc3); }},
        {"KE missing while we sent one", true, 8, 0, "disagreement on PFS",
         [](Reply &, const exchange *) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StopEngine();
        StartEngine();
        g_uiPfkeySpiSize = c.spi_size;
        Policy({c.pfs ? g2 : Xform{}});
        ASSERT_NE(Isakmp(), nullptr);
        exchange *ex = StartQuickMode();
        ASSERT_NE(ex, nullptr);
        Reply r;
        c.make(r, ex);
        Bytes dg = BuildReply(ex, r, kSkeyidA);
        message *m = ParseFor(dg, ex, isakmp_);
        ASSERT_NE(m, nullptr);
        // Called directly instead of through exchange_run, so that the return value can be checked
        // and the exchange is still there to inspect.
        EXPECT_EQ(initiator_recv_HASH_SA_NONCE(m), -1);
        if (c.drop != 0) {
            ASSERT_EQ(g_drops.size(), 1u);
            EXPECT_EQ(g_drops[0], c.drop);
        } else {
            EXPECT_TRUE(g_drops.empty());
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.line));
        }
        // Nothing of the reply was applied unless its hash held; with a bad
        // hash not even the SA's choice.
        IPSEC_EXCH_S *ie = Data(ex);
        proto *p = ex->sa_list.front()->proto_head;
        // The PFS case is left out of these checks; for it the return value, the empty drop list
        // and the log line are what is tested.
        if (std::string(c.what) != "KE missing while we sent one") {
            EXPECT_EQ(ex->nonce_r, nullptr);
            EXPECT_EQ(ie->id_ci, nullptr);
            EXPECT_EQ(ie->g_xr, nullptr);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->spi[0], nullptr);
            EXPECT_EQ(p->chosen, nullptr);
        }
        // The step does not dispose of the message, so the test detaches it from the exchange and
        // frees it. The exchange stays with the engine until it stops.
        m->exchange = nullptr;
        message_free(m);
    }
}

TEST_F(QuickMode, ARefusedReplyReportsTheFailedQuickModeOnce) {
    ASSERT_NE(Isakmp(), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    Reply r;
    // Neither 4 nor 8 bytes long, so the reply fails on the SPI although its hash is good.
    r.peer_spi = {0xc1, 0xc2};
    Answer(ex, r);
    ASSERT_EQ(g_drops.size(), 1u);
    EXPECT_EQ(g_drops[0], 11);  // INVALID_SPI
    EXPECT_TRUE(g_pending.empty()) << "no HASH(3)";
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].first, IKE_ERR_QUICK_MODE);
    EXPECT_EQ(g_errors[0].second, "ike quick mode negotiate failed");
    // The exchange dies later; the failure is not reported again.
    clock_.Advance(60000);
    timer_handle_expirations();
    EXPECT_EQ(exchange_lookup_by_name(kPolicyName, 2), nullptr);
    EXPECT_EQ(g_errors.size(), 1u);
    EXPECT_TRUE(g_plane.Of(IPSEC_PFKEY_ADD).empty());
}

TEST_F(QuickMode, ReorderedAnswerAttributesAreTheOfferedTransform) {
    ASSERT_NE(Isakmp(), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    // The peer answers the same attributes in its own order, the duration
    // as a 4-byte value after its life type.
    Bytes xf = {0,    0, 0, 0,   1, 12, 0, 0, 0x80, 4, 0,    1,     // encapsulation tunnel
                0x80, 6, 0, 128,                                    // key length
                0x80, 1, 0, 1,   0, 2,  0, 4, 0,    0, 0x0e, 0x10,  // seconds, 3600
                0x80, 5, 0, 2};                                     // HMAC-SHA1
    // The length is filled in once the bytes are laid out: 8 fixed bytes and 24 of attributes make
    // 32, which fits in the low byte.
    xf[3] = static_cast<uint8_t>(xf.size());
    Reply r;
    r.transform = xf;
    message *m = ParseFor(BuildReply(ex, r, kSkeyidA), ex, isakmp_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(initiator_recv_HASH_SA_NONCE(m), 0);
    EXPECT_TRUE(g_drops.empty());
    IPSEC_EXCH_S *ie = Data(ex);
    ASSERT_NE(ie->id_ci, nullptr);
    // The ID is kept without its generic header: type, protocol and port in 4 bytes, then the IPv4
    // address.
    EXPECT_EQ(ie->id_ci_sz, 8u);
    EXPECT_EQ(ie->id_ci[0], 1);
    EXPECT_EQ(ex->sa_list.front()->seconds, 3600u);
    m->exchange = nullptr;
    message_free(m);
}

TEST_F(QuickMode, NatOaPayloadsAreChecked) {
    struct Case {
        const char *what;
        Bytes body;  // after the generic header
        int rc;
        const char *line;
    };
    const Case cases[] = {
        {"IPv4", {1, 0, 0, 0, 198, 18, 0, 2}, 0, nullptr},
        {"reserved bytes set", {1, 0, 1, 0, 198, 18, 0, 2}, -1, "reserved field non-zero"},
        {"IPv6", Cat({Bytes{5, 0, 0, 0}, Bytes(16, 0x20)}), -1, "unsupport ipv6 type"},
        {"unknown type", {9, 0, 0, 0, 1, 2, 3, 4}, -1, "unknown address type (9)"},
        {"no address", {1, 0, 0, 0}, -1, "receive remote address len (0) error"},
        {"IPv4 of 3 bytes", {1, 0, 0, 0, 198, 18, 0}, -1, "receive remote address len (3) error"},
        {"address of 256 bytes", Cat({Bytes{1, 0, 0, 0}, Bytes(256, 1)}), -1,
         "receive remote address len (256) error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The length field includes the 4-byte header: the 256-byte address gives a body of 260
        // and a length of 264, written as 01 08.
        Bytes pl = Cat({Bytes{0, 0, static_cast<uint8_t>((c.body.size() + 4) >> 8),
                              static_cast<uint8_t>(c.body.size() + 4)},
                        c.body});
        EXPECT_EQ(quick_mode_check_nat_oa(pl.data(), pl.size()), c.rc);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, c.line));
        }
        // Cut anywhere: refused, never read past.
        for (size_t n = 0; n < 8 && n < pl.size(); n++) {
            EXPECT_EQ(quick_mode_check_nat_oa(pl.data(), n), -1);
        }
    }
    // Through the step: transport mode behind a NAT reads both NAT-OA.
    Xform transport;
    transport.flags = 0;
    Policy({transport});
    ASSERT_NE(Isakmp(1, 3), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    Reply r;
    // The first address is valid and the second has the IPv6 type, so a step that read just the
    // first would return 0.
    r.nat_oa = {Bytes{1, 0, 0, 0, 198, 18, 0, 2}, Bytes{5, 0, 0, 0, 1, 2, 3, 4}};
    message *m = ParseFor(BuildReply(ex, r, kSkeyidA), ex, isakmp_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(initiator_recv_HASH_SA_NONCE(m), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "unsupport ipv6 type"));
    m->exchange = nullptr;
    message_free(m);
}

TEST_F(QuickMode, SingleIdRefused) {
    ASSERT_NE(Isakmp(), nullptr);
    exchange *ex = StartQuickMode();
    ASSERT_NE(ex, nullptr);
    // One ID payload: the reply with IDs, its second ID cut off and the
    // chain and HASH(2) made good again.
    Reply r;
    Bytes dg = BuildReply(ex, r, kSkeyidA);
    auto pls = Walk(dg);
    // Holds because this negotiation runs without NAT, so no NAT-OA follows the IDs.
    ASSERT_EQ(pls.back().first, ISAKMP_PAYLOAD_ID);
    size_t cut = pls.back().second.size();
    dg.resize(dg.size() - cut);
    // After the cut the remaining ID is the last payload, and its size gives its start. Its first
    // byte becomes 0 to end the chain there.
    size_t last_id = dg.size() - pls[pls.size() - 2].second.size();
    dg[last_id] = 0;
    uint32_t total = static_cast<uint32_t>(dg.size());
    // The total length is at byte 24 of the header and has to match the shortened datagram.
    encode_32(dg.data() + 24, total);
    // HASH(2) covers the message ID, our nonce and everything behind the HASH payload from byte
    // 52. The chain byte changed above lies in that range, so hashing must come after it.
    Bytes signed_part =
        Cat({Bytes(ex->message_id, ex->message_id + 4), Ni(ex), Bytes(dg.begin() + 52, dg.end())});
    Bytes h = HmacSha1(kSkeyidA, signed_part);
    // The digest starts at byte 32, behind the 28-byte header and the payload's own 4 bytes.
    // Without a fresh digest the reply would fail on its hash and the ID check would not be
    // reached.
    std::copy(h.begin(), h.end(), dg.begin() + 32);
    message *m = ParseFor(dg, ex, isakmp_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(initiator_recv_HASH_SA_NONCE(m), -1);
    EXPECT_TRUE(log_.Has(DDM_MOD_IKE, 3, "length error"));
    EXPECT_EQ(Data(ex)->id_ci, nullptr);
    m->exchange = nullptr;
    message_free(m);
}

// Runs without the fixture, so memory, clock and groups are set up and released here.
TEST(QuickModeFuzzEntry, SeedsAreTakenAndEveryMutationIsHandled) {
    pelk::ipsc::StartMemoryForTest();
    pelk::ipsc::ManualClock clock;
    pelk::ipsc::ScopedClock use(&clock);
    const auto seeds = ike_quick_seed_messages();
    ASSERT_EQ(seeds.size(), 3u);
    uint64_t before = pelk::ipsc::EngineMemoryFree();
    for (const auto &s : seeds) {
        SCOPED_TRACE(s.name);
        // An unchanged seed has to be accepted; otherwise the mutations below would start from a
        // message that is refused early.
        EXPECT_EQ(ike_quick_reply_entry(s.bytes.data(), s.bytes.size()), 0);
        // Covers lengths from 0 to one short of the full seed. The results are ignored: what
        // counts is that the calls return and memory balances at the end.
        for (size_t n = 0; n < s.bytes.size(); n++) {
            (void)ike_quick_reply_entry(s.bytes.data(), n);
        }
        for (size_t bit = 0; bit < s.bytes.size() * 8; bit++) {
            Bytes flipped = s.bytes;
            // Bit 13, for example, is byte 1 with mask 0x20. The flip is made on a fresh copy, so
            // one bit at a time differs from the seed.
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            (void)ike_quick_reply_entry(flipped.data(), flipped.size());
        }
    }
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), before) << "memory leaked";
    modp_groups_free();
}

}  // namespace
