// Hostile-input entry of the UDP 4500 socket: one datagram through
// IKE_NATSock_Handler, with receive entries that check and free what they
// are handed (an IKE message, or an IPv4 packet of protocol 50 whose length
// and header checksum must hold).
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when the datagram was handed on, 1 when refused; a hand-off that breaks
// the framing rules traps.
int ipsc_nat_sock_entry(const uint8_t *data, size_t size);
