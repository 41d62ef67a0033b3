// The "vpnInfo" reader and the list's changes over every truncation and
// every single bit flip of the seed items: never a crash, and every list
// read is changed as promised.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app/services/fuzz/profiles/vpn_info_fuzz_entry.h"
#include "extension/shared/console.h"

namespace pelk::app::fuzz {
namespace {

std::map<std::string, std::vector<uint8_t>> seeds() {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto &e : std::filesystem::directory_iterator(PELK_VPN_INFO_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    }
    return out;
}

class VpnInfoMutationTest : public ::testing::Test {
protected:
    void SetUp() override { ext::set_console_enabled(false); }
    void TearDown() override { ext::set_console_enabled(true); }
};

TEST_F(VpnInfoMutationTest, TheSeedsReadAsTheirProfiles) {
    const std::map<std::string, size_t> expected = {{"two_profiles.bplist", 2},
                                                    {"one_profile.bplist", 1},
                                                    {"empty_list.bplist", 0},
                                                    {"mixed_entries.bplist", 3},
                                                    {"not_a_list.bplist", 0}};
    const auto all = seeds();
    ASSERT_EQ(all.size(), expected.size());
    for (const auto &[name, bytes] : all) {
        const VpnInfoOutcome o = vpn_info_one_input(bytes.data(), bytes.size());
        EXPECT_TRUE(o.consistent) << name;
        EXPECT_EQ(o.profiles, expected.at(name)) << name;
    }
}

TEST_F(VpnInfoMutationTest, TruncationsAndBitFlipsAreReadSafely) {
    for (const auto &[name, bytes] : seeds()) {
        for (size_t len = 0; len < bytes.size(); ++len) {
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
            ASSERT_TRUE(vpn_info_one_input(cut.data(), cut.size()).consistent)
                << name << " cut to " << len;
        }
        std::vector<uint8_t> flipped = bytes;
        for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ASSERT_TRUE(vpn_info_one_input(flipped.data(), flipped.size()).consistent)
                << name << " bit " << bit;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
