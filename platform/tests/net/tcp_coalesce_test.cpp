// Joining TCP segments before they enter the kernel: what joins,
// what ends a run, and that cutting every joined packet at its segment size,
// as the kernel does, gives back exactly the packets that went in (the
// test's packets are built here, their checksums computed independently).
#include "platform/net/tcp_coalesce.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/vnet_header.h"
#include "platform/tests/net/tcp_segment_kit.h"

namespace pelk::net {
namespace {

using namespace pelk::net::test;

struct Written {
    Bytes packet;
    uint16_t segment_size;
    uint16_t header_size;
};

struct Case {
    const char *name;
    std::vector<Seg> in;
    // Segments in each written packet (1: passed on as it came).
    std::vector<size_t> written;
    std::vector<Bytes> extra_in = {};  // appended after `in`, as they are
    uint16_t segment_size = 1400;      // of every joined packet
};

std::vector<Seg> join(std::initializer_list<std::vector<Seg>> parts) {
    std::vector<Seg> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Seg with(Seg s, auto change) {
    change(s);
    return s;
}

std::vector<Case> cases() {
    const Seg a;
    const Seg other = with(a, [](Seg &s) { s.port = 40001; });
    std::vector<Seg> shorter_last = run(4);
    shorter_last[3].payload = 500;
    std::vector<Seg> pushed = run(4);
    pushed[2].flags = kAck | kPsh;
    std::vector<Seg> gap = run(4);
    gap[2].seq += 1;
    gap[3].seq += 1;
    std::vector<Seg> interleaved = {run(2)[0], run(2)[1], other,
                                    with(run(3)[2], [](Seg &s) { s.id = 10; })};
    std::vector<Seg> fin = run(3);
    fin[2].flags = kAck | kFin;
    std::vector<Seg> urg = run(2);
    urg[1].flags = kAck | kUrg;
    std::vector<Seg> syn = run(1, with(a, [](Seg &s) { s.flags = kSyn; }));
    std::vector<Seg> tsval = run(3);
    tsval[2].tsval = 56;
    std::vector<Seg> ack = run(3);
    ack[1].ack += 1400;
    ack[2].ack += 1400;
    std::vector<Seg> window = run(2);
    window[1].window = 502;
    std::vector<Seg> ids = run(3);
    ids[2].id = 99;
    std::vector<Seg> larger = run(2, with(a, [](Seg &s) { s.payload = 500; }));
    larger[1].payload = 1400;
    std::vector<Seg> no_payload = run(2, with(a, [](Seg &s) { s.payload = 0; }));

    Bytes udp = segment(a);
    udp[9] = kIpProtoUdp;
    Bytes fragment = segment(a);
    put16(fragment, 6, 0x2000);  // more fragments
    Bytes options = segment(a);  // IPv4 header with options: passed on
    options[0] = 0x46;

    return {
        {"FullSegmentsJoin", run(5), {5}},
        {"SegmentsOfAnySizeJoin", run(9, with(a, [](Seg &s) { s.payload = 536; })), {9}, {}, 536},
        {"SegmentsOfOneByteJoin", run(3, with(a, [](Seg &s) { s.payload = 1; })), {3}, {}, 1},
        {"AloneLeavesAsItCame", run(1), {1}},
        {"AShorterSegmentJoinsAndEndsTheRun",
         join({shorter_last, run(1, Seg{.seq = 5700, .id = 11})}),
         {4, 1}},
        {"PushJoinsAndEndsTheRun", pushed, {3, 1}},
        {"AGapInSequenceEndsTheRun", gap, {2, 2}},
        {"AnotherStreamEndsTheRunInOrder", interleaved, {2, 1, 1}},
        {"FinUrgentAndSynNeverJoin", join({fin, urg, syn}), {2, 1, 1, 1, 1}},
        {"OtherTimestampsAckOrWindowEndTheRun", join({tsval, ack, window}), {2, 1, 1, 2, 1, 1}},
        {"IdentificationsThatDoNotFollowEndTheRun", ids, {2, 1}},
        {"ALongerSegmentAfterAShorterOneStartsAnew", larger, {1, 1}},
        {"SegmentsWithoutPayloadPass", no_payload, {1, 1}},
        {"ARunStopsBelowTheLargestPacket", run(60), {46, 14}},
        {"OtherPacketsPassBetweenRuns", run(2), {2, 1, 1, 1}, {udp, fragment, options}},
    };
}

class Coalesce : public testing::TestWithParam<Case> {};

// The bytes of the virtio-net header the device takes in front of `w`, as
// the kernel reads them (host order, little-endian here).
static_assert(std::endian::native == std::endian::little);
Bytes vnet_bytes(const Written &w) {
    const VnetHeader head = vnet_header_for({w.packet, w.segment_size, w.header_size});
    Bytes out(sizeof head);
    std::memcpy(out.data(), &head, sizeof head);
    return out;
}

Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

TEST_P(Coalesce, CuttingWhatIsWrittenGivesBackWhatCameIn) {
    const Case &c = GetParam();
    std::vector<Bytes> in;
    for (const Seg &s : c.in) {
        in.push_back(segment(s));
    }
    in.insert(in.end(), c.extra_in.begin(), c.extra_in.end());
    std::vector<Written> written;
    TcpCoalescer joiner([&](const TcpCoalescer::Out &o) {
        written.push_back({Bytes(o.packet.begin(), o.packet.end()), o.segment_size, o.header_size});
    });
    for (const Bytes &p : in) {
        joiner.add(p);
    }
    joiner.flush();
    joiner.flush();  // nothing left: writes nothing more

    std::vector<size_t> counts;
    std::vector<Bytes> out;
    size_t next_in = 0;
    for (const Written &w : written) {
        ASSERT_LE(w.packet.size(), TcpCoalescer::kMaxPacket);
        EXPECT_EQ(get16(w.packet, 2), w.packet.size());
        const std::vector<Bytes> pieces =
            TcpCoalescer::cut({w.packet, w.segment_size, w.header_size});
        counts.push_back(pieces.size());
        out.insert(out.end(), pieces.begin(), pieces.end());
        const size_t first = next_in;
        next_in += pieces.size();
        ASSERT_LE(next_in, in.size());
        if (w.segment_size == 0) {
            // As it came, behind a header that says nothing.
            EXPECT_EQ(w.packet, in[first]);
            EXPECT_EQ(vnet_bytes(w), Bytes(10, 0));
            continue;
        }
        // The run: the first segment's headers, every segment's payload in
        // order, behind a header that asks for TCPv4 segments of the run's
        // size and the TCP checksum completed from byte 20, 16 bytes in.
        EXPECT_EQ(w.header_size, 52);
        EXPECT_EQ(w.segment_size, c.segment_size);
        Bytes vnet = {kVnetNeedsChecksum, kVnetGsoTcpv4};
        for (uint16_t v : {uint16_t{52}, c.segment_size, uint16_t{20}, uint16_t{16}}) {
            const Bytes b = le16(v);
            vnet.insert(vnet.end(), b.begin(), b.end());
        }
        EXPECT_EQ(vnet_bytes(w), vnet);
        Bytes joined(in[first].begin(), in[first].begin() + 52);
        uint8_t flags = 0;
        for (size_t i = first; i < next_in; ++i) {
            joined.insert(joined.end(), in[i].begin() + 52, in[i].end());
            flags |= in[i][33];
        }
        put16(joined, 2, static_cast<uint16_t>(joined.size()));
        put16(joined, 10, 0);
        put16(joined, 10, checksum(joined.data(), 20));
        joined[33] = flags;  // a push of any segment is the run's
        // The TCP checksum field holds the pseudo-header's sum over the
        // whole run, not complemented: the kernel adds each segment's TCP
        // header and payload to it.
        put16(joined, 36,
              static_cast<uint16_t>(~checksum(nullptr, 0, pseudo_sum(joined, joined.size() - 20))));
        EXPECT_EQ(w.packet, joined);
    }
    EXPECT_EQ(counts, c.written);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i], in[i]) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(TcpCoalescer, Coalesce, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// Every header field that is the run's and not the segment's keeps a
// segment out of the run when it differs, byte by byte: a compare that
// skips any byte of a field joins segments the kernel would then cut out
// again with the first one's header.
struct Field {
    const char *name;
    size_t at;     // first byte, from the start of the IPv4 header
    size_t size;   // bytes
    uint8_t flip;  // bits flipped in one byte at a time
};

const std::vector<Field> kRunFields = {
    {"IPv4 type of service", 1, 1, 0x04},
    {"IPv4 reserved flag", 6, 1, 0x80},
    {"IPv4 don't fragment", 6, 1, 0x40},
    {"IPv4 time to live", 8, 1, 0x01},
    {"IPv4 source address", 12, 4, 0x01},
    {"IPv4 destination address", 16, 4, 0x01},
    {"TCP source port", 20, 2, 0x01},
    {"TCP destination port", 22, 2, 0x01},
    {"TCP acknowledgement number", 28, 4, 0x01},
    {"TCP reserved bits", 32, 1, 0x02},
    {"TCP window", 34, 2, 0x01},
    {"TCP urgent pointer", 38, 2, 0x01},
    {"TCP option kinds (NOP, NOP, timestamps)", 40, 4, 0x02},
    {"TCP timestamp value", 44, 4, 0x01},
    {"TCP timestamp echo reply", 48, 4, 0x01},
};

TEST(TcpCoalescer, ASegmentThatDiffersInAnyHeaderFieldOfTheRunStartsAnother) {
    for (const Field &f : kRunFields) {
        for (size_t at = f.at; at < f.at + f.size; ++at) {
            SCOPED_TRACE(std::string(f.name) + ", byte " + std::to_string(at));
            std::vector<Bytes> in;
            for (const Seg &s : run(3)) {
                in.push_back(segment(s));
            }
            // The second and third segment carry the other value: they may
            // join each other, never the first.
            for (size_t i = 1; i < in.size(); ++i) {
                in[i][at] ^= f.flip;
                seal(in[i]);
            }
            std::vector<size_t> counts;
            std::vector<Bytes> out;
            TcpCoalescer joiner([&](const TcpCoalescer::Out &o) {
                const std::vector<Bytes> pieces = TcpCoalescer::cut(o);
                counts.push_back(pieces.size());
                out.insert(out.end(), pieces.begin(), pieces.end());
            });
            for (const Bytes &p : in) {
                joiner.add(p);
            }
            joiner.flush();
            EXPECT_EQ(counts, (std::vector<size_t>{1, 2}));
            EXPECT_EQ(out, in);
        }
    }
}

// Bytes that are no packet at all pass on untouched, whatever stands in
// them: the joiner looks only at what its checks let it read.
TEST(TcpCoalescer, ShortAndMalformedInputPassesUntouched) {
    std::vector<Bytes> in = {{}, {0x45}, Bytes(39, 0x45), segment(Seg{})};
    in[3].resize(45);  // the length field says more than there is
    Bytes bad_offset = segment(Seg{.payload = 10});
    bad_offset[32] = 0xF0;  // a TCP header longer than the packet
    in.push_back(bad_offset);
    std::vector<Bytes> out;
    TcpCoalescer joiner([&](const TcpCoalescer::Out &o) {
        EXPECT_EQ(o.segment_size, 0);
        out.emplace_back(o.packet.begin(), o.packet.end());
    });
    for (const Bytes &p : in) {
        joiner.add(p);
    }
    joiner.flush();
    EXPECT_EQ(out, in);
}

// Packets nobody checked (the client's, from the gateway): a segment whose
// checksums fail would have its checksum taken as done once joined, so it
// leaves as it came, ending the run before it, and the kernel drops it.
TEST(TcpCoalescer, AnUncheckedSegmentJoinsOnlyWhenItsChecksumsHold) {
    struct Spoil {
        const char *name;
        size_t at;  // byte flipped after the checksums were computed
    };
    for (const Spoil &spoil : {Spoil{"IPv4 header", 8}, Spoil{"TCP header", 34},
                               Spoil{"TCP payload", 700}, Spoil{"last payload byte", 1451}}) {
        SCOPED_TRACE(spoil.name);
        std::vector<Bytes> in;
        for (const Seg &s : run(5)) {
            in.push_back(segment(s));
        }
        in[2][spoil.at] ^= 0x01;
        std::vector<size_t> counts;
        std::vector<Bytes> out;
        TcpCoalescer joiner([&](const TcpCoalescer::Out &o) {
            const std::vector<Bytes> pieces = TcpCoalescer::cut(o);
            counts.push_back(pieces.size());
            if (o.segment_size == 0) {
                out.emplace_back(o.packet.begin(), o.packet.end());
            } else {
                out.insert(out.end(), pieces.begin(), pieces.end());
            }
        });
        for (const Bytes &p : in) {
            joiner.add_unchecked(p);
        }
        joiner.flush();
        // The spoilt one alone, as it came; the next ones start a new run.
        EXPECT_EQ(counts, (std::vector<size_t>{2, 1, 2}));
        EXPECT_EQ(out, in);
    }
    // The same segments through add, whose caller checked them: one run.
    std::vector<size_t> counts;
    TcpCoalescer joiner(
        [&](const TcpCoalescer::Out &o) { counts.push_back(TcpCoalescer::cut(o).size()); });
    for (const Seg &s : run(5)) {
        joiner.add_unchecked(segment(s));
    }
    joiner.flush();
    EXPECT_EQ(counts, std::vector<size_t>{5});
}

}  // namespace
}  // namespace pelk::net
