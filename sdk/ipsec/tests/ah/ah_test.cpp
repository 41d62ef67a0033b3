// AH transform: what the ICV covers (mutable fields and options), the
// header checks, and both directions against Debian's scapy with and
// without IPv4 options, at the transform and through the module.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tests/support/temp_dir.h"
#include "sdk/ipsec/ah/ipsec_ah.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "platform/tests/support/shell.h"
#include "sdk/ipsec/tests/support/scapy_peer.h"

namespace {

using namespace pelk::ipsec::testing;
using pelk::ipsc::FromHex;
using pelk::ipsc::ToHex;

// No Operation, Router Alert, Record Route with room for two addresses.
const std::vector<uint8_t> kOptions = {0x01, 0x94, 0x04, 0x00, 0x00, 0x07, 0x0B, 0x04,
                                       198,  18,   9,    9,    0,    0,    0,    0};

// An outer IPv4 header (protocol 4) with options in front of inner.
std::vector<uint8_t> Outer(const std::vector<uint8_t> &inner, const std::vector<uint8_t> &opts) {
    const size_t hl = 20 + opts.size();
    std::vector<uint8_t> p(hl);
    p[0] = static_cast<uint8_t>(0x40 | (hl / 4));
    p[1] = 0x10;
    const size_t total = hl + inner.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[4] = 0x12;
    p[5] = 0x34;
    p[8] = 64;
    p[9] = 4;
    const uint32_t src = Addr(kPeer);
    const uint32_t dst = Addr(kLocal);
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    std::copy(opts.begin(), opts.end(), p.begin() + 20);
    const uint16_t sum = IN_CksumBuffer(p.data(), hl);
    std::memcpy(&p[10], &sum, 2);
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
}

struct AhSa {
    AhSa(uint8_t auth, std::vector<uint8_t> key, uint64_t flags = TDBF_TUNNELING)
        : key_(std::move(key)) {
        ipsec_init_info info{};
        info.ucAuthAlg = auth;
        info.pucAuthKey = key_.data();
        info.usAuthKeyLen = static_cast<uint16_t>(key_.size());
        sa.uiSpi = htonl(0x4242);
        sa.ulFlags = flags;
        sa.ucProto = IPSEC_PROTO_AH;
        result = AH_New_Init(&sa, nullptr, &info);
        sa.ucReplayWindow = TDB_REPLAY_WINDOW;
    }
    ~AhSa() { (void)AH_New_Zeroize(&sa); }
    std::vector<uint8_t> Out(const std::vector<uint8_t> &packet) {
        MBUF *m = ToMbuf(packet);
        if (AH_New_Output(m, &sa, &m) != 0) {
            return {};
        }
        std::vector<uint8_t> out = Flat(m);
        (void)MBUF_Destroy(m);
        return out;
    }
    std::vector<uint8_t> In(const std::vector<uint8_t> &packet) {
        MBUF *m = AH_New_Input(ToMbuf(packet), &sa);
        if (m == nullptr) {
            return {};
        }
        std::vector<uint8_t> out = Flat(m);
        (void)MBUF_Destroy(m);
        return out;
    }
    std::vector<uint8_t> key_;
    tdb sa{};
    int32_t result = 0;
};

std::vector<uint8_t> Key(size_t n) {
    std::vector<uint8_t> k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<uint8_t>(0x5C + 7 * i);
    }
    return k;
}

std::vector<uint8_t> Inner(size_t n = 60) {
    return UdpPacket(Addr("198.18.1.2"), Addr("198.18.1.1"), 1701, 1701,
                     std::vector<uint8_t>(n, 0x3C));
}

class Ah : public ::testing::Test {
protected:
    void SetUp() override { pelk::ipsc::StartMemoryForTest(); }
    pelk::ipsc::LogRecorder log_;
};

