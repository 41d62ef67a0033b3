// Phase 1's hostile-input entry over good gateway replies and a
// certificate, every truncation and every single bit flip of them:
// handled without a crash, an over-read or a leak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/fuzz/phase1/ike_phase1_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "platform/tests/support/mutation.h"
#include "platform/tests/support/seed_writer.h"

namespace {

TEST(IkePhase1FuzzEntry, GoodRepliesParseAndEveryMutationIsHandled) {
    pelk::ipsc::StartMemoryForTest();
    const auto seeds = ike::ike_phase1_seed_messages();
    ASSERT_EQ(seeds.size(), 6u);
    for (size_t i = 0; i + 1 < seeds.size(); i++) {
        EXPECT_EQ(ike::ike_phase1_entry(seeds[i].data(), seeds[i].size()), 0) << i;
    }
    for (const auto &s : seeds) {
        pelk_test::ForEachTruncation(s, [](const std::vector<uint8_t> &cut) {
            (void)ike::ike_phase1_entry(cut.data(), cut.size());
        });
        pelk_test::ForEachBitFlip(s, [](const std::vector<uint8_t> &flipped, size_t) {
            (void)ike::ike_phase1_entry(flipped.data(), flipped.size());
        });
    }
    // Regenerates the committed corpus when asked.
    if (const char *dir = std::getenv("PELK_IKE_PHASE1_SEED_DIR")) {
        ASSERT_TRUE(pelk_test::WriteNumberedSeeds(dir, seeds)) << dir;
    }
    ike::modp_groups_free();
}

}  // namespace
