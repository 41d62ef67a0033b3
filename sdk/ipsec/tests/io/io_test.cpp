// The data plane end to end: PF_KEY requests install a pair, inner packets
// leave as ESP in UDP and come back, the state gate, framing, refusals, the
// hostile-input entry over mutated packets, and SA deletion while packets
// flow on other threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"

namespace {

using namespace pelk::ipsec::testing;

constexpr uint32_t kOutSpi = 0xC0DE0001;
constexpr uint32_t kInSpi = 0xC0DE0002;

std::vector<uint8_t> Key(size_t n, uint8_t seed) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<uint8_t>(seed + 3 * i);
    }
    return k;
}

class DataPlane : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        InstallRecorders();
        SetSendResult(0);
    }
    void TearDown() override {
        EXPECT_EQ(IPSEC_Release(), 0u);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
        (void)TakeRecords();
    }

    // Adds the outbound SA (to the peer) and the inbound SA (to us) and
    // fills both halves.
    void InstallPair(const SaSpec &out, const SaSpec &in, uint16_t port = 4500) {
        const uint32_t local = Addr(kLocal);
        const uint32_t peer = Addr(kPeer);
        IKE_PFKEY_MSG_S add_out = MakeAdd(out, local, peer);
        IKE_PFKEY_MSG_S add_in = MakeAdd(in, peer, local);
        IKE_PFKEY_MSG_S fill_in = MakeFill(in.spi, local, true, port);
        IKE_PFKEY_MSG_S fill_out = MakeFill(out.spi, peer, false, port);
        ASSERT_EQ(IPSEC_ProcessPFK(&add_out), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&add_in), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill_in), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill_out), 0u);
    }

    static SaSpec PairRow(uint32_t spi, uint8_t enc, size_t enc_len, uint8_t auth,
                          size_t auth_len) {
        return {spi, enc, Key(enc_len, static_cast<uint8_t>(spi)), auth,
                Key(auth_len, static_cast<uint8_t>(spi >> 3))};
    }

    static std::vector<uint8_t> Inner(size_t payload, uint8_t flags_hi = 0) {
        return UdpPacket(Addr("198.18.1.1"), Addr("198.18.1.2"), 1701, 1701,
                         std::vector<uint8_t>(payload, 0x5A), flags_hi);
    }

    static uint32_t Down(const std::vector<uint8_t> &inner) {
        return IPSEC_ProcessDataDown(ToMbuf(inner), 0);
    }
    static uint32_t Up(const std::vector<uint8_t> &outer) {
        return IPSEC_ProcessDataUp(ToMbuf(outer), 20);
    }

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
};

struct Suite {
    const char *name;
    uint8_t enc;
    size_t enc_len;
    uint8_t auth;
    size_t auth_len;
};

