// The result reader of the connection forms over every truncation and
// every single bit flip of the seed records: never a crash, and every
// reader stays within its table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/screens/connection/fuzz/connection_results_fuzz_entry.h"
#include "extension/shared/console.h"

namespace pelk::app::fuzz {
namespace {

std::map<std::string, std::vector<uint8_t>> seeds() {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto &e : std::filesystem::directory_iterator(PELK_CONNECTION_RESULTS_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    }
    return out;
}

class ConnectionResultsMutationTest : public ::testing::Test {
protected:
    void SetUp() override { ext::set_console_enabled(false); }
    void TearDown() override { ext::set_console_enabled(true); }
};

TEST_F(ConnectionResultsMutationTest, TheSeedsReadAsTheirCodes) {
    const std::map<std::string, uint32_t> expected = {
        {"auth_success_alarm.bplist", 0x20000}, {"auth_first_login.bplist", 0x30006},
        {"cnem_tunnel_up.bplist", 0x70000},     {"cnem_failure.bplist", 0x70001},
        {"modify_password.bplist", 0x40008},    {"no_result.bplist", 0}};
    const auto all = seeds();
    ASSERT_EQ(all.size(), expected.size());
    for (const auto &[name, bytes] : all) {
        const ConnectionResultsOutcome o = connection_results_one_input(bytes.data(), bytes.size());
        EXPECT_TRUE(o.record) << name;
        EXPECT_TRUE(o.consistent) << name;
        EXPECT_EQ(o.code, expected.at(name)) << name;
    }
}

TEST_F(ConnectionResultsMutationTest, TruncationsAndBitFlipsAreReadSafely) {
    for (const auto &[name, bytes] : seeds()) {
        for (size_t len = 0; len < bytes.size(); ++len) {
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
            ASSERT_TRUE(connection_results_one_input(cut.data(), cut.size()).consistent)
                << name << " cut to " << len;
        }
        std::vector<uint8_t> flipped = bytes;
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_TRUE(connection_results_one_input(flipped.data(), flipped.size()).consistent)
                << name << " bit " << bit;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
