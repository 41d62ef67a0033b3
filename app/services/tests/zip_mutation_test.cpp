// Damaged zip archives: every seed of the fuzz corpus cut at each length and
// with a bit of each byte flipped, checked as the password check reads an
// archive. No input may crash or over-read (ASan watches); the plain and the
// encrypted seeds pass whole with the corpus password, and an archive cut
// short of its central directory never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/services/fuzz/zip/zip_fuzz_entry.h"
#include "platform/tests/support/mutation.h"

namespace pelk::app {
namespace {

using Seed = pelk_test::CorpusSeed;

std::vector<Seed> seeds() {
    return pelk_test::ReadCorpus(PELK_ZIP_CORPUS_DIR);
}

TEST(ZipMutation, SeedsOpenWithTheCorpusPassword) {
    const std::vector<Seed> all = seeds();
    ASSERT_GE(all.size(), 5u);
    for (const Seed &s : all) {
        // minizip finds no central directory at offset 0, so it refuses an
        // archive without entries, which is its end record alone.
        EXPECT_EQ(fuzz::zip_one_input(s.bytes.data(), s.bytes.size()), s.name != "empty.zip")
            << s.name;
    }
}

TEST(ZipMutation, CutAndFlippedSeedsAreReadSafely) {
    for (const Seed &s : seeds()) {
        // A cut into the entries fails the check; minizip forgives a few
        // missing bytes at the very end, where only the end record lies.
        for (size_t len = 0; len + 22 < s.bytes.size(); ++len) {
            EXPECT_FALSE(fuzz::zip_one_input(s.bytes.data(), len)) << s.name << " cut to " << len;
        }
        for (size_t len = s.bytes.size() >= 22 ? s.bytes.size() - 22 : 0; len < s.bytes.size();
             ++len) {
            (void)fuzz::zip_one_input(s.bytes.data(), len);
        }
        // One bit of every byte, a different one from byte to byte.
        for (size_t i = 0; i < s.bytes.size(); ++i) {
            std::vector<uint8_t> copy = s.bytes;
            copy[i] ^= static_cast<uint8_t>(1u << (i % 8));
            (void)fuzz::zip_one_input(copy.data(), copy.size());
        }
    }
}

}  // namespace
}  // namespace pelk::app