TEST_F(DataPlane, EveryCipherAndIntegrityRoundTripsThroughBothPaths) {
    std::vector<Suite> suites;
    const std::vector<std::pair<uint8_t, size_t>> ciphers = {{ESP_ENC_NULL, 0},  {ESP_ENC_DES, 8},
                                                             {ESP_ENC_3DES, 24}, {ESP_ENC_AES, 16},
                                                             {ESP_ENC_AES, 24},  {ESP_ENC_AES, 32}};
    const std::vector<std::pair<uint8_t, size_t>> hashes = {{0, 0},
                                                            {ESP_AUTH_HMAC_MD5, 16},
                                                            {ESP_AUTH_HMAC_SHA1, 20},
                                                            {ESP_AUTH_HMAC_SHA256, 32},
                                                            {ESP_AUTH_HMAC_SHA512, 64}};
    for (const auto &[enc, enc_len] : ciphers) {
        if (!ESP_CipherAvailable(enc)) {
            continue;  // single DES needs the crypto library's legacy provider
        }
        for (const auto &[auth, auth_len] : hashes) {
            suites.push_back({"", enc, enc_len, auth, auth_len});
        }
    }
    uint32_t n = 0;
    for (const Suite &s : suites) {
        SCOPED_TRACE(testing::Message() << "cipher " << int(s.enc) << "/" << s.enc_len
                                        << " integrity " << int(s.auth));
        const SaSpec out = PairRow(kOutSpi + 16 * n, s.enc, s.enc_len, s.auth, s.auth_len);
        const SaSpec in = PairRow(kInSpi + 16 * n, s.enc, s.enc_len, s.auth, s.auth_len);
        ++n;
        InstallPair(out, in);
        const std::vector<uint8_t> inner = Inner(100 + n);
        ASSERT_EQ(Down(inner), 0u);
        Recorders rec = TakeRecords();
        ASSERT_EQ(rec.sent.size(), 1u);
        EXPECT_EQ(rec.sent[0].flag, IPSEC_SOCK_FLAG_NATT);
        // ESP directly behind UDP: the datagram starts with the SPI.
        ASSERT_GE(rec.sent[0].bytes.size(), 8u);
        EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(rec.sent[0].bytes.data())), out.spi);
        EXPECT_EQ(rec.sent[0].bytes[7], 1u);  // first sequence number
        std::vector<uint8_t> outer = UdpPacket(Addr(kLocal), Addr(kPeer), 0, 0, {});
        outer.resize(20);
        outer.insert(outer.end(), rec.sent[0].bytes.begin(), rec.sent[0].bytes.end());
        outer[2] = static_cast<uint8_t>(outer.size() >> 8);
        outer[3] = static_cast<uint8_t>(outer.size());
        outer[9] = 50;
        Peer opener(out, Addr(kLocal), Addr(kPeer));
        ASSERT_TRUE(opener.ok());
        EXPECT_EQ(opener.Open(outer), inner);

        Peer sealer(in, Addr(kPeer), Addr(kLocal));
        const std::vector<uint8_t> reply = Inner(7 * n);
        ASSERT_EQ(Up(sealer.Seal(reply)), 0u);
        rec = TakeRecords();
        ASSERT_EQ(rec.received.size(), 1u);
        EXPECT_EQ(rec.received[0], reply);
        IKE_PFKEY_MSG_S del_out = MakeDelete(out.spi, Addr(kLocal), Addr(kPeer));
        IKE_PFKEY_MSG_S del_in = MakeDelete(in.spi, Addr(kPeer), Addr(kLocal));
        ASSERT_EQ(IPSEC_ProcessPFK(&del_out), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&del_in), 0u);
    }
    EXPECT_GE(suites.size(), 20u);
}

TEST_F(DataPlane, FillCompletingThePairCallsTheCompletionSlotOnce) {
    const SaSpec out = PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20);
    const SaSpec in = PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20);
    IKE_PFKEY_MSG_S add_out = MakeAdd(out, Addr(kLocal), Addr(kPeer));
    IKE_PFKEY_MSG_S add_in = MakeAdd(in, Addr(kPeer), Addr(kLocal));
    ASSERT_EQ(IPSEC_ProcessPFK(&add_out), 0u);
    ASSERT_EQ(IPSEC_ProcessPFK(&add_in), 0u);
    IKE_PFKEY_MSG_S fill_in = MakeFill(in.spi, Addr(kLocal), true);
    ASSERT_EQ(IPSEC_ProcessPFK(&fill_in), 0u);
    EXPECT_TRUE(TakeRecords().completes.empty());
    IKE_PFKEY_MSG_S fill_out = MakeFill(out.spi, Addr(kPeer), false);
    ASSERT_EQ(IPSEC_ProcessPFK(&fill_out), 0u);
    EXPECT_EQ(TakeRecords().completes, std::vector<uint32_t>{IPSEC_COMPLETE_CODE});
    // A renewed inbound half completes the pair again.
    ASSERT_EQ(IPSEC_ProcessPFK(&fill_in), 0u);
    EXPECT_EQ(TakeRecords().completes, std::vector<uint32_t>{IPSEC_COMPLETE_CODE});
}

TEST_F(DataPlane, Port500FramingPutsTheNonIkeMarkerFirst) {
    const SaSpec out = PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20);
    InstallPair(out, PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20), 500);
    ASSERT_EQ(Down(Inner(60)), 0u);
    const Recorders rec = TakeRecords();
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].flag, IPSEC_SOCK_FLAG_IKE);
    const std::vector<uint8_t> head(rec.sent[0].bytes.begin(), rec.sent[0].bytes.begin() + 12);
    EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xDE, 0x00, 0x01}));
}

