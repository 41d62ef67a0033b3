// One entry point for a hostile script file: it is read, and a script that
// reads must hold together: every step on a line of the file, in order, and
// each step written back as a line reads as the same step again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct ScriptOutcome {
    bool parsed;
    size_t steps;
    // Every promise above was kept.
    bool consistent;
};

ScriptOutcome script_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
