// The DHCP requests as a real dissector reads them: the relayed DISCOVER and
// REQUEST go into a capture file, and tshark must find valid IPv4 (checksum
// good), UDP 67 -> 67 and BOOTP/DHCP with the values the client meant.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"
#include "sdk/tunnel/tests/codec/codec_test_util.h"

namespace {

using pelk::tunnel::test::have_program;
using pelk::tunnel::test::run_bounded;
using pelk::tunnel::test::TempDir;

// pcap file format: the global header, then per packet a record header.
// LINKTYPE_RAW (101): each packet starts with its IPv4 header.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinktypeRaw = 101;

std::vector<uint8_t> pcap(const std::vector<std::vector<uint8_t>> &packets) {
    pelk::ByteWriter w;
    w.u32be(kPcapMagic);
    w.u16be(2);  // version 2.4
    w.u16be(4);
    w.u32be(0);  // time zone
    w.u32be(0);  // accuracy
    w.u32be(65535);
    w.u32be(kLinktypeRaw);
    uint32_t second = 1;
    for (const auto &p : packets) {
        w.u32be(second++);
        w.u32be(0);
        w.u32be(static_cast<uint32_t>(p.size()));
        w.u32be(static_cast<uint32_t>(p.size()));
        w.bytes(p);
    }
    return w.take();
}

std::vector<uint8_t> relayed(uint8_t type) {
    CnemDhcpBuildInput in{};
    in.stSession = {0xC6120103, 0x5EED1234, 0xC6120002};
    in.ulSrcIP = 0xC6120505;
    in.aucMac = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    in.hostName = "ios";
    in.ulOfferedIP = 0xC6120A05;
    in.ulServerId = 0xC6120103;
    std::vector<uint8_t> built;
    std::vector<uint8_t> out;
    EXPECT_EQ(CNEM_CreateDhcpPacket(in, type, built), 0u);
    EXPECT_EQ(CNEM_RelayDhcpPacket(built, in.stSession, out), 0u);
    return out;
}

TEST(CnemDhcpTshark, RequestsDissectAsValidDhcp) {
    if (!have_program("tshark")) {
        GTEST_SKIP() << "tshark is not installed (Debian package tshark); the byte tables "
                        "still ran";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto file = dir.path / "dhcp.pcap";
    {
        const std::vector<uint8_t> bytes = pcap({relayed(DHCPDISCOVER), relayed(DHCPREQUEST)});
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f.good());
    }
    const char *fields[] = {"frame.len",
                            "ip.checksum.status",
                            "udp.srcport",
                            "udp.dstport",
                            "dhcp.type",
                            "dhcp.option.dhcp",
                            "dhcp.id",
                            "dhcp.flags.bc",
                            "dhcp.ip.relay",
                            "dhcp.option.hostname",
                            "dhcp.option.requested_ip_address",
                            "dhcp.option.dhcp_server_id",
                            "dhcp.option.vendor_class_id",
                            "dhcp.cookie",
                            "dhcp.option.type",
                            "dhcp.option.end",
                            "_ws.malformed",
                            "_ws.expert.severity"};
    std::string cmd =
        "tshark -n -r " + file.string() + " -o ip.check_checksum:TRUE -T fields -E separator=/t";
    for (const char *f : fields) {
        cmd += std::string(" -e ") + f;
    }
    cmd += " 2>/dev/null";
    std::string out;
    ASSERT_EQ(run_bounded(cmd, &out), 0) << cmd;

    // One row per packet; the IPv4 checksum status 1 is "Good"; the options
    // appear in the order sent (the dissector shows the end option's type as
    // 0 and its code in a field of its own); the two empty fields at the end
    // say: nothing malformed, no expert finding.
    const std::vector<std::string> expected = {
        "322\t1\t67\t67\t1\t1\t0x5eed1234\t1\t198.18.0.2\tios\t\t\tTALVEX-KZQ\t99.130.83.99\t"
        "53,12,43,55,60,61,116,0\t255\t\t",
        "334\t1\t67\t67\t1\t3\t0x5eed1234\t1\t198.18.0.2\tios\t198.18.10.5\t198.18.1.3\t"
        "TALVEX-KZQ\t99.130.83.99\t53,12,43,50,54,55,60,61,116,0\t255\t\t",
    };
    std::istringstream rows(out);
    std::string row;
    size_t i = 0;
    while (std::getline(rows, row)) {
        ASSERT_LT(i, expected.size()) << out;
        EXPECT_EQ(row, expected[i]) << "packet " << i + 1;
        ++i;
    }
    EXPECT_EQ(i, expected.size()) << out;
}

}  // namespace
