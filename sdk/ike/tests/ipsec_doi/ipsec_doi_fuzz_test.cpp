// The IPsec DOI's hostile-input entry over good quick-mode replies, every
// truncation and every single bit flip of them: handled without a crash,
// an over-read or a leak.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/ike/dh/ike_dh.h"
#include "sdk/ike/fuzz/ipsec_doi/ipsec_doi_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "platform/tests/support/mutation.h"
#include "platform/tests/support/seed_writer.h"

namespace {

TEST(IpsecDoiFuzzEntry, GoodRepliesParseAndEveryMutationIsHandled) {
    pelk::ipsc::StartMemoryForTest();
    const auto seeds = ike::ipsec_doi_seed_messages();
    ASSERT_EQ(seeds.size(), 3u);
    for (const auto &s : seeds) {
        EXPECT_EQ(ike::ipsec_doi_entry(s.data(), s.size()), 0);
    }
    // The parser refuses a cut message with its notify type, never reads on.
    for (const auto &s : seeds) {
        pelk_test::ForEachTruncation(s, [](const std::vector<uint8_t> &cut) {
            (void)ike::ipsec_doi_entry(cut.data(), cut.size());
        });
        pelk_test::ForEachBitFlip(s, [](const std::vector<uint8_t> &flipped, size_t) {
            (void)ike::ipsec_doi_entry(flipped.data(), flipped.size());
        });
    }
    // Regenerates the committed corpus when asked.
    if (const char *dir = std::getenv("PELK_IPSEC_DOI_SEED_DIR")) {
        ASSERT_TRUE(pelk_test::WriteNumberedSeeds(dir, seeds)) << dir;
    }
    ike::modp_groups_free();
}

}  // namespace
