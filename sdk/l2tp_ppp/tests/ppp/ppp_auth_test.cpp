// PAP and CHAP clients, and the credentials' limits and wiping.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "sdk/l2tp_ppp/ppp/ppp_auth.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppAuthTest : public PppTest {};

const std::pair<uint64_t, std::string> kPapFailed{0x80024, "PPP PAP Failed."};
const std::pair<uint64_t, std::string> kChapFailed{0x80024, "PPP CHAP Failed."};

Bytes OpenSslMd5(const Bytes &data) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

TEST_F(PppAuthTest, PapRequestCarriesNameAndPasswordWithTheirLengths) {
    Open(0, "ab", "cd");
    OpenLcpWithAuth(FromHex("03 04 C0 23"));
    const auto pap = TakeOf(0xC023);
    ASSERT_EQ(pap.size(), 1u);
    EXPECT_EQ(ToHex(pap[0].raw), ToHex(FromHex("FF 03 C0 23 01 01 00 0A 02 61 62 02 63 64")));
}

TEST_F(PppAuthTest, PapSilentPeerGetsTenRequestsThenTheClientFails) {
    Open(0);
    OpenLcpWithAuth(FromHex("03 04 C0 23"));
    std::vector<Sent> requests = TakeOf(0xC023);
    for (int i = 0; i < 9; ++i) {
        clock_.Advance(3000);
        for (const Sent &s : TakeOf(0xC023)) {
            requests.push_back(s);
        }
    }
    ASSERT_EQ(requests.size(), 10u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].id, i + 1);
    }
    EXPECT_TRUE(Notices().empty());
    clock_.Advance(3000);
    EXPECT_TRUE(TakeOf(0xC023).empty());
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0], kPapFailed);
    EXPECT_EQ(g_stPppInfo.pstPapInfo, nullptr);
    EXPECT_EQ(LcpState(), PPP_STATE_CLOSING);
    EXPECT_TRUE(log_.Has(24, 3, "[reason:user name or password error]"));
}

TEST_F(PppAuthTest, PapFirstNakRetriesSecondFails) {
    Open(0);
    OpenLcpWithAuth(FromHex("03 04 C0 23"));
    const Sent first = TakeOf(0xC023).at(0);
    Inject(Frame(0xC023, 3, first.id, FromHex("00")));
    const auto second = TakeOf(0xC023);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, first.id + 1);
    EXPECT_TRUE(Notices().empty());
    Inject(Frame(0xC023, 3, second[0].id, FromHex("00")));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0], kPapFailed);
}

TEST_F(PppAuthTest, PapAcksAreCheckedForTheirMessage) {
    Open(0);
    OpenLcpWithAuth(FromHex("03 04 C0 23"));
    (void)Take();
    Inject(Frame(0xC023, 2, 99, {}));
    EXPECT_TRUE(log_.Has(24, 3, "[PAP Receive auth ACK failed][reason:too short packet]"));
    Inject(Frame(0xC023, 2, 99, FromHex("05 41")));
    EXPECT_TRUE(log_.Has(24, 3, "[PAP Receive auth ACK failed][reason:too short packet length]"));
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_AUTHENTICATE);
    // Any Identifier, an empty message: success, IPCP starts.
    Inject(Frame(0xC023, 2, 99, FromHex("00")));
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_NETWORK);
    EXPECT_EQ(TakeOf(0x8021).size(), 1u);
    // Once done, a late Ack is the wrong event.
    Inject(Frame(0xC023, 2, 1, FromHex("00")));
    EXPECT_TRUE(log_.Has(24, 3, "[PAP Receive auth ACK failed][reason:wrong event]"));
}

TEST_F(PppAuthTest, ChapResponseIsMd5OfIdentifierSecretAndChallenge) {
    const std::string secret(128, 's');
    Bytes challenge(255);
    for (size_t i = 0; i < challenge.size(); ++i) {
        challenge[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Open(1, "host", secret);
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    EXPECT_TRUE(TakeOf(0xC223).empty()) << "the client waits for the Challenge";
    Bytes data = {static_cast<uint8_t>(challenge.size())};
    data.insert(data.end(), challenge.begin(), challenge.end());
    // 255-byte challenges do not fit a 200-byte frame; use the largest that does.
    data.resize(1 + 180);
    data[0] = 180;
    challenge.resize(180);
    data.insert(data.end(), {'l', 'n', 's'});
    Inject(Frame(0xC223, 1, 0x5A, data));
    const auto sent = TakeOf(0xC223);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 2);
    EXPECT_EQ(sent[0].id, 0x5A);
    Bytes input = {0x5A};
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    Bytes expected = {16};
    const Bytes digest = OpenSslMd5(input);
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.insert(expected.end(), {'h', 'o', 's', 't'});
    EXPECT_EQ(ToHex(sent[0].data), ToHex(expected));
}

TEST_F(PppAuthTest, ChapDigestTakesAWhole255ByteChallenge) {
    const std::string secret(128, 'k');
    Bytes challenge(255, 0x3C);
    uint8_t digest[16] = {};
    ASSERT_EQ(PPP_CHAP_Digest(9, reinterpret_cast<const uint8_t *>(secret.data()), 128,
                              challenge.data(), 255, digest),
              0u);
    Bytes input = {9};
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(Bytes(digest, digest + 16), OpenSslMd5(input));
}

TEST_F(PppAuthTest, ChapValueSizePastTheDataIsDropped) {
    Open(1);
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    Inject(Frame(0xC223, 1, 1, FromHex("10 01 02 03")));
    EXPECT_TRUE(TakeOf(0xC223).empty());
    EXPECT_TRUE(log_.Has(24, 3, "[CHAP Receive challenge failed][reason:too short packet]"));
}

TEST_F(PppAuthTest, ChapTwoFailuresFailTheClient) {
    Open(1);
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    Inject(Frame(0xC223, 1, 1, FromHex("04 01 02 03 04")));
    ASSERT_EQ(TakeOf(0xC223).size(), 1u);
    Inject(Frame(0xC223, 4, 1, {}));
    EXPECT_TRUE(Notices().empty());
    EXPECT_TRUE(log_.Has(24, 3, "client auth failed No.  1"));
    clock_.Advance(30000);
    EXPECT_TRUE(TakeOf(0xC223).empty()) << "no timer after the first Failure";
    Inject(Frame(0xC223, 1, 2, FromHex("04 05 06 07 08")));
    const auto again = TakeOf(0xC223);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, 2);
    Inject(Frame(0xC223, 4, 2, {}));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0], kChapFailed);
    EXPECT_EQ(g_stPppInfo.pstChapInfo, nullptr);
}

