// Hostile-input entry points of the VPN framework's readers, shared by the
// libFuzzer targets and the mutation tests of the normal suite:
// - frames: the byte stream an app, the service or an extension receives;
// - settings: the tunnel settings an extension asks the service to apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelk::ios::ne::fuzz {

struct FrameOutcome {
    // Frames cut out of the input before it ended or broke.
    size_t frames = 0;
    bool malformed = false;
    // The same frames came out when the input arrived in pieces, and each
    // frame encoded again decoded to itself.
    bool consistent = true;
};
FrameOutcome frame_input(const uint8_t *data, size_t size);

struct SettingsOutcome {
    bool accepted = false;
    // Accepted settings written out and read again came back equal.
    bool round_trip = true;
};
SettingsOutcome settings_input(const uint8_t *data, size_t size);

// The good inputs the tests build, which make the seed corpora.
std::vector<std::pair<std::string, std::vector<uint8_t>>> frame_seeds();
std::vector<std::pair<std::string, std::vector<uint8_t>>> settings_seeds();

}  // namespace pelk::ios::ne::fuzz
