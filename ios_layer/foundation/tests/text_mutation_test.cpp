// Damaged stored text: every seed of the fuzz corpus cut at each length and
// with each bit flipped, fed through the libFuzzer target's entry point. No
// input may crash or over-read (ASan watches), and every value the reader
// accepts must write and read back unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ios_layer/foundation/fuzz/text_fuzz_entry.h"
#include "platform/tests/support/mutation.h"

namespace pelk::ios {
namespace {

using Seed = pelk_test::CorpusSeed;

std::vector<Seed> seeds() {
    return pelk_test::ReadCorpus(PELK_FOUNDATION_CORPUS_DIR);
}

fuzz::Outcome run(const std::vector<uint8_t> &bytes) {
    return fuzz::one_input(bytes.data(), bytes.size());
}

TEST(TextMutation, SeedsAreAcceptedWhole) {
    const std::vector<Seed> all = seeds();
    ASSERT_GE(all.size(), 4u);
    for (const Seed &seed : all) {
        const fuzz::Outcome o = run(seed.bytes);
        // number.txt is no JSON; it serves the number readings, the .plist
        // seeds the property-list reader.
        const bool json = seed.name != "number.txt" && !seed.name.ends_with(".plist");
        EXPECT_EQ(o.accepted, json) << seed.name;
        EXPECT_TRUE(o.round_trip) << seed.name;
    }
}

TEST(TextMutation, TruncatedSeedsAreRefusedOrRoundTrip) {
    for (const Seed &seed : seeds()) {
        pelk_test::ForEachTruncation(seed.bytes, [&](const std::vector<uint8_t> &cut) {
            EXPECT_TRUE(run(cut).round_trip) << seed.name << " cut to " << cut.size();
        });
    }
}

TEST(TextMutation, BitFlippedSeedsAreRefusedOrRoundTrip) {
    for (const Seed &seed : seeds()) {
        pelk_test::ForEachBitFlip(seed.bytes, [&](const std::vector<uint8_t> &flipped, size_t bit) {
            EXPECT_TRUE(run(flipped).round_trip)
                << seed.name << " byte " << bit / 8 << " bit " << bit % 8;
        });
    }
}

}  // namespace
}  // namespace pelk::ios
