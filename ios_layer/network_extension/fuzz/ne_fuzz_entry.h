// Hostile-input entry points of the VPN framework's readers, shared by the
// libFuzzer targets and the mutation tests of the normal suite:
// - frames: the byte stream an app, the service or an extension receives;
// - settings: the tunnel settings an extension asks the service to apply;
// - store: configurations as the service reads them (save requests, its
//   file at start-up) and as the app reads them (load-all answers). The
//   first byte picks the reader;
// - service: an app's requests to a running service, through its
//   connection, its dispatch and its store.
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

struct StoreOutcome {
    // Records accepted (saved, read from the file, or read by the app).
    size_t accepted = 0;
    // After each accepted save and each start-up, a fresh store read the
    // file back the same and the app read the load-all answer whole; each
    // record the app read came back the same when written out again.
    bool consistent = true;
};
// The first byte: 0 save requests, 1 a configurations file, 2 answers to
// the app. Uses a folder of its own under /dev/shm (else /tmp), removed at
// exit.
StoreOutcome store_input(const uint8_t *data, size_t size);

struct ServiceOutcome {
    // Answers the service sent, and configurations it kept.
    size_t answers = 0;
    size_t stored = 0;
    // Every frame the service sent read whole; each request of the input
    // was answered once and in order (a connection the service cut got a
    // first part of them); what it kept reached the app whole and is what
    // its file holds.
    bool consistent = true;
};
// The input is what an app writes on its connection to a running pelkvpnd:
// with the first byte even, the bytes after it as they are; odd, a frame
// grown to a size the input names, then the rest (service_fuzz_entry.cpp).
// The service, one for the process, keeps its files under /dev/shm (else
// /tmp), removed at exit; each input starts from an empty store.
ServiceOutcome service_input(const uint8_t *data, size_t size);

// The good inputs the tests build, which make the seed corpora.
std::vector<std::pair<std::string, std::vector<uint8_t>>> frame_seeds();
std::vector<std::pair<std::string, std::vector<uint8_t>>> settings_seeds();
std::vector<std::pair<std::string, std::vector<uint8_t>>> store_seeds();
std::vector<std::pair<std::string, std::vector<uint8_t>>> service_seeds();

}  // namespace pelk::ios::ne::fuzz
