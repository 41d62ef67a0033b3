// The GBK conversion's fuzz entry in the normal suite: seeds are texts of
// the conversion tests.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fuzz/gbk/gbk_fuzz.h"
#include "platform/fuzz/kit/fuzz_kit.h"

namespace {

TEST(GbkFuzz, SeedsAreTheTextsOfTheTests) {
    using Bytes = std::vector<uint8_t>;
    // The refused- names give files starting with seed-refused-, which run_mutations lets the
    // entry refuse. The others have to return 1, even text-before-a-cut, whose last sequence lacks
    // its third byte.
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "gbk_text_fuzzer",
        {{"subject", pelk::fuzz::text_bytes("CN=gw.test, O=Pelk")},
         {"zhong-between-ascii", Bytes{0x41, 0xE4, 0xB8, 0xAD, 0x42}},
         {"euro-e-acute-private-use", Bytes{0xE2, 0x82, 0xAC, 0xC3, 0xA9, 0xEE, 0x80, 0x80}},
         {"embedded-zero", Bytes{0x41, 0x00, 0x42}},
         {"text-before-a-cut", Bytes{0x41, 0xE4, 0xB8}},
         {"refused-four-byte-code", Bytes{0x41, 0xC3, 0xA5}},
         {"refused-bad-continuation", Bytes{0xE4, 0x41, 0x41}}});
}

// Needs the seed files on disk: with an empty corpus directory the test fails before utf8_text
// runs.
TEST(GbkFuzz, TextMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gbk_text_fuzzer", &gbk_fuzz::utf8_text);
}

}  // namespace
