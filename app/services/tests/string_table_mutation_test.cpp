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

namespace pelk::app {
namespace {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (const auto &entry : std::filesystem::directory_iterator(PELK_STRING_TABLE_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.push_back({entry.path().filename().string(),
                       std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
    return out;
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
        for (size_t len = 0; len < s.bytes.size(); ++len) {
            EXPECT_TRUE(fuzz::one_table(s.bytes.data(), len).consistent)
                << s.name << " cut to " << len;
        }
        for (size_t i = 0; i < s.bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> copy = s.bytes;
                copy[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_TRUE(fuzz::one_table(copy.data(), copy.size()).consistent)
                    << s.name << " byte " << i << " bit " << bit;
            }
        }
    }
}

}  // namespace
}  // namespace pelk::app
