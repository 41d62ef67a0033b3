// Fuzz entry of the gateway address parsers: the input is an address text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace addr_fuzz {

// Runs the text (up to its first zero byte) through every address function
// with output fields of their documented size followed by guard bytes; names
// are resolved by a fixed table, never by a name server. No write may pass a
// field, every written field is terminated, and a text that
// CAUTH_CheckGatewayText refuses hands no piece of itself out. 1 when the
// text splits into host and port.
int address_text(const uint8_t *data, size_t size);

}  // namespace addr_fuzz
