// Shared by the reception pipeline and its payload validators.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct message;
struct payload;

// Payload type sets of a chain (RFC 2408 3.1, 3.4, 3.5).
enum rx_allowed_set { RX_SET_TOP, RX_SET_PROPOSAL, RX_SET_TRANSFORM };

// Parses the chain of payloads starting at start (an offset into part 0)
// with first type `type`, inside [start, end), indexing every payload under
// parent. The bytes consumed, or -1 once the message has been refused (its
// owner, the pipeline, ends it).
long rx_parse_chain(message *msg, payload *parent, uint8_t type, size_t start, size_t end,
                    rx_allowed_set set);

// Validates every payload of types 1 to 15; 0, or -1 once the message has
// been refused, with or without a notification (the pipeline ends it).
int rx_validate_payloads(message *msg);

// The payload's 16-bit length field.
uint16_t rx_payload_len(const payload &p);

}  // namespace ike
