// A message built by the message functions, written to a capture file and
// read back by an independent decoder (tshark), must decode as ISAKMP 1.0
// main mode with no malformed field.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/ike/tests/message/ike_golden.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "platform/tests/support/temp_dir.h"
#include "platform/tests/support/shell.h"

namespace {

// Network byte order, high byte first; the casts keep the low eight bits of each shift.
void Put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Writes the low byte first whatever the byte order of the host, so the capture file is the same
// everywhere.
void PutLe32(std::ofstream &out, uint32_t x) {
    const char b[4] = {static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
                       static_cast<char>(x >> 24)};
    out.write(b, 4);
}

// IPv4 (198.18.0.1 -> 198.18.0.2) and UDP 500 -> 500 around the message.
std::vector<uint8_t> Packet(const std::vector<uint8_t> &isakmp) {
    // 0x45 is IP version 4 with a header of five 32-bit words, the 20 bytes counted in the total
    // length below.
    std::vector<uint8_t> p = {0x45, 0};
    Put16(p, static_cast<uint16_t>(20 + 8 + isakmp.size()));
    Put16(p, 1);
    Put16(p, 0);
    p.push_back(64);
    p.push_back(17);
    // The checksum field has to be zero while the header is summed; bytes 10 and 11 are filled in
    // afterwards.
    Put16(p, 0);
    const uint8_t addrs[8] = {198, 18, 0, 1, 198, 18, 0, 2};
    p.insert(p.end(), addrs, addrs + 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) {
        sum += (p[i] << 8) | p[i + 1];
    }
    // Adds the carries back in for the ones' complement sum. For the 96-byte main mode message the
    // words add up to 0x211b5, which folds to 0x11b7, and its complement ee48 is stored.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    Put16(p, 500);
    Put16(p, 500);
    Put16(p, static_cast<uint16_t>(8 + isakmp.size()));
    Put16(p, 0);  // no UDP checksum
    p.insert(p.end(), isakmp.begin(), isakmp.end());
    return p;
}

bool HaveTshark() {
    return access("/usr/bin/tshark", X_OK) == 0;
}

TEST(IkeTshark, MainModeFirstMessageDecodes) {
    if (!HaveTshark()) {
        GTEST_SKIP() << "tshark not installed (scripts/setup installs it)";
    }
    // The golden message takes its buffers from the engine memory, so that has to be running
    // first.
    pelk::ipsc::StartMemoryForTest();
    const pelk_test::TempDir folder("ike_tshark");
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir(folder.path());
    std::filesystem::path pcap = dir / "mm1.pcap";
    {
        // The block ends the life of the stream, which flushes and closes the file before tshark
        // opens it.
        std::vector<uint8_t> pkt = Packet(ike_test::GoldenMainModeFirst());
        std::ofstream out(pcap, std::ios::binary);
        // The magic number tells the reader the byte order of the file, so the fields after it
        // must be little-endian too.
        PutLe32(out, 0xa1b2c3d4);
        out.write("\x02\x00\x04\x00", 4);  // version 2.4
        PutLe32(out, 0);
        PutLe32(out, 0);
        PutLe32(out, 65535);
        PutLe32(out, 101);  // raw IP
        // Packet record: 1 second, 0 microseconds, then the captured and the original length. They
        // are equal because the packet was not cut short.
        PutLe32(out, 1);
        PutLe32(out, 0);
        PutLe32(out, static_cast<uint32_t>(pkt.size()));
        PutLe32(out, static_cast<uint32_t>(pkt.size()));
        out.write(reinterpret_cast<const char *>(pkt.data()),
                  static_cast<std::streamsize>(pkt.size()));
    }
    // tshark keeps its profile under HOME; give it the temporary folder.
    std::string text = pelk_test::CommandOutput(
        "HOME=" + dir.string() + " timeout 60 /usr/bin/tshark -n -r " + pcap.string() + " -V 2>&1");
    // The checks for expected text come first: empty output or a tshark that failed to start would
    // pass the two searches for errors at the end.
    EXPECT_NE(text.find("Internet Security Association and Key Management Protocol"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Version: 1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Identity Protection (Main Mode)"), std::string::npos) << text;
    EXPECT_NE(text.find("Payload: Security Association"), std::string::npos) << text;
    EXPECT_NE(text.find("Payload: Vendor ID"), std::string::npos) << text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    // The open bracket text matches expert entries of error severity, so lesser notes from tshark
    // do not fail the test.
    EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text;
}

}  // namespace
