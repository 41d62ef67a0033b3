// The normal suite's side of the fuzz targets: every entry point runs over
// its committed corpus, whole, cut at every length and with bits flipped,
// and the seed files are checked against the good messages the builders make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk::fuzz {

// A fuzz entry point: 1 when the input was accepted as a good message, 0 when
// it was refused. Refusing is never a fault; crashing or breaking an
// invariant (PELK_FUZZ_CHECK) is.
using Entry = int (*)(const uint8_t *data, size_t size);

struct CorpusFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every regular file of `dir`, sorted by name.
std::vector<CorpusFile> read_corpus(const std::string &dir);

// A good message to seed a target with: its file is seed-<name>.
struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Text seeds without their terminator.
std::vector<uint8_t> text_bytes(const std::string &text);

// Checks that corpus/<target>/ holds each seed byte for byte (a builder that
// changed its message fails here until the seeds are written again). With
// PELK_FUZZ_WRITE_SEEDS=1 in the environment the seed files are written
// instead. Seeds that hold fresh keys or certificates differ from run to
// run: with `exact` false only their presence is checked. Reports through
// gtest.
void check_seeds(const std::string &corpus_root, const std::string &target,
                 const std::vector<Seed> &seeds, bool exact = true);

// Runs `entry` over every file of corpus/<target>/: the whole file, every
// proper prefix, and one flipped bit per byte (every bit of each byte for
// files up to `all_bits_up_to` bytes). Seed files (seed-*) must be accepted
// whole, except the good messages that the reader refuses by design
// (seed-refused-*). Standard output is silenced during the runs: the engine's log
// facade marks every call there. Reports through gtest.
void run_mutations(const std::string &corpus_root, const std::string &target, Entry entry,
                   size_t all_bits_up_to = 512);

}  // namespace pelk::fuzz
