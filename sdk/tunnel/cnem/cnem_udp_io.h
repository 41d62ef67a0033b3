// Batched I/O on the UDP tunnel's connected socket: the datagrams of one
// batch of packets leave in as few sendmmsg calls as the kernel takes them,
// and the datagrams waiting on the socket are read with recvmmsg, so that a
// datagram costs no system call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Datagrams handed to the kernel in one call at most. It bounds the message
// headers kept on the stack and the time one call keeps the caller.
inline constexpr size_t CNEM_UDP_IO_BURST = 64;
// Bytes asked for the socket's send buffer: room for several batches of
// full-size datagrams (about 2.3 KiB of kernel memory each) while the link
// drains them.
inline constexpr int CNEM_UDP_SEND_BUFFER = 1 << 20;
// Bytes asked for its receive buffer, which the kernel doubles for its own
// bookkeeping: 8 MiB, as much as the gateway's socket has, holds about
// 3,600 full-size datagrams, 13 ms of a 3 Gbit/s download. The gateway
// sends in bursts as fast as its kernel takes them, and on a machine of two
// cores the reader shares its core with the applications and the kernel's
// own receive work: a reader kept off its core for a scheduler slice must
// find the burst still queued, since each datagram lost is a segment the
// inner TCP stream sends again (and halves its window for).
inline constexpr int CNEM_UDP_RECEIVE_BUFFER = 4 << 20;

// A segmented send (UDP_SEGMENT) carries this many datagrams at most, and
// this many bytes of them (the kernel's limits: 64 segments in older
// kernels, one IPv4 datagram's worth of payload).
inline constexpr size_t CNEM_UDP_GSO_SEGMENTS = 64;
inline constexpr size_t CNEM_UDP_GSO_BYTES = 65000;
// Bytes of IPv4 (no options) and UDP header around a datagram's payload.
inline constexpr size_t CNEM_UDP_IPV4_OVERHEAD = 20 + 8;

struct CnemUdpSendResult {
    size_t sent = 0;     // datagrams the kernel took, always the first ones
    size_t refused = 0;  // datagrams that did not leave
    int error = 0;       // errno of the last refusal; 0 when none
};

// Sends each datagram once, in order, without blocking in the kernel. When
// the socket's send buffer is full it waits up to `wait_ms` for room (poll)
// and refuses what still waits when that time is up. A datagram the kernel
// refuses on its own (a pending ICMP error, no buffer space, too long) is
// refused alone and the ones after it go on. sent + refused is always the
// number of datagrams.
//
// With `segment` pointing at true (a UDP socket), each run of datagrams of
// one size leaves in one segmented send (UDP_SEGMENT): the kernel takes the
// run through its stack once and cuts it into the same datagrams on the
// wire. Only datagrams that fit the path in one IPv4 packet (the socket's
// IP_MTU) are segmented: the kernel refuses a segmented send of longer ones
// whole, while it fragments the same datagrams sent one per message, so
// those leave one per message and arrive fragmented. A refusal of a
// segmented send for another reason refuses the run. When the kernel cannot
// segment for this socket, *segment becomes false and the datagrams go one
// by one.
CnemUdpSendResult CNEM_UdpSendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams,
                                    uint32_t wait_ms, bool *segment = nullptr);

struct CnemUdpDatagram {
    size_t length = 0;       // bytes in the slot
    bool truncated = false;  // the datagram was longer than its slot
};

// Reads the datagrams waiting on `fd` without waiting, up to one per slot
// (and CNEM_UDP_IO_BURST), into `slots`; `out` (as long as `slots`) gets
// each one's length. Returns how many were read: 0 when none waits or the
// read failed (an ICMP refusal, for one; the next datagram may still come).
size_t CNEM_UdpRecvBatch(int fd, std::span<const std::span<uint8_t>> slots,
                         std::span<CnemUdpDatagram> out);

// The MTU of the path of the connected socket `fd` as the kernel holds it
// (IP_MTU: the route's link, or a smaller size an ICMP "fragmentation
// needed" taught it); 0 when unknown (not connected, not IPv4).
size_t CNEM_UdpPathMtu(int fd);

// Asks for CNEM_UDP_SEND_BUFFER and CNEM_UDP_RECEIVE_BUFFER bytes of send
// and receive buffer: beyond the host's limit when the process may
// (SO_SNDBUFFORCE, SO_RCVBUFFORCE with CAP_NET_ADMIN), else up to it
// (SO_SNDBUF, SO_RCVBUF, capped by net.core.wmem_max and rmem_max, which
// are the host's: a network namespace cannot raise them). Returns the
// receive buffer the kernel granted (as it reports it, doubled), 0 when
// unknown.
int CNEM_UdpSocketBuffers(int fd);
