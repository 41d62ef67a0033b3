// A fake DOI, datagram builders and a recording send call for the reception
// and sending suites.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/ike/crypto/ike_crypto.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/exchange/ike_sa.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/transport/ike_transport.h"

namespace ike_test {

using Bytes = std::vector<uint8_t>;

inline const uint8_t kICookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
inline const uint8_t kRCookie[8] = {9, 10, 11, 12, 13, 14, 15, 16};
inline const uint8_t kKey[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01,
                                 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89};
inline const uint8_t kIv[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

struct Payload {
    uint8_t type;
    Bytes body;  // after the generic header
};

// A message: header fields and a payload chain with lengths filled in.
struct Datagram {
    uint8_t rcookie_zero = 0;
    uint8_t version = 0x10;
    uint8_t exch_type = 2;
    uint8_t flags = 0;
    uint32_t msgid = 0;
    std::vector<Payload> payloads;
    Bytes Build() const;
};

Bytes SaBody(std::initializer_list<Bytes> proposals);
Bytes Proposal(uint8_t no, uint8_t next, std::initializer_list<Bytes> transforms);
Bytes Transform(uint8_t no, uint8_t next);
Bytes NotifyBody(uint16_t type, uint8_t spi_sz = 0);

// What the fake DOI and the send call saw.
struct Seen {
    std::vector<uint16_t> notifications;
    std::vector<Bytes> notify_spis;
    std::vector<Bytes> sent;  // datagrams handed to the send call
    std::vector<uint64_t> sent_flags;
    std::vector<uint32_t> sent_at;  // seconds on the IKE clock
    std::vector<uint16_t> doi_notify_asked;
    std::vector<int> recv_steps;
    int step_fail = 0;
    int giveups = 0;
};
extern Seen g_seen;

// Registers the fake DOI (id 1), wires the send call and the notification
// recorder, and starts the engine's tables.
void StartEngine();
void StopEngine();

// A ready ISAKMP SA with kICookie/kRCookie and a phase-1 exchange of type
// type under the same cookies at step step, initiator.
ike::exchange *Phase1(uint8_t type, uint8_t step, ike::sa **sa_out = nullptr);
ike::keystate *TestKeystate();

int Handle(const Bytes &dgram);

}  // namespace ike_test
