// What the phase-1 suites share: an initiator exchange on the engine's
// tables, received messages built from payload bytes, and an independent
// HMAC from the crypto library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_message.h"

namespace ike_test {

using Bytes = std::vector<uint8_t>;

struct Pl {
    uint8_t type;
    Bytes body;  // after the generic header
};

// The engine up, the phase-1 tables registered, the module's policy and
// peer set to main mode PSK (AES-192, SHA-1, group 2, 86400 s), addresses
// 198.18.0.2 (local) and 198.18.0.1 (gateway).
void StartEngine();
void StopEngine();
// A phase-1 initiator exchange with fixed cookies and its ISAKMP SA.
ike::exchange *NewExchange(uint8_t type);
// A received message of the exchange carrying the payloads in order.
ike::message *Received(ike::exchange *ex, const std::vector<Pl> &payloads);
// A message being built for the exchange.
ike::message *Outgoing(ike::exchange *ex);
Bytes Hmac(const char *md, const Bytes &key, const Bytes &data);
Bytes Digest(const char *md, const Bytes &data);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Raw(const uint8_t *p, size_t n);
// SA body with one proposal and the given transforms (attribute bytes).
Bytes SaBody(const std::vector<Bytes> &transforms);
// Phase-1 attribute bytes of a transform: ENC, [KEY_LENGTH], HASH, AUTH,
// GROUP, LIFE_TYPE, LIFE_DURATION.
Bytes Attrs(uint16_t enc, uint16_t key_bits, uint16_t hash, uint16_t auth, uint16_t group,
            uint32_t life);

extern std::vector<int> g_notifies;                             // notify types sent
extern std::vector<std::pair<uint64_t, std::string>> g_errors;  // log_error calls

}  // namespace ike_test
