// Seeded random programs of packet-buffer operations, checked step by step
// against a flat byte vector (the entry the fuzz target runs), and the
// mutations of one program at every length.
#include <gtest/gtest.h>

#include "sdk/ipsc_base/fuzz/mbuf/mbuf_model.h"

namespace {

TEST(MbufModel, SeededProgramsMatchAFlatBuffer) {
    pelk::mbuf_model::Prepare();
    size_t total = 0;
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        const auto program = pelk::mbuf_model::RandomProgram(seed, 60);
        size_t ran = 0;
        const std::string error = pelk::mbuf_model::Run(program, &ran);
        ASSERT_EQ(error, "") << "seed " << seed;
        total += ran;
    }
    // A program whose first headroom is above 2048 ends at the refused create;
    // the others run all their operations.
    EXPECT_GT(total, 280u * 60u);
}

TEST(MbufModel, TruncatedAndFlippedProgramsStayConsistent) {
    pelk::mbuf_model::Prepare();
    const auto program = pelk::mbuf_model::RandomProgram(7, 30);
    for (size_t cut = 0; cut <= program.size(); ++cut) {
        ASSERT_EQ(pelk::mbuf_model::Run({program.data(), cut}), "") << "cut at " << cut;
    }
    for (size_t bit = 0; bit < program.size() * 8; bit += 3) {
        auto flipped = program;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(pelk::mbuf_model::Run(flipped), "") << "bit " << bit;
    }
}

}  // namespace
