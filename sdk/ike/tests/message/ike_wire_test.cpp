// Golden messages through the received-message entry: accepted whole, and
// every truncation and every single bit flip handled without a crash or an
// over-read (ASan checks the latter).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/ike/tests/message/ike_golden.h"
#include "sdk/ike/fuzz/message/ike_message_entry.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "platform/tests/support/temp_dir.h"

namespace {

using namespace ike;

std::vector<std::vector<uint8_t>> Goldens() {
    return {ike_test::GoldenMainModeFirst(), ike_test::GoldenInformational(),
            ike_test::GoldenAggressive()};
}

int Parse(const std::vector<uint8_t> &m) {
    // An exact-size heap copy so that ASan catches a read past the end.
    std::vector<uint8_t> copy(m);
    return message_parse_entry(copy.data(), copy.size());
}

class IkeWire : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        free_before_ = pelk::ipsc::EngineMemoryFree();
    }
    void TearDown() override { EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_); }
    uint64_t free_before_ = 0;
    pelk::ipsc::LogRecorder log_;
};

TEST_F(IkeWire, GoldensParseAndFileTheirPayloads) {
    std::vector<uint8_t> m = ike_test::GoldenAggressive();
    message *msg = message_alloc(m.data(), static_cast<uint32_t>(m.size()));
    ASSERT_EQ(message_parse_payloads(msg), 0) << log_.Dump();
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_SA].size(), 1u);
    ASSERT_EQ(msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].size(), 1u);
    ASSERT_EQ(msg->payloads[ISAKMP_PAYLOAD_TRANSFORM].size(), 1u);
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_TRANSFORM].front().context,
              &msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].front());
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_PROPOSAL].front().context,
              &msg->payloads[ISAKMP_PAYLOAD_SA].front());
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_KEY_EXCH].size(), 1u);
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_NONCE].size(), 1u);
    EXPECT_EQ(msg->payloads[ISAKMP_PAYLOAD_ID].size(), 1u);
    EXPECT_EQ(msg->nat_d_payloads.size(), 1u);
    message_free(msg);
    for (const auto &g : Goldens()) {
        EXPECT_EQ(Parse(g), 0) << log_.Dump();
    }
}

TEST_F(IkeWire, RefusalsCarryTheirNotifyType) {
    std::vector<uint8_t> m = ike_test::GoldenInformational();
    struct Case {
        size_t at;
        uint8_t value;
        int rc;
    } cases[] = {
        {27, static_cast<uint8_t>(m.size() + 1), 30},  // header length beyond the datagram
        {16, 15, 1},                                   // SPILIST is refused
        {16, 99, 1},                                   // no such type
        {16, 2, 1},                                    // a bare proposal
        {31, 11, 16},                                  // NOTIFY length below its minimum
        {31, 0xff, 16},                                // NOTIFY length past the end
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = m;
        bad[c.at] = c.value;
        EXPECT_EQ(Parse(bad), c.rc) << "byte " << c.at;
    }
}

TEST_F(IkeWire, EveryTruncationAndBitFlipIsHandled) {
    for (const auto &g : Goldens()) {
        for (size_t n = 0; n < g.size(); n++) {
            std::vector<uint8_t> cut(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(Parse(cut), 0) << n;
        }
        for (size_t i = 0; i < g.size() * 8; i++) {
            std::vector<uint8_t> flipped = g;
            flipped[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
            (void)Parse(flipped);
        }
    }
}

// Writes the goldens as the fuzz target's seeds: into $IKE_WRITE_SEEDS when
// set, otherwise into a folder of the test's own that is removed afterwards,
// so the writer itself is checked on every run.
TEST_F(IkeWire, WritesSeedsThatReadBackWhole) {
    const char *asked = std::getenv("IKE_WRITE_SEEDS");
    const pelk_test::TempDir own("ike-seeds");
    const std::filesystem::path dir =
        asked != nullptr ? std::filesystem::path(asked) : std::filesystem::path(own.path());
    ASSERT_FALSE(dir.empty());
    int i = 0;
    for (const auto &g : Goldens()) {
        const auto path = dir / ("seed-" + std::to_string(++i));
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(g.data()),
                      static_cast<std::streamsize>(g.size()));
            ASSERT_TRUE(out.good()) << path;
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        EXPECT_EQ(back, g) << path;
        EXPECT_EQ(Parse(back), 0) << path;
    }
}

}  // namespace