TEST_F(Ah, RoundTripAndWhatTheIcvCovers) {
    for (const auto &opts : {std::vector<uint8_t>{}, kOptions}) {
        SCOPED_TRACE(opts.size());
        const size_t hl = 20 + opts.size();
        AhSa out(ESP_AUTH_HMAC_SHA1, Key(20));
        const std::vector<uint8_t> packet = Outer(Inner(), opts);
        const std::vector<uint8_t> sealed = out.Out(packet);
        ASSERT_EQ(sealed.size(), packet.size() + AH_HEADER_LEN);
        EXPECT_EQ(sealed[9], 51u);
        EXPECT_EQ(sealed[hl], 4u);      // next header
        EXPECT_EQ(sealed[hl + 1], 4u);  // payload length
        struct Change {
            const char *name;
            size_t at;
            bool still_good;
        };
        std::vector<Change> changes = {
            {"TOS", 1, true},
            {"flags", 6, true},
            {"TTL", 8, true},
            {"checksum", 10, true},
            {"source", 12, false},
            {"SPI", hl + 7, false},
            {"payload", sealed.size() - 1, false},
        };
        if (!opts.empty()) {
            changes.push_back({"record route data", 20 + 13, true});
            changes.push_back({"record route pointer", 20 + 7, true});
            changes.push_back({"router alert value", 20 + 3, false});
        }
        for (const Change &c : changes) {
            SCOPED_TRACE(c.name);
            AhSa in(ESP_AUTH_HMAC_SHA1, Key(20));
            std::vector<uint8_t> changed = sealed;
            changed[c.at] ^= 0x01;
            const std::vector<uint8_t> opened = in.In(changed);
            EXPECT_EQ(!opened.empty(), c.still_good) << log_.Dump();
            if (!opened.empty()) {
                EXPECT_EQ(
                    std::vector<uint8_t>(opened.begin() + static_cast<long>(hl), opened.end()),
                    Inner());
                EXPECT_EQ(opened[9], 4u);
                EXPECT_EQ((opened[2] << 8) | opened[3], static_cast<int>(packet.size()));
                EXPECT_EQ(IN_CksumBuffer(opened.data(), hl), 0u);
            }
        }
    }
}

TEST_F(Ah, HeaderChecksAndLimits) {
    AhSa out(ESP_AUTH_HMAC_MD5, Key(16));
    const std::vector<uint8_t> sealed = out.Out(Outer(Inner(), {}));
    ASSERT_FALSE(sealed.empty());
    {
        AhSa in(ESP_AUTH_HMAC_MD5, Key(16));
        std::vector<uint8_t> bad = sealed;
        bad[21] = 5;  // payload length 5
        EXPECT_TRUE(in.In(bad).empty());
        EXPECT_TRUE(log_.Has(9, 3, "bad authenticator length, spi 00004242"));
    }
    {
        AhSa in(ESP_AUTH_HMAC_MD5, Key(16));
        EXPECT_FALSE(in.In(sealed).empty());
        EXPECT_TRUE(in.In(sealed).empty());
        EXPECT_TRUE(log_.Has(9, 3, "duplicate packet received, spi 16962"));
    }
    {
        AhSa in(ESP_AUTH_HMAC_MD5, Key(16), TDBF_TRANSPORT);  // IP-in-IP on a transport SA
        EXPECT_TRUE(in.In(sealed).empty());
        EXPECT_TRUE(log_.Has(9, 3, "transform mode"));
    }
    {
        // ESP inside AH is accepted on a tunnel SA; UDP is not.
        std::vector<uint8_t> esp = Outer(Inner(), {});
        esp[9] = 50;
        AhSa o(ESP_AUTH_HMAC_MD5, Key(16));
        AhSa in(ESP_AUTH_HMAC_MD5, Key(16));
        EXPECT_FALSE(in.In(o.Out(esp)).empty());
        std::vector<uint8_t> udp = esp;
        udp[9] = 17;
        EXPECT_TRUE(in.In(o.Out(udp)).empty());
    }
    // 65511 bytes become 65535; 65512 are too big.
    AhSa big(ESP_AUTH_HMAC_SHA1, Key(20));
    const std::vector<uint8_t> fits = big.Out(Outer(std::vector<uint8_t>(65511 - 20, 0x45), {}));
    EXPECT_EQ(fits.size(), 65535u);
    EXPECT_TRUE(big.Out(Outer(std::vector<uint8_t>(65512 - 20, 0x45), {})).empty());
    EXPECT_TRUE(log_.Has(9, 3, "packet too big"));
    // Keys and algorithms outside the table.
    EXPECT_EQ(AhSa(ESP_AUTH_HMAC_MD5, Key(20)).result, IPSEC_EINVAL);
    EXPECT_TRUE(log_.Has(9, 3, "key length 20 invalid (min 16) for algorithm 3"));
    EXPECT_EQ(AhSa(ESP_AUTH_HMAC_SHA256, Key(32)).result, IPSEC_EINVAL);
    EXPECT_TRUE(log_.Has(9, 3, "encryption algorithm 6 unsupported"));
}

