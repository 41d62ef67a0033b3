// Hostile-input entry of IPv4 reassembly: a sequence of fragments, each
// [16-bit length][that many bytes], fed to a fresh reassembly table. It
// aborts when reassembly breaks a promise: a rebuilt datagram that is not a
// whole IPv4 packet with a zero fragment field, or more sessions in use than
// the pool holds. The gtest suite runs it over every truncation and bit flip
// of the good sequences, which are also the committed seed corpus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelk::ipsec::defrag_fuzz {

// Returns the number of datagrams rebuilt.
size_t fragment_sequence(std::span<const uint8_t> data);

// An IPv4/UDP datagram of payload bytes and its fragments.
std::vector<uint8_t> Datagram(uint16_t id, size_t payload, uint8_t proto = 17);
// The fragment of datagram covering payload bytes [offset, offset + len).
std::vector<uint8_t> Fragment(const std::vector<uint8_t> &datagram, size_t offset, size_t len,
                              bool more);
// Fragments in the entry's input format.
std::vector<uint8_t> Sequence(const std::vector<std::vector<uint8_t>> &fragments);

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<Seed> good_sequences();

inline constexpr const char *kTarget = "ipsec_defrag_fuzzer";

}  // namespace pelk::ipsec::defrag_fuzz
