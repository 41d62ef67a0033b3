// The informational area's hostile-input entry over good messages, every
// truncation and every single bit flip of them: handled without a crash,
// an over-read or a leak.
#include <gtest/gtest.h>

#include <vector>

#include "sdk/ike/fuzz/info/ike_info_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

namespace {

TEST(IkeInfoFuzzEntry, GoodMessagesPassAndEveryMutationIsHandled) {
    pelk::ipsc::StartMemoryForTest();
    const uint64_t free_before = pelk::ipsc::EngineMemoryFree();
    const auto seeds = ike::info_world::SeedMessages();
    ASSERT_EQ(seeds.size(), 6u);
    for (const auto &s : seeds) {
        EXPECT_EQ(ike::ike_info_entry(s.bytes.data(), s.bytes.size()), 0) << s.name;
    }
    for (const auto &s : seeds) {
        for (size_t n = 0; n < s.bytes.size(); n++) {
            (void)ike::ike_info_entry(s.bytes.data(), n);
        }
        for (size_t bit = 0; bit < s.bytes.size() * 8; bit++) {
            std::vector<uint8_t> flipped = s.bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            (void)ike::ike_info_entry(flipped.data(), flipped.size());
        }
    }
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before) << "memory leaked";
}

}  // namespace