// Each byte of the ICV is checked: a packet with any one of them changed is
// refused, neither counted nor moving the replay window, and the packet as
// sealed still opens afterwards.
TEST_F(Ah, EveryIcvByteIsChecked) {
    const struct {
        uint8_t auth;
        size_t key;
    } hashes[] = {{ESP_AUTH_HMAC_MD5, 16}, {ESP_AUTH_HMAC_SHA1, 20}};
    for (const auto &h : hashes) {
        SCOPED_TRACE(int(h.auth));
        AhSa out(h.auth, Key(h.key));
        AhSa in(h.auth, Key(h.key));
        const std::vector<uint8_t> sealed = out.Out(Outer(Inner(), {}));
        ASSERT_FALSE(sealed.empty());
        const size_t icv = 20 + AH_HEADER_LEN - AH_ICV_LEN;
        for (size_t i = icv; i < icv + AH_ICV_LEN; ++i) {
            SCOPED_TRACE(i);
            log_.Clear();
            std::vector<uint8_t> forged = sealed;
            forged[i] ^= 0x80;
            EXPECT_TRUE(in.In(forged).empty());
            EXPECT_TRUE(log_.Has(9, 3, "authentication failure, spi 16962")) << log_.Dump();
        }
        EXPECT_EQ(in.sa.ulCurBytes, 0u);
        EXPECT_EQ(in.sa.ulBitmap, 0u);
        const std::vector<uint8_t> opened = in.In(sealed);
        ASSERT_FALSE(opened.empty()) << log_.Dump();
        EXPECT_EQ(std::vector<uint8_t>(opened.begin() + 20, opened.end()), Inner());
        EXPECT_NE(in.sa.ulCurBytes, 0u);
        EXPECT_NE(in.sa.ulBitmap, 0u);
    }
}

TEST_F(Ah, MaskHeaderRefusesBrokenOptions) {
    std::vector<uint8_t> header = Outer({}, kOptions);
    uint8_t out[60];
    EXPECT_TRUE(AH_MaskHeader(header.data(), 36, out));
    EXPECT_EQ(out[20], 1u);     // NOP as itself
    EXPECT_EQ(out[21], 0x94u);  // Router Alert kept
    EXPECT_EQ(out[25], 0u);     // Record Route zeroed
    header[26] = 40;            // Record Route length beyond the header
    EXPECT_FALSE(AH_MaskHeader(header.data(), 36, out));
    header[26] = 1;  // below the smallest option
    EXPECT_FALSE(AH_MaskHeader(header.data(), 36, out));
}

std::vector<std::string> Scapy(const pelk_test::TempDir &dir, const char *mode, const char *auth,
                               const std::vector<uint8_t> &key, const char *opts,
                               const std::vector<std::vector<uint8_t>> &items) {
    const std::string path = dir.path() + "/" + mode + ".txt";
    {
        std::ofstream out(path);
        for (const auto &item : items) {
            out << ToHex(item) << "\n";
        }
    }
    return ScapyLines(pelk_test::CommandOutput(std::string("HOME=") + dir.path() + " " +
                                               kScapyPython + " " + IPSEC_SCAPY_AH + " " + mode +
                                               " " + auth + " " + ToHex(key) + " 16962 " + kPeer +
                                               " " + kLocal + " " + opts + " " + path + " 2>&1"));
}

