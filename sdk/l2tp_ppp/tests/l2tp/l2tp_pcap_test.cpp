// Datagrams built by the layer, written to a capture file and decoded by
// tshark (when installed): each must decode as L2TP with no malformed field,
// and every control message's UDP checksum must check out as "Good".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/l2tp_ppp/fuzz/l2tp/l2tp_fuzz_entry.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

void Put32le(std::ofstream &out, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    out.write(reinterpret_cast<const char *>(b), 4);
}

// A classic capture file of raw IPv4 packets (link type 101).
void WritePcap(const std::string &path, const std::vector<Bytes> &packets) {
    std::ofstream out(path, std::ios::binary);
    Put32le(out, 0xA1B2C3D4);
    Put32le(out, 0x00040002);  // version 2.4
    Put32le(out, 0);
    Put32le(out, 0);
    Put32le(out, 65535);
    Put32le(out, 101);
    uint32_t second = 1700000000;
    for (const Bytes &p : packets) {
        Put32le(out, second++);
        Put32le(out, 0);
        Put32le(out, static_cast<uint32_t>(p.size()));
        Put32le(out, static_cast<uint32_t>(p.size()));
        out.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

class L2tpPcapTest : public L2tpTest {};

TEST_F(L2tpPcapTest, BuiltDatagramsDecodeInTshark) {
    if (access("/usr/bin/tshark", X_OK) != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    // Control messages as the layer sends them: SCCRQ with a Challenge, a
    // HELLO, a ZLB, a reply carrying hidden AVPs under a fresh head, and
    // the StopCCN; then data frames with and without sequence numbers.
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_ParaInit();
        L2TP_Tunnel *tunnel = InstallTunnel();
        tunnel->usTunnelAuth = 1;
        tunnel->uiState = L2TP_TUNNEL_IDLE;
        ASSERT_EQ(L2TP_SendSCCRQ(tunnel), 0u);
        tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
        tunnel->ulNr = 1;
        ASSERT_EQ(SendHello(tunnel), 0u);
        ASSERT_EQ(L2TP_SendZLBMsg(17, 0, tunnel->ulNs, tunnel->ulNr, nullptr, 1), 0u);
        for (const auto &g : pelk::l2tp_fuzz::GoldenMessages()) {
            if (g.name != "sccrp_hidden") {
                continue;
            }
            Bytes d(28, 0);
            d.insert(d.end(), g.bytes.begin(), g.bytes.end());
            MBUF *m = Packet(d);
            L2TP_PutIPUDPHead(tunnel, d.size(), m);
            ASSERT_EQ(L2TP2Service(m), 0u);
        }
        ASSERT_EQ(L2TP_SendStopCCN(tunnel, L2TP_RESULT_GENERAL_ERROR), 0u);
        tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
        auto *call = new L2TP_Call{};
        call->uiState = L2TP_CALL_ESTABLISHED;
        call->usLocalCallID = 17;
        call->usPeerCallID = 0x55;
        call->pstTunnel = tunnel;
        g_pstCall = call;
        const Bytes lcp = FromHex("ff03c021 0101000a 0506 12345678");
        ASSERT_EQ(L2TP_DataOutput(17, Packet(lcp)), 0u);
        call->ulDataSeq = 1;
        ASSERT_EQ(L2TP_DataOutput(17, Packet(lcp)), 0u);
    }
    const std::vector<Bytes> packets = GetSeen().Ipsec();
    ASSERT_EQ(packets.size(), 7u);

    pelk_test::TempDir dir("pelk-l2tp-pcap");
    const std::string path = dir.path() + "/l2tp.pcap";
    WritePcap(path, packets);
    const std::string fields = pelk_test::CommandOutput(
        "tshark -n -r " + path +
        " -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -E separator=, "
        "-e frame.number -e l2tp.type -e ip.checksum.status -e udp.checksum.status "
        "-e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    std::istringstream lines(fields);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) {
        rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), packets.size()) << fields;
    // Frame, L2TP type (1 control, 0 data), IPv4 and UDP checksum status
    // (1 Good, 3 not present), no malformed mark and no expert note.
    const std::vector<std::string> expected = {
        "1,1,1,1,,", "2,1,1,1,,", "3,1,1,1,,", "4,1,1,1,,", "5,1,1,1,,", "6,0,1,3,,", "7,0,1,3,,",
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], expected[i]);
    }
    const std::string verbose =
        pelk_test::CommandOutput("tshark -n -r " + path + " -V 2>/dev/null");
    EXPECT_NE(verbose.find("Layer 2 Tunneling Protocol"), std::string::npos);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Start_Control_Request"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("Challenge"), std::string::npos);
    EXPECT_NE(verbose.find("Stop_Control_Notification"), std::string::npos);
    EXPECT_NE(verbose.find("Hidden: True"), std::string::npos);
    EXPECT_NE(verbose.find("Link Control Protocol"), std::string::npos);
}

}  // namespace
