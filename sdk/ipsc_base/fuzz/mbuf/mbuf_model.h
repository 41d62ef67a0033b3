// Runs a sequence of packet-buffer operations, read from bytes, on an MBUF
// and on a flat byte vector side by side, and checks after every step that
// both hold the same bytes, that the chain keeps its invariants, that a
// shared block is never written past its data or moved inside, and that all
// engine memory comes back at the end. The randomized model test and the
// libFuzzer target share this entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelk::mbuf_model {

// Starts the engine memory once and silences the log.
void Prepare();
// "" when every check held, else what went wrong first. Also reports the
// operations run.
std::string Run(std::span<const uint8_t> program, size_t *operations = nullptr);
// A program of `steps` operations drawn from a generator seeded with seed.
std::vector<uint8_t> RandomProgram(uint64_t seed, size_t steps);

}  // namespace pelk::mbuf_model
