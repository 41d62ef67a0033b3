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
        for (size_t n = 0; n < s.size(); n++) {
            (void)ike::ipsec_doi_entry(s.data(), n);
        }
        for (size_t bit = 0; bit < s.size() * 8; bit++) {
            std::vector<uint8_t> flipped = s;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            (void)ike::ipsec_doi_entry(flipped.data(), flipped.size());
        }
    }
    // Regenerates the committed corpus when asked.
    if (const char *dir = std::getenv("PELK_IPSEC_DOI_SEED_DIR")) {
        for (size_t i = 0; i < seeds.size(); i++) {
            std::string path = std::string(dir) + "/seed-" + std::to_string(i + 1);
            FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(seeds[i].data(), 1, seeds[i].size(), f), seeds[i].size());
            std::fclose(f);
        }
    }
    ike::modp_groups_free();
}

}  // namespace
