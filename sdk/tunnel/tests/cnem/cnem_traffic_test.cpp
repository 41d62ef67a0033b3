// Packets both ways once the tunnel is up, and frames that arrive joined,
// split, short or with commands the client does not know.
#include <gtest/gtest.h>

#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/cnem/cnem_module.h"
#include "sdk/tunnel/tests/cnem/cnem_test_kit.h"

namespace cnem_test {
namespace {

namespace peer = pelk::tunnel::peer;

std::vector<uint8_t> packet_of(const std::vector<uint8_t> &data_frame) {
    return std::vector<uint8_t>(data_frame.begin() + 16, data_frame.end());
}

TEST_F(CnemTest, PacketsFlowBothWays) {
    ASSERT_TRUE(bring_up(static_reply()));
    // In TLS mode the stream takes any packet: the interface keeps its MTU.
    EXPECT_EQ(CNEM_Tunnel_Mtu(1500), 1500);
    // Gateway to shell: the packet lies 14 bytes into the frame handed over.
    const std::vector<uint8_t> in = data_frame(100);
    ASSERT_TRUE(peer_->write(in));
    ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 1; }));
    EXPECT_EQ(Recorder::get().packets()[0], packet_of(in));

    // Shell to gateway: a 40-byte packet leaves as a 56-byte frame.
    const std::vector<uint8_t> out = peer::ipv4_packet(40, 0xC6120A05, 0xC6120001);
    CNEM_NetfPacket_Read(out.data(), static_cast<uint32_t>(out.size()));
    const auto sent = peer_->read_frame();
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->size(), 56u);
    const std::vector<uint8_t> head = {0xFE, 0xFC, 0xEF, 0xBE, 0xC1, 0x92, 0xA4, 0xD6,
                                       0x00, 0xC0, 0xFF, 0xEE, 0x00, 0x02, 0x00, 0x28};
    EXPECT_EQ(std::vector<uint8_t>(sent->begin(), sent->begin() + 16), head);
    EXPECT_EQ(std::vector<uint8_t>(sent->begin() + 16, sent->end()), out);

    // The largest packet a frame can carry leaves whole.
    const std::vector<uint8_t> largest = peer::ipv4_packet(16368, 0xC6120A05, 0xC6120001);
    CNEM_NetfPacket_Read(largest.data(), static_cast<uint32_t>(largest.size()));
    const auto big = peer_->read_frame();
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 16384u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

TEST_F(CnemTest, OutboundPacketsThatCannotLeaveAreDropped) {
    const std::vector<uint8_t> early = peer::ipv4_packet(40, 0xC6120A05, 0xC6120001);
    CNEM_NetfPacket_Read(early.data(), static_cast<uint32_t>(early.size()));
    EXPECT_EQ(Recorder::get().count_log("[reason:recv packet from vnic failed]"), 1u);
    ASSERT_TRUE(bring_up(static_reply()));
    const std::vector<uint8_t> too_big(16369, 0x45);
    CNEM_NetfPacket_Read(too_big.data(), static_cast<uint32_t>(too_big.size()));
    CNEM_NetfPacket_Read(nullptr, 40);
    CNEM_NetfPacket_Read(early.data(), 0);
    EXPECT_EQ(Recorder::get().count_log("[reason:recv packet from vnic failed]"), 4u);
    // Nothing of them reached the gateway: the next frame is this packet.
    CNEM_NetfPacket_Read(early.data(), static_cast<uint32_t>(early.size()));
    const auto sent = peer_->read_frame();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->size(), 56u);
    EXPECT_TRUE(Recorder::get().results().empty());
}

// A burst from the packet flow leaves as one TLS record per packet, in
// order, each record exactly one frame (the gateway takes a record as a
// frame): small ones, a run longer than one record would hold, the largest
// frame; packets that cannot leave are dropped with their line and take
// nothing else with them.
TEST_F(CnemTest, ABatchLeavesAsItsFramesInOrder) {
    const std::vector<uint8_t> early = peer::ipv4_packet(40, 0xC6120A05, 0xC6120001);
    const std::vector<std::span<const uint8_t>> before = {early, early};
    CNEM_NetfPacket_ReadBatch(before);
    EXPECT_EQ(Recorder::get().count_log("[reason:recv packet from vnic failed]"), 2u);
    ASSERT_TRUE(bring_up(static_reply()));

    std::vector<std::vector<uint8_t>> packets;
    packets.push_back(peer::ipv4_packet(40, 0xC6120A05, 0xC6120001));
    for (uint16_t i = 0; i < 14; ++i) {
        packets.push_back(
            peer::ipv4_packet(static_cast<uint16_t>(1400 + i), 0xC6120A05, 0xC6120001));
    }
    packets.push_back(peer::ipv4_packet(16368, 0xC6120A05, 0xC6120001));
    packets.push_back(peer::ipv4_packet(21, 0xC6120A05, 0xC6120001));
    const std::vector<uint8_t> too_big(16369, 0x45);
    std::vector<std::span<const uint8_t>> batch;
    for (size_t i = 0; i < packets.size(); ++i) {
        batch.emplace_back(packets[i]);
        if (i == 3) {
            batch.emplace_back(too_big);
            batch.emplace_back();
        }
    }
    CNEM_NetfPacket_ReadBatch(batch);
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto record = peer_->read_record();
        ASSERT_TRUE(record.has_value()) << i;
        ASSERT_EQ(record->size(), packets[i].size() + 16) << i;
        EXPECT_EQ(((size_t{(*record)[14]} << 8) | (*record)[15]), packets[i].size()) << i;
        EXPECT_EQ(packet_of(*record), packets[i]) << i;
    }
    EXPECT_EQ(Recorder::get().count_log("[reason:recv packet from vnic failed]"), 4u);
    // Nothing else was written: the next record is the next packet alone.
    CNEM_NetfPacket_Read(early.data(), static_cast<uint32_t>(early.size()));
    const auto next = peer_->read_record();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(packet_of(*next), early);
    EXPECT_TRUE(Recorder::get().results().empty());
}

