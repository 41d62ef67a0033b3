// Damaged pictures: every seed of the PNG fuzz corpus decoded whole, cut at
// each length and with bits flipped, through the libFuzzer target's entry
// point. No input may crash or over-read (ASan watches); what the reader
// takes is a premultiplied raster with a size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ios_layer/uikit/fuzz/png_fuzz_entry.h"
#include "ios_layer/uikit/image.h"
#include "platform/tests/support/mutation.h"

namespace pelk::ui {
namespace {

using Seed = pelk_test::CorpusSeed;

std::vector<Seed> seeds() {
    return pelk_test::ReadCorpus(PELK_PNG_CORPUS_DIR);
}

fuzz::Outcome run(const std::vector<uint8_t> &bytes) {
    return fuzz::one_input(bytes.data(), bytes.size());
}

TEST(PngMutation, SeedsDecodeWhole) {
    const std::vector<Seed> all = seeds();
    ASSERT_GE(all.size(), 5u);
    for (const Seed &seed : all) {
        const fuzz::Outcome o = run(seed.bytes);
        EXPECT_TRUE(o.accepted) << seed.name;
        EXPECT_TRUE(o.sound) << seed.name;
    }
    // The check mark: 66 x 72 pixels, opaque blue at its stroke's middle.
    std::ifstream in(std::string(PELK_PNG_CORPUS_DIR) + "/select@3x.png", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::shared_ptr<Image> mark = Image::from_png_data(bytes, 3);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->size(), (Size{22, 24}));
    EXPECT_EQ(mark->pixel(27, 52), (Pixel{21, 126, 251, 255}));
}

TEST(PngMutation, TruncatedSeedsAreRefusedOrSound) {
    for (const Seed &seed : seeds()) {
        pelk_test::ForEachTruncation(seed.bytes, [&](const std::vector<uint8_t> &cut) {
            const fuzz::Outcome o = run(cut);
            EXPECT_TRUE(o.sound) << seed.name << " cut to " << cut.size();
            // Without its image data a picture is no picture.
            if (cut.size() < 40) {
                EXPECT_FALSE(o.accepted) << seed.name << " cut to " << cut.size();
            }
        });
    }
}

TEST(PngMutation, BitFlippedSeedsAreRefusedOrSound) {
    // Bits 0, 3 and 6 of each byte: the decoder is slow under ASan.
    constexpr uint8_t kBits = 0x49;
    for (const Seed &seed : seeds()) {
        pelk_test::ForEachBitFlip(
            seed.bytes,
            [&](const std::vector<uint8_t> &flipped, size_t bit) {
                EXPECT_TRUE(run(flipped).sound)
                    << seed.name << " byte " << bit / 8 << " bit " << bit % 8;
            },
            kBits);
    }
}

TEST(PngMutation, AHeaderPastTheRasterLimitIsRefusedUnread) {
    // A valid header of 65536 x 65536 pixels: refused before any allocation.
    std::ifstream in(std::string(PELK_PNG_CORPUS_DIR) + "/set1.png", std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(bytes.size(), 33u);
    const std::vector<uint8_t> huge = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    std::copy(huge.begin(), huge.end(), bytes.begin() + 16);
    // The header's CRC-32 (over type and data, bytes 12 to 28) made right
    // again, so that only the size refuses it.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        bytes[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    }
    EXPECT_FALSE(run(bytes).accepted);
    // The same header with the picture's own size is taken.
    const std::vector<uint8_t> own = {0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x16};
    std::copy(own.begin(), own.end(), bytes.begin() + 16);
    crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        bytes[29 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    }
    EXPECT_TRUE(run(bytes).accepted);
}

}  // namespace
}  // namespace pelk::ui
