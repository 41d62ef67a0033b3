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

namespace pelk::app::fuzz {
namespace {

std::map<std::string, std::vector<uint8_t>> seeds() {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto &e : std::filesystem::directory_iterator(PELK_PROFILE_CHECKS_CORPUS_DIR)) {
        std::ifstream in(e.path(), std::ios::binary);
        out[e.path().filename()] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                        std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(ProfileChecksMutation, TheSeedsPassTheirChecks) {
    struct Expect {
        bool name;
        bool address;
    };
    const std::map<std::string, Expect> expected = {
        {"name_ascii", {true, false}}, {"name_cjk", {true, false}},
        {"ipv4", {true, true}},        {"ipv4_leading_zeros", {true, true}},
        {"host_name", {false, true}},  {"host_with_port", {false, true}},
        {"port", {true, false}},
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
    for (const auto &[name, seed] : seeds()) {
        // Long enough to reach every cut.
        std::vector<uint8_t> bytes;
        while (bytes.size() < 160) {
            bytes.insert(bytes.end(), seed.begin(), seed.end());
        }
        for (const std::vector<uint8_t> *input :
             std::vector<const std::vector<uint8_t> *>{&seed, &bytes}) {
            for (size_t len = 0; len <= input->size(); ++len) {
                ASSERT_TRUE(profile_checks_one_input(input->data(), len).consistent)
                    << name << " cut to " << len;
            }
            std::vector<uint8_t> flipped = *input;
            for (size_t bit = 0; bit < flipped.size() * 8; ++bit) {
                flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                ASSERT_TRUE(profile_checks_one_input(flipped.data(), flipped.size()).consistent)
                    << name << " bit " << bit;
                flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
        }
    }
}

}  // namespace
}  // namespace pelk::app::fuzz
