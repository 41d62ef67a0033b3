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
#include "platform/tests/support/mutation.h"

namespace pelk::app::fuzz {
namespace {

std::vector<pelk_test::CorpusSeed> seeds() {
    return pelk_test::ReadCorpus(PELK_VPN_INFO_CORPUS_DIR);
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
    // References, not structured bindings: Clang 14 lets no lambda capture those.
    for (const auto &entry : seeds()) {
        const std::string &name = entry.name;
        const std::vector<uint8_t> &bytes = entry.bytes;
        pelk_test::ForEachTruncation(bytes, [&](const std::vector<uint8_t> &cut) {
            EXPECT_TRUE(vpn_info_one_input(cut.data(), cut.size()).consistent)
                << name << " cut to " << cut.size();
        });
        pelk_test::ForEachBitFlip(bytes, [&](const std::vector<uint8_t> &flipped, size_t bit) {
            EXPECT_TRUE(vpn_info_one_input(flipped.data(), flipped.size()).consistent)
                << name << " bit " << bit;
        });
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
