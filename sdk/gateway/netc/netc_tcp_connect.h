// The TCP part of a TLS connect, inside the connection layer.
//
// The addresses are the record's list (option 15), else its one gateway
// address, all on its gateway port. The connect's time is its limit
// (option 14) when one is set, else the TLS path's attempts and their waits.
// Every address but the last has one attempt's wait, or an even part of the
// time that is left if that is less, to answer; the last one has the rest.
//
// Without a limit one connect goes to each address and the kernel retries
// its SYN (1, 3, 7 s after the first); an address that refuses, or that no
// route reaches, makes way for the next one at once, and fails the connect
// when it is the last.
//
// With a limit the caller retries on its own schedule and wants the path the
// moment it is back: a fresh connect (a new socket and SYN) replaces the one
// in flight once that one's time is up, the first after one relaunch
// interval and each next one an interval later than the one before (1, 2,
// 3 s ...), so that a path that comes back is used within about that time
// instead of at the kernel's next SYN retry, and a slow path's late answer
// still finds its connect. Only one connect is in flight at a time: two
// SYNs answered together when the path comes back would leave the gateway a
// second connection closed without a word. A refusal or an unreachable
// network is tried again at the next fresh connect rather than ending the
// connect (while a link comes back, the route or the peer's port may refuse
// for a moment), unless the record's option 17 says a refusal ends it.

// The connection that answered takes the record's descriptor number (the
// channel id stays the descriptor), and its address becomes the record's
// gateway address.
#pragma once

#include <chrono>
#include <cstdint>

#include "sdk/gateway/netc/netc_socket.h"

// 0 once connected, else 1 (logged). `end`: when the connect's time is up.
uint32_t netc_tcp_connect(NetcSocket *sock, std::chrono::steady_clock::time_point end,
                          bool limited);