TEST_F(Ah, ScapyAndWeCheckEachOther) {
    if (!HaveScapy()) {
        GTEST_SKIP() << "python3-scapy not installed (scripts/setup installs it)";
    }
    const struct {
        uint8_t auth;
        size_t key;
        const char *name;
    } hashes[] = {{ESP_AUTH_HMAC_MD5, 16, "HMAC-MD5-96"}, {ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA1-96"}};
    for (const auto &h : hashes) {
        for (const char *opts : {"none", "nop-ra-rr"}) {
            SCOPED_TRACE(std::string(h.name) + " " + opts);
            const std::vector<uint8_t> options =
                std::string(opts) == "none" ? std::vector<uint8_t>{} : kOptions;
            const std::vector<std::vector<uint8_t>> inner = {Inner(1), Inner(100), Inner(1000)};
            pelk_test::TempDir dir("ipsec-ah-scapy");
            // Ours → scapy.
            AhSa out(h.auth, Key(h.key));
            std::vector<std::vector<uint8_t>> sealed;
            for (const auto &p : inner) {
                sealed.push_back(out.Out(Outer(p, options)));
                ASSERT_FALSE(sealed.back().empty());
            }
            const auto opened = Scapy(dir, "open", h.name, Key(h.key), opts, sealed);
            ASSERT_EQ(opened.size(), inner.size());
            for (size_t i = 0; i < inner.size(); ++i) {
                EXPECT_EQ(opened[i], ToHex(inner[i]));
            }
            // Scapy → ours.
            const auto theirs = Scapy(dir, "seal", h.name, Key(h.key), opts, inner);
            ASSERT_EQ(theirs.size(), inner.size());
            AhSa in(h.auth, Key(h.key));
            for (size_t i = 0; i < inner.size(); ++i) {
                const std::vector<uint8_t> packet = FromHex(theirs[i]);
                ASSERT_EQ(packet.size(), 20 + options.size() + AH_HEADER_LEN + inner[i].size());
                const std::vector<uint8_t> opened_here = in.In(packet);
                ASSERT_FALSE(opened_here.empty()) << log_.Dump();
                EXPECT_EQ(
                    std::vector<uint8_t>(opened_here.end() - static_cast<long>(inner[i].size()),
                                         opened_here.end()),
                    inner[i]);
            }
        }
    }
}

TEST_F(Ah, ModuleDeliversScapysAhPackets) {
    if (!HaveScapy()) {
        GTEST_SKIP() << "python3-scapy not installed (scripts/setup installs it)";
    }
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    InstallRecorders();
    const SaSpec in{0x4242, 0, {}, ESP_AUTH_HMAC_SHA1, Key(20)};
    IKE_PFKEY_MSG_S add =
        MakeAdd(in, Addr(kPeer), Addr(kLocal), IPSEC_PFKEY_FLAG_UDP_TUNNEL, IPSEC_SATYPE_AH);
    IKE_PFKEY_MSG_S fill = MakeFill(in.spi, Addr(kLocal), true, 4500, IPSEC_SATYPE_AH);
    ASSERT_EQ(IPSEC_ProcessPFK(&add), 0u) << log_.Dump();
    ASSERT_EQ(IPSEC_ProcessPFK(&fill), 0u);
    pelk_test::TempDir dir("ipsec-ah-module");
    const std::vector<std::vector<uint8_t>> inner = {Inner(10), Inner(300)};
    for (const char *opts : {"none", "nop-ra-rr"}) {
        SCOPED_TRACE(opts);
        const auto theirs = Scapy(dir, "seal", "HMAC-SHA1-96", in.auth_key, opts, inner);
        ASSERT_EQ(theirs.size(), inner.size());
        for (size_t i = 0; i < inner.size(); ++i) {
            const std::vector<uint8_t> packet = FromHex(theirs[i]);
            EXPECT_EQ(IPSEC_ProcessDataUp(ToMbuf(packet), (packet[0] & 0x0F) * 4U), 0u);
        }
        const Recorders rec = TakeRecords();
        // Scapy counts its sequence numbers from 1 on every run: the second
        // run's packets are replays.
        if (std::string(opts) == "none") {
            ASSERT_EQ(rec.received.size(), inner.size()) << log_.Dump();
            for (size_t i = 0; i < inner.size(); ++i) {
                EXPECT_EQ(rec.received[i], inner[i]);
            }
        } else {
            EXPECT_TRUE(rec.received.empty());
            EXPECT_TRUE(log_.Has(9, 3, "duplicate packet received"));
        }
    }
    EXPECT_EQ(IPSEC_Release(), 0u);
}

}  // namespace
