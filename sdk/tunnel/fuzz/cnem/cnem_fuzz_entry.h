// Hostile-input entry of the tunnel module: a byte stream of the TLS channel,
// cut into reads of varying size and reassembled into frames. The entry
// aborts when the reader breaks one of its promises (a frame that is not
// whole, a frame past 16384 bytes, a broken stream that recovers, a buffer
// that fills up). The libFuzzer target calls it with its own input; the gtest
// suite with every truncation and one-bit change of the good streams below,
// which are also the committed seed corpus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelk::tunnel::cnem_fuzz {

inline constexpr uint32_t kSession = 0x0A0B0C0D;

// First byte: read size minus one; the rest: the stream. Gives the number of
// frames taken before the stream ended or broke.
size_t frame_stream_input(std::span<const uint8_t> data);

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<Seed> good_streams();

inline constexpr const char *kTarget = "tunnel_cnem_frame_reader_fuzzer";

}  // namespace pelk::tunnel::cnem_fuzz
