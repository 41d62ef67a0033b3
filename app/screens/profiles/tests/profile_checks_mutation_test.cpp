// The checks and cuts of the profile forms over every truncation and every
// single bit flip of good field texts, and over long texts made of them:
// never a crash, and every answer keeps its promise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/screens/profiles/fuzz/profile_checks_fuzz_entry.h"
#include "platform/tests/support/mutation.h"

namespace pelk::app::fuzz {
namespace {

std::vector<pelk_test::CorpusSeed> seeds() {
    return pelk_test::ReadCorpus(PELK_PROFILE_CHECKS_CORPUS_DIR);
}

TEST(ProfileChecksMutation, TheSeedsPassTheirChecks) {
    struct Expect {
        bool name;
        bool address;
    };
    const std::map<std::string, Expect> expected = {
        {"name_ascii", {true, false}},
        {"name_cjk", {true, false}},
        {"ipv4", {true, true}},
        {"ipv4_leading_zeros", {true, true}},
        {"host_name", {false, true}},
        {"host_with_port", {false, true}},
        {"port", {true, false}},
        {"virtual_gateway", {false, true}},
        {"port_with_path", {false, true}},
        {"broken_scheme", {false, true}},
        {"space_port", {false, false}},
        {"ipv6", {false, true}},
        {"ipv6_bracketed_port", {false, false}},
    };
    const auto all = seeds();
    ASSERT_EQ(all.size(), expected.size());
    for (const auto &[name, bytes] : all) {
        const ProfileChecksOutcome o = profile_checks_one_input(bytes.data(), bytes.size());
        EXPECT_TRUE(o.consistent) << name;
        EXPECT_EQ(o.validName, expected.at(name).name) << name;
        EXPECT_EQ(o.validAddress, expected.at(name).address) << name;
    }
}

TEST(ProfileChecksMutation, TruncationsBitFlipsAndLongTextsHold) {
    // References, not structured bindings: Clang 14 lets no lambda capture those.
    for (const auto &entry : seeds()) {
        const std::string &name = entry.name;
        const std::vector<uint8_t> &seed = entry.bytes;
        // Long enough to reach every cut.
        std::vector<uint8_t> bytes;
        while (bytes.size() < 160) {
            bytes.insert(bytes.end(), seed.begin(), seed.end());
        }
        for (const std::vector<uint8_t> *input :
             std::vector<const std::vector<uint8_t> *>{&seed, &bytes}) {
            // Every cut, and the whole text.
            pelk_test::ForEachTruncation(*input, [&](const std::vector<uint8_t> &cut) {
                EXPECT_TRUE(profile_checks_one_input(cut.data(), cut.size()).consistent)
                    << name << " cut to " << cut.size();
            });
            EXPECT_TRUE(profile_checks_one_input(input->data(), input->size()).consistent) << name;
            pelk_test::ForEachBitFlip(*input, [&](const std::vector<uint8_t> &flipped, size_t bit) {
                EXPECT_TRUE(profile_checks_one_input(flipped.data(), flipped.size()).consistent)
                    << name << " bit " << bit;
            });
        }
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
