// What the data plane sends, read by an independent ESP decoder: tshark's
// ESP dissector, given the SA's keys, decrypts every packet to the inner
// datagram and reports its ICV good.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"
#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc_base/mbuf/in_cksum.h"
#include "platform/tests/support/shell.h"

namespace {

using namespace pelk::ipsec::testing;

void PutLe32(std::ofstream &out, uint32_t x) {
    const char b[4] = {static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
                       static_cast<char>(x >> 24)};
    out.write(b, 4);
}

// IPv4 and UDP 4500 -> 4500 around an ESP packet, as the socket sends it.
std::vector<uint8_t> UdpEncap(const std::vector<uint8_t> &esp) {
    std::vector<uint8_t> p = UdpPacket(Addr(kLocal), Addr(kPeer), 4500, 4500, esp);
    p[26] = 0;  // no UDP checksum
    p[27] = 0;
    return p;
}

void WritePcap(const std::string &path, const std::vector<std::vector<uint8_t>> &packets) {
    std::ofstream out(path, std::ios::binary);
    PutLe32(out, 0xa1b2c3d4);
    out.write("\x02\x00\x04\x00", 4);
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, 65535);
    PutLe32(out, 101);  // raw IP
    uint32_t second = 1;
    for (const auto &p : packets) {
        PutLe32(out, second++);
        PutLe32(out, 0);
        PutLe32(out, static_cast<uint32_t>(p.size()));
        PutLe32(out, static_cast<uint32_t>(p.size()));
        out.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

struct Suite {
    uint8_t enc;
    size_t enc_len;
    const char *enc_name;
    uint8_t auth;
    size_t auth_len;
    const char *auth_name;
};

TEST(IpsecTshark, DissectorDecryptsOurPacketsWithAGoodIcv) {
    if (access("/usr/bin/tshark", X_OK) != 0) {
        GTEST_SKIP() << "tshark not installed (scripts/setup installs it)";
    }
    pelk::ipsc::ManualClock clock;
    const pelk::ipsc::ScopedClock use(&clock);
    InstallRecorders();
    const Suite suites[] = {
        {ESP_ENC_AES, 16, "AES-CBC [RFC3602]", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA-1-96 [RFC2404]"},
        {ESP_ENC_AES, 32, "AES-CBC [RFC3602]", ESP_AUTH_HMAC_SHA256, 32,
         "HMAC-SHA-256-128 [RFC4868]"},
        {ESP_ENC_3DES, 24, "TripleDES-CBC [RFC2451]", ESP_AUTH_HMAC_MD5, 16,
         "HMAC-MD5-96 [RFC2403]"},
        {ESP_ENC_AES, 24, "AES-CBC [RFC3602]", ESP_AUTH_HMAC_SHA512, 64,
         "HMAC-SHA-512-256 [RFC4868]"},
        {ESP_ENC_NULL, 0, "NULL", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA-1-96 [RFC2404]"},
    };
    uint32_t spi = 0x5A000001;
    for (const Suite &s : suites) {
        SCOPED_TRACE(std::string(s.enc_name) + " / " + s.auth_name);
        SaSpec out{spi, s.enc, std::vector<uint8_t>(s.enc_len), s.auth,
                   std::vector<uint8_t>(s.auth_len)};
        for (size_t i = 0; i < out.enc_key.size(); ++i) {
            out.enc_key[i] = static_cast<uint8_t>(0x31 * i + 7);
        }
        for (size_t i = 0; i < out.auth_key.size(); ++i) {
            out.auth_key[i] = static_cast<uint8_t>(0x17 * i + 3);
        }
        IKE_PFKEY_MSG_S add = MakeAdd(out, Addr(kLocal), Addr(kPeer));
        IKE_PFKEY_MSG_S fill = MakeFill(spi, Addr(kPeer), false);
        ASSERT_EQ(IPSEC_ProcessPFK(&add), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill), 0u);
        std::vector<std::vector<uint8_t>> packets;
        for (size_t size : {1, 100, 1000}) {
            const std::vector<uint8_t> inner =
                UdpPacket(Addr("198.18.1.1"), Addr("198.18.1.2"), 1701, 1701,
                          std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
            ASSERT_EQ(IPSEC_ProcessDataDown(ToMbuf(inner), 0), 0u);
            const Recorders rec = TakeRecords();
            ASSERT_EQ(rec.sent.size(), 1u);
            packets.push_back(UdpEncap(rec.sent[0].bytes));
        }
        std::vector<uint8_t> forged = packets.back();
        forged.back() ^= 0x01;
        packets.push_back(forged);
        pelk_test::TempDir dir("ipsec-tshark");
        const std::string pcap = dir.path() + "/esp.pcap";
        WritePcap(pcap, packets);
        char spi_text[16];
        std::snprintf(spi_text, sizeof spi_text, "0x%08x", spi);
        const std::string sa =
            std::string("\\\"IPv4\\\",\\\"198.18.0.2\\\",\\\"198.18.0.1\\\",\\\"") + spi_text +
            "\\\",\\\"" + s.enc_name + "\\\",\\\"0x" + pelk::ipsc::ToHex(out.enc_key) +
            "\\\",\\\"" + s.auth_name + "\\\",\\\"0x" + pelk::ipsc::ToHex(out.auth_key) + "\\\"";
        const std::string text = pelk_test::CommandOutput(
            "HOME=" + dir.path() + " timeout 60 /usr/bin/tshark -n -r " + pcap +
            " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE"
            " -o \"uat:esp_sa:" +
            sa + "\" -T fields -e esp.spi -e esp.icv_good -e udp.srcport -e ip.src 2>&1");
        // One line per packet: the SPI, the ICV check, and the decrypted
        // inner UDP datagram (source port 1701 and address 198.18.1.1 after
        // the outer ones). The last packet carries a forged ICV byte, so the
        // dissector's check is seen to fail as well as to pass.
        std::vector<std::string> lines;
        for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (text.compare(start, std::strlen(spi_text), spi_text) == 0) {
                lines.push_back(text.substr(start, end - start));
            }
        }
        ASSERT_EQ(lines.size(), 4u) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string icv = i + 1 < lines.size() ? "\t1\t" : "\t0\t";
            EXPECT_NE(lines[i].find(icv), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("4500,1701"), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("198.18.0.2,198.18.1.1"), std::string::npos) << lines[i];
        }
        IKE_PFKEY_MSG_S del = MakeDelete(spi, Addr(kLocal), Addr(kPeer));
        ASSERT_EQ(IPSEC_ProcessPFK(&del), 0u);
        ++spi;
    }
    EXPECT_EQ(IPSEC_Release(), 0u);
}

}  // namespace
