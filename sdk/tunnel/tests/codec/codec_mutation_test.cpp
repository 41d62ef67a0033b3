// The fuzz entries over every truncation and every one-bit change of their
// good inputs. Each truncated or changed copy lives in a buffer of exactly its
// size, so ASan reports any read past it; the entries abort on a broken
// promise of a decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sdk/tunnel/codec/cnem_frame_const.h"
#include "sdk/tunnel/fuzz/codec/codec_fuzz_entry.h"

namespace pelk::tunnel::codec_fuzz {
// Names a parameter in test output by its target.
void PrintTo(const Target &target, std::ostream *os) {
    *os << target.name;
}
}  // namespace pelk::tunnel::codec_fuzz

namespace {

namespace fuzz = pelk::tunnel::codec_fuzz;

class CodecMutation : public ::testing::TestWithParam<fuzz::Target> {
protected:
    void SetUp() override { fuzz::install_quiet_log(); }
};

TEST_P(CodecMutation, GoodInputsPass) {
    const auto seeds = fuzz::good_inputs(GetParam().name);
    ASSERT_FALSE(seeds.empty());
    for (const auto &seed : seeds) {
        EXPECT_TRUE(GetParam().input(seed.bytes)) << seed.name;
    }
}

TEST_P(CodecMutation, EveryTruncationIsHandled) {
    size_t refused = 0;
    for (const auto &seed : fuzz::good_inputs(GetParam().name)) {
        for (size_t n = 0; n < seed.bytes.size(); ++n) {
            std::vector<uint8_t> cut(seed.bytes.begin(),
                                     seed.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            cut.shrink_to_fit();
            refused += GetParam().input(cut) ? 0 : 1;
        }
        // The empty input is always refused.
        EXPECT_FALSE(GetParam().input({})) << seed.name;
    }
    EXPECT_GT(refused, 0u);
}

// Every changed copy is decoded without a broken promise (the entry aborts
// on one); each good input has fields whose change is refused, and a decoder
// keeps nothing from the changed copies: the good input still passes after.
TEST_P(CodecMutation, EveryBitFlipIsHandled) {
    for (const auto &seed : fuzz::good_inputs(GetParam().name)) {
        std::vector<uint8_t> changed = seed.bytes;
        size_t refused = 0;
        for (size_t bit = 0; bit < changed.size() * 8; ++bit) {
            changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            refused += GetParam().input(changed) ? 0 : 1;
            changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        EXPECT_GT(refused, 0u) << seed.name;
        EXPECT_TRUE(GetParam().input(seed.bytes)) << seed.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tunnel, CodecMutation, ::testing::ValuesIn(fuzz::targets()),
                         [](const auto &info) { return std::string(info.param.name); });

// Cuts that matter: a decoder must refuse every input shorter than what its
// message needs, whatever the cut.
TEST(CodecMutationBounds, ShortInputsAreRefused) {
    fuzz::install_quiet_log();
    struct Case {
        const char *target;
        size_t below;  // every good input cut below this many bytes is refused
    };
    for (const Case &c : std::vector<Case>{{"tunnel_codec_frame_fuzzer", CNEM_MSG_HEAD_SIZE},
                                           {"tunnel_codec_netcfg_fuzzer", 188},
                                           {"tunnel_codec_datagram_fuzzer", 49},
                                           {"tunnel_codec_dhcp_reply_fuzzer", 240},
                                           {"tunnel_codec_dhcp_relay_fuzzer", 268}}) {
        const fuzz::Target *target = nullptr;
        for (const auto &t : fuzz::targets()) {
            if (std::string(t.name) == c.target) {
                target = &t;
            }
        }
        ASSERT_NE(target, nullptr) << c.target;
        for (const auto &seed : fuzz::good_inputs(c.target)) {
            for (size_t n = 0; n < std::min(c.below, seed.bytes.size()); ++n) {
                std::vector<uint8_t> cut(seed.bytes.begin(),
                                         seed.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                EXPECT_FALSE(target->input(cut)) << c.target << "/" << seed.name << " at " << n;
            }
        }
    }
}

// The committed seed corpora hold every good input, so the fuzzers start
// from the messages the tests know to be good.
TEST(CodecCorpus, HoldsEveryGoodInput) {
    const std::filesystem::path root = PELK_CODEC_CORPUS_DIR;
    for (const auto &t : fuzz::targets()) {
        std::set<std::vector<uint8_t>> files;
        for (const auto &entry : std::filesystem::directory_iterator(root / t.name)) {
            std::ifstream f(entry.path(), std::ios::binary);
            files.insert(std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {}));
        }
        for (const auto &seed : fuzz::good_inputs(t.name)) {
            EXPECT_TRUE(files.count(seed.bytes) == 1)
                << t.name << "/" << seed.name
                << " missing or changed: run tunnel_codec_seed_writer sdk/tunnel/fuzz/codec/corpus";
        }
    }
}

}  // namespace
