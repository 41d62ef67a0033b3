// Damaged string tables: every seed of the fuzz corpus cut at each length and
// with each bit flipped, fed through the libFuzzer target's entry point. No
// input may crash or over-read (ASan watches); the check's verdict must agree
// with a plain parse and name a line inside the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/services/fuzz/string_table_fuzz_entry.h"
#include "platform/tests/support/mutation.h"

namespace pelk::app {
namespace {

using Seed = pelk_test::CorpusSeed;

std::vector<Seed> seeds() {
    return pelk_test::ReadCorpus(PELK_STRING_TABLE_CORPUS_DIR);
}

TEST(StringTableMutation, SeedsAreUsable) {
    const std::vector<Seed> all = seeds();
    ASSERT_GE(all.size(), 3u);
    for (const Seed &s : all) {
        const fuzz::Outcome o = fuzz::one_table(s.bytes.data(), s.bytes.size());
        EXPECT_TRUE(o.usable) << s.name;
        EXPECT_TRUE(o.consistent) << s.name;
    }
}

TEST(StringTableMutation, TruncatedAndFlippedSeedsAreJudgedConsistently) {
    for (const Seed &s : seeds()) {
        pelk_test::ForEachTruncation(s.bytes, [&](const std::vector<uint8_t> &cut) {
            EXPECT_TRUE(fuzz::one_table(cut.data(), cut.size()).consistent)
                << s.name << " cut to " << cut.size();
        });
        pelk_test::ForEachBitFlip(s.bytes, [&](const std::vector<uint8_t> &copy, size_t bit) {
            EXPECT_TRUE(fuzz::one_table(copy.data(), copy.size()).consistent)
                << s.name << " byte " << bit / 8 << " bit " << bit % 8;
        });
    }
}

}  // namespace
}  // namespace pelk::app
