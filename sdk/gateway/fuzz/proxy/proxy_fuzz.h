// Fuzz entries of the proxy clients: the HTTP proxy's status line and header
// block, the SOCKS5 proxy's replies, and datagrams from a SOCKS5 UDP relay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proxy_fuzz {

// The reply text as the CONNECT step keeps it (cut to the reply buffer and
// terminated). 1 when the status line was usable.
int http_status(const uint8_t *data, size_t size);
// 1 for every header block (only a missing argument is refused); the fault
// is a crash or a challenge left unterminated.
int http_header(const uint8_t *data, size_t size);

// The proxy's replies in the order the negotiation reads them (2, 2, then 10
// bytes, or fewer when the input ends), for a CONNECT and a UDP ASSOCIATE
// with credentials at hand; requests go to a socket pair. 1 when both
// negotiations reached the ready step.
int socks5_reply(const uint8_t *data, size_t size);

// data[0]: bit 0 picks the sender (0 the relay, 1 another socket), bits 1 to
// 7 the size of the receive buffer; the rest is one datagram sent over
// loopback to the client's UDP socket, followed by a known datagram from the
// relay so that a dropped one never leaves the reader waiting. 1 when the
// fuzzed datagram was delivered.
int socks5_datagram(const uint8_t *data, size_t size);

}  // namespace proxy_fuzz
