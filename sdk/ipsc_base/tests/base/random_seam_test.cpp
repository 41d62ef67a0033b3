/*
 * Checks the replaceable source behind IPSC_RandBytes. Tests install a seeded or scripted source,
 * draw through the public call and compare the bytes, so the installation is tested along with the
 * generator. A source must outlive the time it is installed, which is why each is declared before
 * its scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_random.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using pelk::ipsc::LogRecorder;
using pelk::ipsc::ScopedRandom;
using pelk::ipsc::ScriptedRandom;
using pelk::ipsc::SeededRandom;

// The 0xEE filling makes bytes that a draw left unwritten stand out.
std::vector<uint8_t> Draw(size_t n) {
    std::vector<uint8_t> out(n, 0xEE);
    EXPECT_EQ(IPSC_RandBytes(out.data(), out.size()), 0u);
    return out;
}

TEST(RandomSeam, SystemSourceGivesFreshBytes) {
    const auto a = Draw(32);
    const auto b = Draw(32);
    EXPECT_NE(a, b);
    EXPECT_EQ(IPSC_RandBytes(nullptr, 0), 0u) << "nothing asked, nothing refused";
}

TEST(RandomSeam, SeededSourceReproducesItsSequence) {
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    for (auto *out : {&first, &second}) {
        // A new generator per pass restarts the sequence; both passes draw 1 + 3 + 8 + 13 + 64 =
        // 89 bytes.
        SeededRandom seeded(20240611);
        ScopedRandom scope(&seeded);
        // Draw sizes that do not divide the generator's 8-byte word.
        for (size_t n : {1u, 3u, 8u, 13u, 64u}) {
            const auto part = Draw(n);
            out->insert(out->end(), part.begin(), part.end());
        }
    }
    EXPECT_EQ(first, second);
    SeededRandom other(20240612);
    ScopedRandom scope(&other);
    EXPECT_NE(Draw(first.size()), first);
}

TEST(RandomSeam, ScriptedSourceRepeatsItsPattern) {
    ScriptedRandom scripted({0x11, 0x22, 0x33});
    ScopedRandom scope(&scripted);
    EXPECT_EQ(Draw(4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x11}));
    // The pattern position carries over between draws: the first ended on 0x11, so this one starts
    // at 0x22.
    EXPECT_EQ(Draw(2), (std::vector<uint8_t>{0x22, 0x33}));
    EXPECT_EQ(scripted.drawn(), 6u);
}

TEST(RandomSeam, FailedSourceLeavesNoRandomLookingBytes) {
    LogRecorder log;
    SeededRandom seeded(1);
    seeded.set_fail(true);
    ScopedRandom scope(&seeded);
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_EQ(IPSC_RandBytes(out.data(), out.size()), 1u);
    // The buffer held 0xEE before, so the failing call itself must have zeroed it.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR,
                        "[65535][Get random bytes failed][reason:random source error]"))
        << log.Dump();
    EXPECT_EQ(IPSC_RandBytes(nullptr, 4), 1u);
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IPSC, DDM_LOG_ERROR, "[reason:invalid parameter][line:"));
}

TEST(RandomSeam, SetRandomReturnsThePreviousAndNullRestoresTheSystem) {
    ScriptedRandom scripted({1});
    EXPECT_EQ(pelk::ipsc::SetRandom(&scripted), &pelk::ipsc::SystemRandom());
    // Uninstalls the local source before it goes out of scope.
    EXPECT_EQ(pelk::ipsc::SetRandom(nullptr), &scripted);
    EXPECT_EQ(pelk::ipsc::SetRandom(nullptr), &pelk::ipsc::SystemRandom());
}

}  // namespace
