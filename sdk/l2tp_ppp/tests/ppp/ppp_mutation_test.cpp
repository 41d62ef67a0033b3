// The hostile-input entry over truncations and bit flips of golden frames,
// and the committed seed corpus against the golden frames.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sdk/l2tp_ppp/fuzz/ppp/ppp_fuzz_entry.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppMutationTest : public PppTest {};

void RunAll(const Bytes &b) {
    pelk::ppp_fuzz::RunDemux(b.data(), b.size());
    if (b.size() >= 8) {
        pelk::ppp_fuzz::RunLcpOptions(b.data() + 8, b.size() - 8);
        pelk::ppp_fuzz::RunIpcpOptions(b.data() + 8, b.size() - 8);
    }
    if (b.size() >= 4) {
        pelk::ppp_fuzz::RunAuthPackets(b.data() + 4, b.size() - 4);
    }
}

TEST_F(PppMutationTest, EveryTruncationOfEveryGoldenFrame) {
    for (const auto &g : pelk::ppp_fuzz::GoldenFrames()) {
        for (size_t n = 0; n <= g.bytes.size(); ++n) {
            RunAll(Bytes(g.bytes.begin(), g.bytes.begin() + static_cast<long>(n)));
        }
    }
}

TEST_F(PppMutationTest, EveryBitFlipOfEveryGoldenFrame) {
    for (const auto &g : pelk::ppp_fuzz::GoldenFrames()) {
        for (size_t i = 0; i < g.bytes.size() * 8; ++i) {
            Bytes b = g.bytes;
            b[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
            pelk::ppp_fuzz::RunDemux(b.data(), b.size());
        }
    }
}

TEST_F(PppMutationTest, LongOptionListsOfEveryTypeStayInBounds) {
    for (int type = 0; type < 256; ++type) {
        for (uint8_t length : {0, 1, 2, 3, 6, 200, 255}) {
            Bytes list;
            while (list.size() + 2 <= 192) {
                list.push_back(static_cast<uint8_t>(type));
                list.push_back(length);
                for (int k = 2; k < length && list.size() < 192; ++k) {
                    list.push_back(static_cast<uint8_t>(k));
                }
            }
            pelk::ppp_fuzz::RunLcpOptions(list.data(), list.size());
            pelk::ppp_fuzz::RunIpcpOptions(list.data(), list.size());
        }
    }
}

TEST_F(PppMutationTest, CommittedCorpusMatchesTheGoldenFrames) {
    const std::filesystem::path folder = std::filesystem::path(PPP_CORPUS_DIR) / "ppp_frame_fuzzer";
    for (const auto &g : pelk::ppp_fuzz::GoldenFrames()) {
        std::ifstream in(folder / g.name, std::ios::binary);
        ASSERT_TRUE(in) << "missing seed " << g.name << ": run ppp_seed_writer";
        const Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(ToHex(seed), ToHex(g.bytes)) << g.name;
    }
}

}  // namespace
