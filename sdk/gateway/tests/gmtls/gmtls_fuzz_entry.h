// One entry point for hostile input: the bytes a peer sends, fed to a fresh
// connection. The deterministic mutation test drives it with damaged copies
// of a recorded handshake; the libFuzzer target drives it with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_connection.h"

namespace pelk::gmtls::fuzz {

struct Outcome {
    State state;
    uint8_t alert_sent;
    uint8_t alert_received;
};

// data[0] picks the role under test (even: client, odd: server); the rest is
// what its peer sends. Both roles use fixed certificates (made once per
// process) and repeatable random sources, so a recorded peer stream replays.
Outcome one_input(const uint8_t *data, size_t size);

// A good exchange between the two roles as run by one_input: what the server
// sent to the client and what the client sent to the server.
struct Recorded {
    std::vector<uint8_t> server_to_client;
    std::vector<uint8_t> client_to_server;
};
const Recorded &recorded_exchange();

}  // namespace pelk::gmtls::fuzz
