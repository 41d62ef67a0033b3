// Hostile-input entry of the IKE's reception: one received datagram through
// ike_handle_messages with an engine holding a ready ISAKMP SA and a
// main-mode exchange under the cookies 01..08 / 09..10, a DOI that accepts
// proposals of ESP with transform 1 or 12, and a 3DES key state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

int ike_transport_entry(const uint8_t *data, size_t size);

}  // namespace ike