TEST_F(DataPlane, OuterHeaderClearsDfAndCountsIdentifications) {
    const SaSpec out = PairRow(kOutSpi, ESP_ENC_NULL, 0, ESP_AUTH_HMAC_SHA1, 20);
    InstallPair(out, PairRow(kInSpi, ESP_ENC_NULL, 0, ESP_AUTH_HMAC_SHA1, 20));
    // The outer header does not travel (the socket builds its own), so it is
    // checked where ESP is applied: through a peer SA on the same path.
    Peer sealer(out, Addr(kLocal), Addr(kPeer));
    usIpId = 0xFFFF;
    const std::vector<uint8_t> a = sealer.Seal(Inner(40, 0x40 /* DF */));
    const std::vector<uint8_t> b = sealer.Seal(Inner(40, 0xC0 /* reserved + DF */));
    ASSERT_GE(a.size(), 20u);
    ASSERT_GE(b.size(), 20u);
    EXPECT_EQ(a[6], 0u);     // DF cleared, offset 0
    EXPECT_EQ(b[6], 0x80u);  // only the reserved bit is carried
    EXPECT_EQ((a[4] << 8) | a[5], 0xFFFF);
    EXPECT_EQ((b[4] << 8) | b[5], 0);  // wraps at 65536
    EXPECT_EQ(a[8], 255u);
    EXPECT_EQ(a[9], 50u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(&a[12]), Addr(kLocal));
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(&a[16]), Addr(kPeer));
}

TEST_F(DataPlane, IdleOutboundHalfAsksForAnSaOnceUntilTheTimeOut) {
    pelk::ipsc::LogRecorder log;
    ASSERT_EQ(Down(Inner(10)), 1u);
    Recorders rec = TakeRecords();
    EXPECT_TRUE(rec.sent.empty());
    ASSERT_EQ(rec.notices.size(), 1u);
    EXPECT_EQ(rec.notices[0].ulMsgType, IPSEC_PFKEY_ACQUIRE);
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_ACQUIRING);
    // While acquiring: dropped, no second notice.
    ASSERT_EQ(Down(Inner(10)), 1u);
    EXPECT_TRUE(TakeRecords().notices.empty());
    EXPECT_TRUE(log.Has(9, 3, "outbound flag is initialed"));
    clock_.Advance(10000);
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_IDLE);
    ASSERT_EQ(Down(Inner(10)), 1u);
    EXPECT_EQ(TakeRecords().notices.size(), 1u);
}

TEST_F(DataPlane, DeletedOutboundSaDropsTheNextPacket) {
    const SaSpec out = PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20);
    InstallPair(out, PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20));
    IKE_PFKEY_MSG_S del = MakeDelete(out.spi, Addr(kLocal), Addr(kPeer));
    ASSERT_EQ(IPSEC_ProcessPFK(&del), 0u);
    EXPECT_EQ(g_stTdbEntry.ucOutState, TDB_ENTRY_IDLE);
    EXPECT_EQ(g_stTdbEntry.ucInState, TDB_ENTRY_VALID);
    ASSERT_EQ(Down(Inner(10)), 1u);
    EXPECT_TRUE(TakeRecords().sent.empty());
}

TEST_F(DataPlane, FailedSendIsReportedAsADrop) {
    InstallPair(PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20),
                PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20));
    SetSendResult(1);
    EXPECT_EQ(Down(Inner(10)), 1u);
    EXPECT_EQ(TakeRecords().sent.size(), 1u);
}

TEST_F(DataPlane, InboundRefusalsFreeThePacketAndLogAtTheirLevel) {
    const SaSpec in = PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20);
    InstallPair(PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA1, 20), in);
    const uint64_t before = pelk::ipsc::EngineMemoryFree();
    pelk::ipsc::LogRecorder log;

    // Unknown SPI: a notice-level line only.
    SaSpec stranger = in;
    stranger.spi = 0xDEAD;
    Peer unknown(stranger, Addr(kPeer), Addr(kLocal));
    EXPECT_EQ(Up(unknown.Seal(Inner(10))), 0u);
    EXPECT_TRUE(log.Has(9, 2, "[SA 0000dead not found]"));
    EXPECT_EQ(log.Count(9, 3, ""), 0u) << log.Dump();

    // A source other than the SA's.
    Peer spoof(in, Addr("198.18.0.9"), Addr(kLocal));
    EXPECT_EQ(Up(spoof.Seal(Inner(10))), 0u);
    EXPECT_TRUE(log.Has(9, 3, "source IP not correspond expected")) << log.Dump();

    // Not ESP or AH; a header length that disagrees with the packet.
    EXPECT_EQ(Up(Inner(10)), 1u);
    EXPECT_TRUE(log.Has(9, 3, "invalid input packet proto"));
    EXPECT_EQ(IPSEC_ProcessDataUp(ToMbuf(Inner(10)), 24), 1u);
    EXPECT_EQ(IPSEC_ProcessDataUp(nullptr, 20), 1u);
    EXPECT_TRUE(TakeRecords().received.empty());
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), before);
}