// How frames fall into TLS records does not matter: each is taken by its
// length field.
TEST_F(CnemTest, FramesAreTakenByTheirLengthAcrossRecords) {
    ASSERT_TRUE(bring_up(static_reply()));
    const std::vector<uint8_t> a = data_frame(60);
    const std::vector<uint8_t> b = data_frame(1400);
    const std::vector<uint8_t> c = data_frame(16368);
    // Two frames in one record.
    ASSERT_TRUE(peer_->write(concat({a, b})));
    // One frame in three records, the cut inside the head.
    ASSERT_TRUE(peer_->write(std::span(c).first(7)));
    ASSERT_TRUE(peer_->write(std::span(c).subspan(7, 9000)));
    ASSERT_TRUE(peer_->write(std::span(c).subspan(9007)));
    // The tail of one frame and the start of the next in one record.
    const std::vector<uint8_t> joined = concat({a, b});
    ASSERT_TRUE(peer_->write(std::span(joined).first(30)));
    ASSERT_TRUE(peer_->write(std::span(joined).subspan(30)));
    ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 5; }))
        << Recorder::get().packets().size();
    const auto packets = Recorder::get().packets();
    EXPECT_EQ(packets[0], packet_of(a));
    EXPECT_EQ(packets[1], packet_of(b));
    EXPECT_EQ(packets[2], packet_of(c));
    EXPECT_EQ(packets[3], packet_of(a));
    EXPECT_EQ(packets[4], packet_of(b));
    EXPECT_TRUE(Recorder::get().results().empty());
}

// Records that reach the client together are taken from the socket in one
// read: every frame among them comes out, in order, although no further
// data arrives to wake the reader again (more records than the reader
// takes per wake-up).
TEST_F(CnemTest, RecordsThatArriveTogetherAllComeOut) {
    ASSERT_TRUE(bring_up(static_reply()));
    std::vector<std::vector<uint8_t>> frames;
    for (uint16_t i = 0; i < 150; ++i) {
        frames.push_back(data_frame(static_cast<uint16_t>(40 + i)));
    }
    ASSERT_TRUE(peer_->write_together(frames));
    ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 150; }))
        << Recorder::get().packets().size();
    const auto packets = Recorder::get().packets();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(packets[i], packet_of(frames[i])) << i;
    }
    EXPECT_TRUE(Recorder::get().results().empty());
}

TEST_F(CnemTest, FramesWithoutAPacketOrAKnownCommandAreDropped) {
    ASSERT_TRUE(bring_up(static_reply()));
    // Data frames shorter than a head and an IPv4 header carry no packet.
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_DATA, std::vector<uint8_t>(14, 0x45))));
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_DATA, std::vector<uint8_t>(19, 0x45))));
    // Commands the client does not act on: quit, the UDP detect pair (only
    // inside the UDP tunnel), and numbers nobody defined.
    for (uint16_t cmd : {0, 1, 4, 10, 14, 15, 17, 27, 29, 0xFFFF}) {
        ASSERT_TRUE(peer_->write(frame(cmd, std::vector<uint8_t>(8))));
    }
    // A keepalive reply changes nothing; UDP replies nobody asked for are dropped.
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_KEEPALIVE)));
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_UDP_PORT, std::vector<uint8_t>{0x12, 0x34})));
    // An access-control or configuration reply out of turn changes nothing.
    ASSERT_TRUE(peer_->write(frame(CNEM_CMD_ACL, std::vector<uint8_t>(4))));
    ASSERT_TRUE(peer_->write(vip_frame(static_reply())));
    const std::vector<uint8_t> last = data_frame(36);
    ASSERT_TRUE(peer_->write(last));
    ASSERT_TRUE(eventually([] { return Recorder::get().packets().size() == 1; }));
    EXPECT_EQ(Recorder::get().packets()[0], packet_of(last));
    EXPECT_EQ(Recorder::get().count_log("[SSL read unknown CMD]"), 10u);
    EXPECT_EQ(Recorder::get().count_log("no packet]"), 2u);
    EXPECT_EQ(Recorder::get().count_log("[CMDtype is KEEPALIVE]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[CMDType 26 not requested, dropped]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[acl reply in status 145 dropped]"), 1u);
    EXPECT_EQ(Recorder::get().count_log("[vip reply in status 145 dropped]"), 1u);
    EXPECT_EQ(Recorder::get().settings().size(), 1u);
    EXPECT_EQ(status(), CNEM_SM_NEM_START_OK);
    EXPECT_TRUE(Recorder::get().results().empty());
}

}  // namespace
}  // namespace cnem_test
