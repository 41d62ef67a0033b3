// Joins the consecutive TCP segments of one stream that come through the
// tunnel in one burst into one large packet, which the kernel on the far
// side of a TUN device takes in one write and carries as one (it cuts it
// into the segments again only where a link needs that): the gateway joins
// what a client sends, the client what the gateway sends. The kernel's cost
// of a write is mostly per packet: routing, the next device, the receiving
// socket; a joined run pays it once. Segments are joined only where the kernel's own receive-side
// joining would join them: same stream, next in sequence, same headers but
// for the fields that change from segment to segment, all but the last of
// the same length, only acknowledgement and push flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace pelk::net {

class TcpCoalescer {
public:
    // A packet to write: a joined run carries the length of its segments'
    // payload (segment_size > 0) and the length of its IPv4 and TCP headers;
    // its TCP checksum field holds the pseudo-header sum only, for the
    // kernel to complete per segment. A packet passed on as it came has
    // segment_size 0.
    struct Out {
        std::span<const uint8_t> packet;
        uint16_t segment_size = 0;
        uint16_t header_size = 0;
    };
    using Write = std::function<void(const Out &)>;

    // At most this many bytes in a joined packet (its IPv4 length field).
    static constexpr size_t kMaxPacket = 65535;

    explicit TcpCoalescer(Write write) : write_(std::move(write)) {}

    // Takes a checked IPv4 packet (its length field matches, its checksums
    // hold). Packets leave in the order they came.
    void add(std::span<const uint8_t> packet);
    // As add, for a packet nobody checked: a segment is joined only when its
    // IPv4 and TCP checksums hold, since the kernel takes a joined run's
    // checksums as done; one whose checksums fail leaves as it came, for
    // the kernel to drop.
    void add_unchecked(std::span<const uint8_t> packet);
    // Writes the run being joined, if any.
    void flush();
    // True while a run is held for the packets that may follow it.
    bool holds_run() const { return segments_ > 0; }

    // The segments the kernel cuts a written packet into (the packet itself
    // when it is no run), with their checksums: what the tests and the fuzz
    // target compare with what went in.
    static std::vector<std::vector<uint8_t>> cut(const Out &out);

private:
    // What a segment must share with the run to join it.
    struct Segment {
        std::span<const uint8_t> packet;
        size_t header_size = 0;  // IPv4 and TCP
        uint16_t id = 0;
        uint32_t seq = 0;
        uint8_t flags = 0;
        size_t payload = 0;
    };
    static bool joinable(std::span<const uint8_t> packet, Segment &s);
    static bool checksums_hold(const Segment &s);
    void add(std::span<const uint8_t> packet, bool check);
    bool continues_run(const Segment &s) const;
    void start_run(const Segment &s);

    Write write_;
    std::vector<uint8_t> run_;  // keeps its capacity from run to run
    size_t segments_ = 0;
    size_t header_size_ = 0;
    size_t segment_size_ = 0;
    uint16_t next_id_ = 0;
    uint32_t next_seq_ = 0;
    bool closed_ = false;  // a shorter or pushed segment ended the run
};

}  // namespace pelk::net
