// A gateway that fragments on its own: Debian's scapy builds a 3000-byte UDP
// datagram to our L2TP port, fragments it for a 1400-byte MTU and seals each
// fragment in tunnel-mode ESP inside UDP 4500. The pieces arrive through the
// UDP 4500 handler, the data plane and RecvFromIPSec, and the inner-UDP
// driver gets the datagram exactly once, after the last piece, for each
// cipher and integrity pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "sdk/ipsec/esp/esp_xform.h"
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsc/sockets/ipsc_ike_sock.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/tests/task/inner_udp_driver.h"
#include "sdk/ipsc/tests/task/task_fixture.h"
#include "platform/tests/support/shell.h"
#include "sdk/ipsec/tests/support/scapy_peer.h"

namespace {

using namespace pelk::ipsec::task_test;
namespace io = pelk::ipsec::testing;
using io::HaveScapy;
using io::kScapyPython;
using io::ScapyLines;

// An empty key becomes "-" because keys go unquoted into the shell command, where an empty word
// would vanish and shift the later arguments.
std::string Hex(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s.empty() ? "-" : s;
}

// Takes two digits per byte and drops an odd last one, so "4f0" gives the single byte 0x4f.
// Writing the bound as i + 1 keeps an empty string from wrapping size() - 1. std::stoi throws on a
// pair that does not start as a number.
Bytes FromHex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Bytes step by 7 and wrap at 256: seed 0x81 gives 129, 136, 143 and, at index 19, 262 - 256 = 6.
Bytes Key(size_t n, uint8_t seed) {
    Bytes k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<uint8_t>(seed + 7 * i);
    }
    return k;
}

uint32_t DataPlaneUp(MBUF *m, uint32_t hlen) {
    return IPSEC_ProcessDataUp(m, hlen);
}

// One algorithm pair in two notations: the constants for the SA under test and the names scapy
// knows. Both halves of a row must mean the same transforms, or the gateway seals what the SA
// cannot open. auth_len is the key's length, not that of the truncated tag: SHA-256 takes 32 key
// bytes here though its tag is 128 bits.
struct Suite {
    const char *name;
    uint8_t enc;
    size_t enc_len;
    const char *scapy_enc;
    uint8_t auth;
    size_t auth_len;
    const char *scapy_auth;
};

class ScapyGateway : public TaskTest {
protected:
    // The driver and the data plane's entry go into the dispatch before the task starts, then the
    // data plane and the NAT-T socket come up. The test only receives, so no outer send function
    // is bound.
    void SetUp() override {
        TaskTest::SetUp();
        driver_ = std::make_unique<InnerUdpDriver>(LocalAddr(), PeerAddr());
        g_stIPSCCOMMSockInterface.pfIpsecDataUp = DataPlaneUp;
        g_pstSocketCfg->uiIkeNatSwitch = 1;
        const IPSEC_CFG_S cfg = io::DefaultConfig();
        ASSERT_EQ(IPSEC_TaskRun_Init(), 0u);
        ASSERT_EQ(IPSEC_Init(&cfg), 0u);
        ASSERT_EQ(IPSC_COMM_InitUDP(&g_stIKENATSockinfo, IPSC_SOCK_IKE_NAT), 0u);
    }
    std::unique_ptr<InnerUdpDriver> driver_;
};

