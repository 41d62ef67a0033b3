// One entry point for a hostile string table: the bytes are checked as the
// text lookup checks a table before it uses it. The deterministic mutation
// test drives it with damaged copies of the seed corpus; the libFuzzer
// target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct Outcome {
    // The check took the table as usable.
    bool usable;
    // The verdict agrees with a plain parse, and a reported line lies within
    // the text.
    bool consistent;
};

Outcome one_table(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
