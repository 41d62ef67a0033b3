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

namespace pelk::ios {
namespace {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (const auto &entry : std::filesystem::directory_iterator(PELK_FOUNDATION_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.push_back({entry.path().filename().string(),
                       std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
    return out;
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
        for (size_t len = 0; len < seed.bytes.size(); ++len) {
            const std::vector<uint8_t> cut(seed.bytes.begin(), seed.bytes.begin() + len);
            EXPECT_TRUE(run(cut).round_trip) << seed.name << " cut to " << len;
        }
    }
}

TEST(TextMutation, BitFlippedSeedsAreRefusedOrRoundTrip) {
    for (const Seed &seed : seeds()) {
        for (size_t i = 0; i < seed.bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> flipped = seed.bytes;
                flipped[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_TRUE(run(flipped).round_trip)
                    << seed.name << " byte " << i << " bit " << bit;
            }
        }
    }
}

}  // namespace
}  // namespace pelk::ios
