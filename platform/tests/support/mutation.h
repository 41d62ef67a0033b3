// Deterministic damage of known-good inputs for the mutation suites: every
// proper prefix (a truncation at each length) and single-bit flips. A reader
// must refuse or accept each without a fault; what it must do with a
// particular mutant stays the caller's check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

// Calls visit(cut) for each prefix of good shorter than good, the empty one
// first (cut.size() is where it was cut). Bytes is a contiguous container of
// bytes (std::vector<uint8_t>, std::string).
template <typename Bytes, typename Visit>
void ForEachTruncation(const Bytes &good, Visit &&visit) {
    for (size_t len = 0; len < good.size(); ++len) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        visit(cut);
    }
}

// Calls visit(flipped, bit) for good with one bit flipped: bit / 8 is the
// byte, bit % 8 the bit in it. Every bit by default; `bits` picks which bits
// of each byte (bit 0 is the lowest), for suites whose reader is slow.
template <typename Bytes, typename Visit>
void ForEachBitFlip(const Bytes &good, Visit &&visit, uint8_t bits = 0xff) {
    Bytes flipped = good;
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        const auto mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((bits & mask) == 0) {
            continue;
        }
        auto &byte = flipped[bit / 8];
        byte = static_cast<typename Bytes::value_type>(static_cast<uint8_t>(byte) ^ mask);
        visit(static_cast<const Bytes &>(flipped), bit);
        byte = good[bit / 8];
    }
}

// A seed's name as a test name ("last-first-0" -> "last_first_0"): gtest
// takes letters, digits and underscores only.
inline std::string CaseName(std::string name) {
    for (char &c : name) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = word ? c : '_';
    }
    return name;
}

// One file of a fuzz target's seed corpus.
struct CorpusSeed {
    std::string name;  // the file name
    std::vector<uint8_t> bytes;
};

// Every file of the corpus folder, by name; empty when there is none.
std::vector<CorpusSeed> ReadCorpus(const std::string &folder);

}  // namespace pelk_test