TEST_F(ScapyGateway, FragmentedDatagramArrivesReassembledOnce) {
    if (!HaveScapy()) {
        GTEST_SKIP() << "python3-scapy not installed (scripts/setup installs it)";
    }
    const Suite suites[] = {
        {"aes128-sha1", ESP_ENC_AES, 16, "AES-CBC", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA1-96"},
        {"aes128-sha256", ESP_ENC_AES, 16, "AES-CBC", ESP_AUTH_HMAC_SHA256, 32, "SHA2-256-128"},
        {"aes128-md5", ESP_ENC_AES, 16, "AES-CBC", ESP_AUTH_HMAC_MD5, 16, "HMAC-MD5-96"},
        {"aes256-sha1", ESP_ENC_AES, 32, "AES-CBC", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA1-96"},
        {"aes256-sha256", ESP_ENC_AES, 32, "AES-CBC", ESP_AUTH_HMAC_SHA256, 32, "SHA2-256-128"},
        {"aes256-md5", ESP_ENC_AES, 32, "AES-CBC", ESP_AUTH_HMAC_MD5, 16, "HMAC-MD5-96"},
        {"3des-sha1", ESP_ENC_3DES, 24, "3DES", ESP_AUTH_HMAC_SHA1, 20, "HMAC-SHA1-96"},
        {"3des-sha256", ESP_ENC_3DES, 24, "3DES", ESP_AUTH_HMAC_SHA256, 32, "SHA2-256-128"},
        {"3des-md5", ESP_ENC_3DES, 24, "3DES", ESP_AUTH_HMAC_MD5, 16, "HMAC-MD5-96"},
    };
    // The scapy script must fill its payload with this same pattern, since the result is compared
    // byte for byte. Index 20 holds 260 % 256 = 4.
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>((i * 13) % 256);
    }
    uint32_t n = 0;
    for (const Suite &s : suites) {
        SCOPED_TRACE(s.name);
        ++n;
        // Each suite gets its own SPI and keys; seeds n and 0x80 + n keep the cipher key and the
        // integrity key apart.
        const io::SaSpec in{0xD000 + n, s.enc, Key(s.enc_len, static_cast<uint8_t>(n)), s.auth,
                            Key(s.auth_len, static_cast<uint8_t>(0x80 + n))};
        // Only the inbound SA is installed, from peer to local, and it is added before it is
        // filled.
        IKE_PFKEY_MSG_S add = io::MakeAdd(in, PeerAddr(), LocalAddr());
        IKE_PFKEY_MSG_S fill = io::MakeFill(in.spi, LocalAddr(), true);
        ASSERT_EQ(IPSEC_ProcessPFK(&add), 0u);
        ASSERT_EQ(IPSEC_ProcessPFK(&fill), 0u);

        // The arguments are positional: cipher, its key, integrity, its key, SPI in decimal,
        // source, destination, payload size, MTU. The literal addresses have to agree with
        // PeerAddr() and LocalAddr(). The script's stderr is discarded, so its failure shows up as
        // a wrong line count below, with the command printed.
        const std::string cmd = std::string(kScapyPython) + " " + IPSEC_TASK_SCAPY_PEER + " '" +
                                s.scapy_enc + "' " + Hex(in.enc_key) + " '" + s.scapy_auth + "' " +
                                Hex(in.auth_key) + " " + std::to_string(in.spi) +
                                " 198.18.0.1 198.18.0.2 3000 1400 2>/dev/null";
        const std::vector<std::string> lines = ScapyLines(pelk_test::CommandOutput(cmd));
        // The UDP header and payload make 3008 bytes, and a 1400-byte packet has room for at most
        // 1376 in multiples of 8, so three fragments are needed.
        ASSERT_EQ(lines.size(), 3u) << cmd;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Each line goes to the handler as it is, so it must begin at the SPI, with no outer
            // IPv4 or UDP header.
            const Bytes esp = FromHex(lines[i]);
            ASSERT_EQ(IKE_NATSock_Handler(esp.data(), static_cast<int32_t>(esp.size()),
                                          &g_stIKENATSockinfo),
                      0u);
            // Take empties the queue, so the last piece is left out here and its datagram stays
            // for the check after the loop.
            if (i + 1 < lines.size()) {
                EXPECT_TRUE(driver_->Take().empty()) << "after fragment " << i;
            }
        }
        const std::vector<InnerDatagram> got = driver_->Take();
        ASSERT_EQ(got.size(), 1u) << log_.Dump();
        EXPECT_EQ(got[0].payload, payload);
        EXPECT_EQ(got[0].src, PeerAddr());
        EXPECT_EQ(got[0].sport, 1701);
        // 20 bytes of IPv4 header, 8 of UDP and 3000 of payload.
        EXPECT_EQ(got[0].told_len, 3028u);
        IKE_PFKEY_MSG_S del = io::MakeDelete(in.spi, PeerAddr(), LocalAddr());
        ASSERT_EQ(IPSEC_ProcessPFK(&del), 0u);
    }
    // The counter is reset only when the driver is built, so this covers the deliveries of all
    // suites.
    EXPECT_EQ(driver_->Malformed(), 0u);
}

}  // namespace
