// One entry point for a hostile field text: every check of the profile
// forms runs on it, and every cut, and what they answer must hold together
// (a cut keeps a prefix within its limit, a name or address that passes
// holds only the characters it may, an address's problem names a part of
// it). The deterministic mutation test drives
// it with damaged copies of the seed corpus; the libFuzzer target drives it
// with its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk::app::fuzz {

struct ProfileChecksOutcome {
    bool validName;
    bool validAddress;
    bool validPort;
    // Every answer kept its promise.
    bool consistent;
};

ProfileChecksOutcome profile_checks_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
