// One entry point for hostile text: the bytes of a user-defaults file, an
// info dictionary or a string table, fed to the JSON value reader, and the
// same bytes read as a number, a truth value and a property list. The deterministic mutation
// test drives it with damaged copies of the seed corpus; the libFuzzer
// target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::ios::fuzz {

struct Outcome {
    // The JSON reader took the input as a value.
    bool accepted;
    // An accepted value, written and read back, came back equal.
    bool round_trip;
};

Outcome one_input(const uint8_t *data, size_t size);

}  // namespace pelk::ios::fuzz
