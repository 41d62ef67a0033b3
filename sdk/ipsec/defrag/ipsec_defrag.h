// IPv4 reassembly (RFC 791 section 3.2, RFC 815) of the inner datagrams that
// come out of the IPsec tunnel. Sessions are keyed by source, destination,
// protocol and identification, live in a fixed pool and are recycled least
// recently used first; there is no time-out: the pool is small and a stale
// session is the first to go.
//
// A fragment is checked before it is kept (IHL at least 5, total length at
// least the header and at most the buffer, reserved bit clear, DF clear,
// 8-byte multiples for all but the last piece), any overlap with a kept
// piece drops the new piece, and a datagram is rebuilt only when its pieces
// cover every byte from 0 to the end that the last piece names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/ipsc_base/mbuf/mbuf.h"

// Sessions in the pool.
inline constexpr size_t DEFRAG_SESSIONS = 64;
// Buckets of the session table.
inline constexpr size_t DEFRAG_BUCKETS = 65536;
// Headroom of a rebuilt datagram.
inline constexpr uint64_t DEFRAG_HEADROOM = 32;

// Flags of a session.
inline constexpr uint8_t DEFRAG_FIRST_SEEN = 0x1;
inline constexpr uint8_t DEFRAG_LAST_SEEN = 0x2;
inline constexpr uint8_t DEFRAG_REBUILT = 0x4;

// Results of Defrag_FragInsert.
inline constexpr uint32_t DEFRAG_KEPT = 0;
inline constexpr uint32_t DEFRAG_DROPPED = 1;
inline constexpr uint32_t DEFRAG_DELETE = 2;

// Creates the table, the pool and the sentinels (at IPsec task start); a
// second call starts from empty. 0, or 1 without memory.
uint32_t Defrag_Init();
// Frees every session and the table (at task stop).
void Defrag_Release();

// A fragment: its IPv4 header at ip, len bytes readable there. The caller
// keeps its buffer (every fragment is copied). Returns the rebuilt datagram
// as a new MBUF once complete, else null (kept or dropped).
MBUF *Defrag_IPDefrag(const uint8_t *ip, size_t len);

// True for a fragment: More Fragments set or a non-zero offset.
bool Defrag_IsFragment(const uint8_t *ip, size_t len);

// For tests: sessions in use, and the flags / received bytes of the session
// of a key (false when none).
size_t Defrag_SessionsInUse();
bool Defrag_SessionInfo(uint32_t src, uint32_t dst, uint8_t proto, uint16_t id, uint8_t *flags,
                        uint32_t *received);
