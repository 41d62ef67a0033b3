// Fuzz entry of the readers of the host's routing tables: the input is the
// text of /proc/net/route or of /proc/net/ipv6_route.
#pragma once

#include <cstddef>
#include <cstdint>

namespace route_fuzz {

// Runs the text through both readers. A text holding no line break can name
// no IPv4 default route (the table's first line is its header). 1 when
// either reader found a default route.
int route_tables(const uint8_t *data, size_t size);

}  // namespace route_fuzz