TEST_F(PppAuthTest, ChapSilentPeerGetsTheSameResponseTenTimes) {
    Open(1);
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    Inject(Frame(0xC223, 1, 7, FromHex("04 01 02 03 04")));
    std::vector<Sent> responses = TakeOf(0xC223);
    for (int i = 0; i < 9; ++i) {
        clock_.Advance(3000);
        for (const Sent &s : TakeOf(0xC223)) {
            responses.push_back(s);
        }
    }
    ASSERT_EQ(responses.size(), 10u);
    for (const Sent &s : responses) {
        EXPECT_EQ(s.raw, responses[0].raw);
    }
    clock_.Advance(3000);
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices()[0], kChapFailed);
}

TEST_F(PppAuthTest, ChapSuccessEntersTheNetworkPhaseAndALaterChallengeIsAnswered) {
    Open(1);
    OpenLcpWithAuth(FromHex("03 05 C2 23 05"));
    Inject(Frame(0xC223, 3, 1, {}));
    EXPECT_TRUE(log_.Has(24, 3, "[CHAP Receive check failed][reason:wrong event]"));
    Inject(Frame(0xC223, 1, 1, FromHex("04 01 02 03 04")));
    Inject(Frame(0xC223, 3, 1, {}));
    EXPECT_EQ(g_stPppInfo.lPhase, PPP_PHASE_NETWORK);
    (void)Take();
    Inject(Frame(0xC223, 1, 2, FromHex("04 01 02 03 04")));
    EXPECT_EQ(TakeOf(0xC223).size(), 1u);
}

TEST_F(PppAuthTest, CredentialsThatCannotFitAreRefusedAtConfiguration) {
    struct Case {
        uint32_t mode;
        size_t name;
        size_t secret;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0, 97, 97, true},  {0, 97, 98, false},  {0, 194, 0, true},  {0, 0, 128, true},
        {0, 255, 0, false}, {1, 179, 128, true}, {1, 180, 1, false}, {1, 384, 1, false},
    };
    for (const Case &c : cases) {
        PPP_ModuleCfg cfg{};
        std::memset(cfg.szUserName, 'n', c.name);
        std::memset(cfg.szPassword, 'p', c.secret);
        cfg.ulAuthMode = c.mode;
        log_.Clear();
        EXPECT_EQ(PPP_Init(&cfg), c.accepted ? 0u : 1u)
            << c.mode << " " << c.name << " " << c.secret;
        EXPECT_EQ(log_.Has(24, 3, "credentials too long"), !c.accepted);
        EXPECT_EQ(cfg.szUserName[0], 0) << "wiped in every case";
        EXPECT_EQ(cfg.szPassword[0], 0);
        (void)PPP_Release();
    }
}

TEST_F(PppAuthTest, ReadConfigureWipesTheLoginRecordAndWarnsOfPapWithoutIpsec) {
    for (uint32_t choice : {0u, 1u}) {
        std::strcpy(stLogIn.szUserName, "alice");
        std::strcpy(stLogIn.szPassword, "secret");
        std::strcpy(stLogIn.szCertName, "cert");
        IPSC_CONFIG_S config{};
        config.uiPppAuthChoice = choice;
        config.uiIPsecSwitch = 0;
        log_.Clear();
        PPP_ReadConfigure(&config);
        EXPECT_EQ(std::string(g_stPPPCfg.szUserName), "alice");
        EXPECT_EQ(std::string(g_stPPPCfg.szPassword), "secret");
        EXPECT_EQ(g_stPPPCfg.ulAuthMode, choice);
        const auto *raw = reinterpret_cast<const uint8_t *>(&stLogIn);
        EXPECT_EQ(std::count(raw, raw + sizeof stLogIn, 0), static_cast<long>(sizeof stLogIn));
        EXPECT_EQ(log_.Count(24, 2, "PAP without IPsec"), choice == 0 ? 1u : 0u);
        EXPECT_EQ(log_.Dump().find("secret"), std::string::npos) << "no secret in a log line";
        ASSERT_EQ(PPP_Init(&g_stPPPCfg), 0u);
        EXPECT_EQ(g_stPPPCfg.szPassword[0], 0);
        EXPECT_EQ(g_stPPPCfg.szUserName[0], 0);
        (void)PPP_Release();
    }
}

}  // namespace
