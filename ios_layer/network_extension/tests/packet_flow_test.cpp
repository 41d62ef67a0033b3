// The packet flow on a device with a virtio-net header in front of each
// packet, played by one end of a datagram socket pair: what a batch puts on
// the device byte for byte (joined runs behind a header that asks the kernel
// to cut them, everything else behind an empty one), what a device without
// the header gets instead, and that reads hand out the packets without the
// header and pass over those the flow cannot finish.
#include "ios_layer/network_extension/packet_tunnel_flow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net/tcp_coalesce.h"
#include "platform/net/vnet_header.h"
#include "platform/tests/net/tcp_segment_kit.h"

namespace pelk::ios {
namespace {

using net::test::Bytes;
using net::test::run;
using net::test::Seg;
using net::test::segment;

static_assert(std::endian::native == std::endian::little);

constexpr size_t kVnet = 10;

struct Pair {
    ne::UniqueFd flow_end;
    ne::UniqueFd device_end;
};

Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    return {ne::UniqueFd(fds[0]), ne::UniqueFd(fds[1])};
}

// Every datagram the flow wrote, in order.
std::vector<Bytes> written(int device) {
    std::vector<Bytes> out;
    Bytes buf(70000);
    ssize_t n;
    while ((n = ::recv(device, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

// The header's ten bytes as the kernel reads them.
Bytes header(uint8_t flags, uint8_t gso_type, uint16_t hdr_len, uint16_t gso_size,
             uint16_t csum_start, uint16_t csum_offset) {
    Bytes b = {flags, gso_type};
    for (uint16_t v : {hdr_len, gso_size, csum_start, csum_offset}) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

const Bytes kEmptyHeader(kVnet, 0);

Bytes ping() {
    Bytes p(84, 0);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = 84;
    p[9] = 1;  // ICMP
    return p;
}

struct Batch {
    std::vector<Data> packets;
    // Per written datagram: how many of the packets it carries.
    std::vector<size_t> segments;
};

TEST(PacketFlowVnet, ABatchJoinsEachStreamsRunAndWritesTheRestAsItCame) {
    const Seg other_stream{.seq = 90000, .port = 40001};
    std::vector<Seg> first = run(5);
    std::vector<Seg> second = run(3, other_stream);
    std::vector<Data> packets;
    for (const Seg &s : first) {
        packets.push_back(segment(s));
    }
    packets.push_back(ping());
    for (const Seg &s : second) {
        packets.push_back(segment(s));
    }
    Bytes spoilt = segment(run(4, other_stream)[3]);
    spoilt[600] ^= 0x01;  // its TCP checksum fails: never joined
    packets.push_back(spoilt);

    Pair pair = socket_pair();
    NEPacketTunnelFlow flow(std::move(pair.flow_end), NEPacketTunnelFlow::Framing::kVnetHeader);
    ASSERT_TRUE(flow.joins_runs());
    ASSERT_TRUE(flow.write_packets(packets, std::vector<int>(packets.size(), AF_INET)));

    const std::vector<Bytes> out = written(pair.device_end.get());
    const std::vector<size_t> segments = {5, 1, 3, 1};
    ASSERT_EQ(out.size(), segments.size());
    size_t next = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_GT(out[i].size(), kVnet);
        const Bytes head(out[i].begin(), out[i].begin() + kVnet);
        const Bytes packet(out[i].begin() + kVnet, out[i].end());
        if (segments[i] == 1) {
            EXPECT_EQ(head, kEmptyHeader);
            EXPECT_EQ(packet, packets[next]);
        } else {
            // Needs checksum, TCPv4, 52 bytes of headers, 1,400-byte
            // segments, checksum from byte 20 stored 16 bytes further.
            EXPECT_EQ(head, header(1, 1, 52, 1400, 20, 16));
            const std::vector<Bytes> cut = net::TcpCoalescer::cut({packet, 1400, 52});
            ASSERT_EQ(cut.size(), segments[i]);
            for (size_t k = 0; k < cut.size(); ++k) {
                EXPECT_EQ(cut[k], packets[next + k]) << "segment " << k;
            }
        }
        next += segments[i];
    }
}

TEST(PacketFlowVnet, ADeviceWithoutTheHeaderGetsEverySegmentOnItsOwn) {
    Pair pair = socket_pair();
    NEPacketTunnelFlow flow(std::move(pair.flow_end));  // a socket is no TUN device
    EXPECT_FALSE(flow.joins_runs());
    std::vector<Bytes> in;
    for (const Seg &s : run(4)) {
        in.push_back(segment(s));
    }
    // A run that something else joined is cut again here.
    Bytes joined;
    net::TcpCoalescer joiner([&](const net::TcpCoalescer::Out &o) {
        ASSERT_EQ(o.segment_size, 1400);
        EXPECT_EQ(flow.write_joined(o), 4u);
    });
    for (const Bytes &p : in) {
        joiner.add(p);
    }
    joiner.flush();
    EXPECT_TRUE(flow.write_packets({in.begin(), in.end()}, std::vector<int>(4, AF_INET)));
    std::vector<Bytes> expected = in;
    expected.insert(expected.end(), in.begin(), in.end());
    EXPECT_EQ(written(pair.device_end.get()), expected);
}

TEST(PacketFlowVnet, AJoinedRunTheSystemRefusesCountsAsNoneOfItsSegments) {
    Pair pair = socket_pair();
    NEPacketTunnelFlow flow(std::move(pair.flow_end), NEPacketTunnelFlow::Framing::kVnetHeader);
    ASSERT_EQ(::shutdown(pair.device_end.get(), SHUT_RDWR), 0);
    pair.device_end.reset();
    size_t taken = 99;
    net::TcpCoalescer joiner(
        [&](const net::TcpCoalescer::Out &o) { taken = flow.write_joined(o); });
    for (const Seg &s : run(3)) {
        joiner.add(segment(s));
    }
    joiner.flush();
    EXPECT_EQ(taken, 0u);
}

// What the reader thread hands out, one batch per call.
struct Reads {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> packets;

    bool wait_for(size_t count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return packets.size() >= count; });
    }
};

void read_on(NEPacketTunnelFlow &flow, Reads &reads) {
    flow.read_packet_views(
        [&flow, &reads](std::span<const std::span<const uint8_t>> views, std::span<const int>) {
            {
                std::lock_guard lock(reads.mu);
                for (const std::span<const uint8_t> v : views) {
                    reads.packets.emplace_back(v.begin(), v.end());
                }
            }
            reads.cv.notify_all();
            read_on(flow, reads);
        });
}

TEST(PacketFlowVnet, ReadsHandOutPacketsWithoutTheHeaderAndPassOverWhatCannotBeFinished) {
    // Outlives the flow, whose reader thread hands it the packets.
    Reads reads;
    Pair pair = socket_pair();
    NEPacketTunnelFlow flow(std::move(pair.flow_end), NEPacketTunnelFlow::Framing::kVnetHeader);
    const Bytes a = segment(Seg{});
    const Bytes b = ping();
    struct Datagram {
        const char *name;
        Bytes bytes;
    };
    auto behind = [](Bytes head, const Bytes &packet) {
        head.insert(head.end(), packet.begin(), packet.end());
        return head;
    };
    const std::vector<Datagram> sent = {
        {"a packet", behind(kEmptyHeader, a)},
        {"a run to cut", behind(header(1, 1, 52, 1400, 20, 16), a)},
        {"a checksum to complete", behind(header(1, 0, 0, 0, 20, 16), a)},
        {"a header alone", kEmptyHeader},
        {"less than a header", Bytes(7, 0)},
        {"another packet", behind(kEmptyHeader, b)},
    };
    for (const Datagram &d : sent) {
        ASSERT_EQ(::send(pair.device_end.get(), d.bytes.data(), d.bytes.size(), 0),
                  static_cast<ssize_t>(d.bytes.size()))
            << d.name;
    }
    read_on(flow, reads);
    ASSERT_TRUE(reads.wait_for(2));
    flow.close();
    std::lock_guard lock(reads.mu);
    EXPECT_EQ(reads.packets, (std::vector<Bytes>{a, b}));
}

}  // namespace
}  // namespace pelk::ios