TEST_F(DataPlane, OuterOptionsAreCutBeforeTheOuterHeaderGoes) {
    const SaSpec in = PairRow(kInSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA256, 32);
    InstallPair(PairRow(kOutSpi, ESP_ENC_AES, 16, ESP_AUTH_HMAC_SHA256, 32), in);
    Peer sealer(in, Addr(kPeer), Addr(kLocal));
    const std::vector<uint8_t> inner = Inner(33);
    std::vector<uint8_t> packet = sealer.Seal(inner);
    ASSERT_FALSE(packet.empty());
    // Eight option bytes (NOP, NOP, Router Alert, NOP, End of Option List)
    // in the outer header: ESP's ICV does not cover it.
    const uint8_t options[8] = {1, 1, 0x94, 4, 0, 0, 1, 0};
    packet.insert(packet.begin() + 20, options, options + 8);
    packet[0] = 0x47;
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    ASSERT_EQ(IPSEC_ProcessDataUp(ToMbuf(packet), 28), 0u);
    const Recorders rec = TakeRecords();
    ASSERT_EQ(rec.received.size(), 1u);
    EXPECT_EQ(rec.received[0], inner);
}

TEST_F(DataPlane, AhSaProtectsOutboundPackets) {
    const SaSpec out{kOutSpi, 0, {}, ESP_AUTH_HMAC_MD5, Key(16, 1), IPSEC_SATYPE_AH};
    IKE_PFKEY_MSG_S add =
        MakeAdd(out, Addr(kLocal), Addr(kPeer), IPSEC_PFKEY_FLAG_UDP_TUNNEL, IPSEC_SATYPE_AH);
    IKE_PFKEY_MSG_S fill = MakeFill(out.spi, Addr(kPeer), false, 4500, IPSEC_SATYPE_AH);
    ASSERT_EQ(IPSEC_ProcessPFK(&add), 0u);
    ASSERT_EQ(IPSEC_ProcessPFK(&fill), 0u);
    const std::vector<uint8_t> inner = Inner(20);
    ASSERT_EQ(Down(inner), 0u);
    const Recorders rec = TakeRecords();
    ASSERT_EQ(rec.sent.size(), 1u);
    const std::vector<uint8_t> &ah = rec.sent[0].bytes;
    ASSERT_EQ(ah.size(), 24 + inner.size());
    EXPECT_EQ(ah[0], 4u);  // next header: the inner IPv4 packet
    EXPECT_EQ(ah[1], 4u);  // payload length of a 12-byte ICV
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&ah[4])), out.spi);
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t *>(&ah[8])), 1u);
    EXPECT_EQ(std::vector<uint8_t>(ah.begin() + 24, ah.end()), inner);
}

TEST_F(DataPlane, ModuleEntriesRefuseBadRegistrationsAndReopenCleanly) {
    pelk::ipsc::LogRecorder log;
    IPSEC_MSG_REG_S reg{3, reinterpret_cast<void *>(&IPSEC_Release)};
    const IPSEC_INTERFACE_S before = g_Interface;
    EXPECT_EQ(IPSEC_ProcessMsg(&reg), 1u);
    EXPECT_TRUE(log.Has(9, 3, "[Process message failed][reason:invalid event]"));
    reg = {IPSEC_REG_RECV_DATA, nullptr};
    EXPECT_EQ(IPSEC_ProcessMsg(&reg), 1u);
    EXPECT_TRUE(log.Has(9, 3, "get receive data interface error"));
    EXPECT_EQ(g_Interface.pfRecvData, before.pfRecvData);
    EXPECT_EQ(IPSEC_Init(nullptr), 1u);

    // Release, release again, init again: one refresh timer, a fresh map.
    EXPECT_EQ(IPSEC_Release(), 0u);
    EXPECT_EQ(IPSEC_Release(), 0u);
    EXPECT_EQ(clock_.LiveTimers(), 0u);
    const IPSEC_CFG_S cfg = DefaultConfig();
    ASSERT_EQ(IPSEC_Init(&cfg), 0u);
    ASSERT_EQ(IPSEC_Init(&cfg), 0u);
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    ASSERT_NE(g_stCryptoMap.pstProposal, nullptr);
    EXPECT_EQ(g_stCryptoMap.pstProposal->usKind, 4u);
}

