// One received datagram through the message parser and, for every
// transform it carries, through the attribute walk. Shared by the wire
// suite (truncations and bit flips of golden messages) and the libFuzzer
// target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

// The parser's result: 0, or the ISAKMP notify type of the refusal.
int message_parse_entry(const uint8_t *data, size_t size);

}  // namespace ike