TEST(DataPlaneEntry, GoodPacketsAreDeliveredOnceAndMutationsNeverBreakThePath) {
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    const auto seeds = good_inputs();
    ASSERT_EQ(seeds.size(), 32u);
    for (const Seed &seed : seeds) {
        SCOPED_TRACE(seed.name);
        ASSERT_EQ(packet_input(seed.bytes), 1u);
        for (size_t len = 0; len < seed.bytes.size(); len += 1 + len / 8) {
            EXPECT_EQ(packet_input({seed.bytes.data(), len}), 0u) << "truncated to " << len;
        }
        // Every bit of an integrity-protected ESP packet counts.
        const bool protected_esp =
            seed.name.rfind("wrapped-0-", 0) == 0 || seed.name.rfind("wrapped-3-", 0) == 0;
        for (size_t bit = 8; bit < seed.bytes.size() * 8; bit += 1 + bit / 64) {
            std::vector<uint8_t> flipped = seed.bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
            const size_t delivered = packet_input(flipped);
            EXPECT_LE(delivered, 1u);
            if (protected_esp) {
                EXPECT_EQ(delivered, 0u) << "bit " << bit;
            }
        }
    }
}

// SAs come and go on one thread while two others push packets both ways;
// every packet is either handled or dropped, never run through a freed SA.
TEST(DataPlaneThreads, SaDeletionWhilePacketsFlow) {
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    InstallRecorders();
    const SaSpec out{kOutSpi, ESP_ENC_AES, std::vector<uint8_t>(16, 1), ESP_AUTH_HMAC_SHA1,
                     std::vector<uint8_t>(20, 2)};
    const SaSpec in{kInSpi, ESP_ENC_AES, std::vector<uint8_t>(16, 3), ESP_AUTH_HMAC_SHA1,
                    std::vector<uint8_t>(20, 4)};
    const uint32_t local = Addr(kLocal);
    const uint32_t peer = Addr(kPeer);
    std::vector<std::vector<uint8_t>> inbound;
    {
        Peer sealer(in, peer, local);
        for (int i = 0; i < 64; ++i) {
            inbound.push_back(
                sealer.Seal(UdpPacket(peer, local, 1701, 1701, std::vector<uint8_t>(50 + i, 7))));
        }
    }
    std::atomic<bool> stop{false};
    std::thread down([&] {
        while (!stop.load()) {
            (void)IPSEC_ProcessDataDown(
                ToMbuf(UdpPacket(local, peer, 1701, 1701, std::vector<uint8_t>(80, 9))), 0);
        }
    });
    std::thread up([&] {
        size_t i = 0;
        while (!stop.load()) {
            (void)IPSEC_ProcessDataUp(ToMbuf(inbound[i++ % inbound.size()]), 20);
        }
    });
    for (int round = 0; round < 200; ++round) {
        IKE_PFKEY_MSG_S add_out = MakeAdd(out, local, peer);
        IKE_PFKEY_MSG_S add_in = MakeAdd(in, peer, local);
        IKE_PFKEY_MSG_S fill_in = MakeFill(in.spi, local, true);
        IKE_PFKEY_MSG_S fill_out = MakeFill(out.spi, peer, false);
        EXPECT_EQ(IPSEC_ProcessPFK(&add_out), 0u);
        EXPECT_EQ(IPSEC_ProcessPFK(&add_in), 0u);
        EXPECT_EQ(IPSEC_ProcessPFK(&fill_in), 0u);
        EXPECT_EQ(IPSEC_ProcessPFK(&fill_out), 0u);
        std::this_thread::yield();
        IKE_PFKEY_MSG_S del_out = MakeDelete(out.spi, local, peer);
        IKE_PFKEY_MSG_S del_in = MakeDelete(in.spi, peer, local);
        EXPECT_EQ(IPSEC_ProcessPFK(&del_out), 0u);
        EXPECT_EQ(IPSEC_ProcessPFK(&del_in), 0u);
        (void)TakeRecords();
    }
    stop.store(true);
    down.join();
    up.join();
    EXPECT_EQ(IPSEC_Release(), 0u);
    EXPECT_EQ(g_ulIpsecSaCout, 0u);
}

}  // namespace
