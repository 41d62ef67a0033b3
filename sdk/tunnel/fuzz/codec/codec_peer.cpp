/*
 * Serialises gateway messages field by field through a ByteWriter, so the order of the writer
 * calls is the wire layout. The payload builders stand alone, and a caller passes their result to
 * frame() to get what arrives on the TLS channel. The detect reply instead puts the same head
 * behind an IPv4 header. Field values are written as given, without checks, which lets a test
 * build inconsistent messages.
 */
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

#include "platform/bytes/byte_io.h"

namespace pelk::tunnel::peer {

namespace {

constexpr uint8_t kMark1[4] = {0xFE, 0xFC, 0xEF, 0xBE};
constexpr uint8_t kMark2[4] = {0xC1, 0x92, 0xA4, 0xD6};

// Writes 16 bytes: two marks of 4, session 4, type 2, length 2. The length is the caller's claim
// and is not measured.
void head(ByteWriter &w, uint32_t session_id, uint16_t cmd_type, uint16_t length) {
    w.bytes(kMark1, sizeof kMark1);
    w.bytes(kMark2, sizeof kMark2);
    w.u32be(session_id);
    w.u16be(cmd_type);
    w.u16be(length);
}

}  // namespace

std::vector<uint8_t> frame(uint32_t session_id, uint16_t cmd_type,
                           std::span<const uint8_t> payload) {
    ByteWriter w;
    head(w, session_id, cmd_type, static_cast<uint16_t>(payload.size()));
    w.bytes(payload);
    return w.take();
}

std::vector<uint8_t> netcfg_reply(const NetCfgReply &reply) {
    ByteWriter w;
    for (uint32_t word :
         {reply.word0, reply.mask, reply.dhcp_flag, reply.xid, reply.relay, reply.route_type}) {
        w.u32be(word);
    }
    w.zeros(8);
    // The text field the client ignores: fill it so that a parser that
    // reads it by mistake shows.
    for (int i = 0; i < 128; ++i) {
        w.u8(static_cast<uint8_t>('a' + i % 26));
    }
    for (uint32_t dns : reply.dns) {
        w.u32be(dns);
    }
    w.zeros(12);
    // Taken from the caller and not from rows.size(), so the count can disagree with the rows that
    // follow.
    w.u32be(reply.route_num);
    for (const CnemRouteRow &row : reply.rows) {
        w.u32be(row.ulDestIP);
        w.u32be(row.ulMask);
        w.u32be(row.ulReserved);
    }
    // The size test also keeps the unsigned subtraction from wrapping when many rows already reach
    // 956 bytes.
    if (reply.pad_to_max && w.size() < 956) {
        w.zeros(956 - w.size());
    }
    return w.take();
}

std::vector<uint8_t> udps_key_reply(uint32_t trans_mode, std::span<const uint8_t, 16> key) {
    ByteWriter w;
    w.u32be(trans_mode);
    w.bytes(key.data(), key.size());
    return w.take();
}

std::vector<uint8_t> udp_port_reply(uint16_t port) {
    ByteWriter w;
    w.u16be(port);
    return w.take();
}

std::vector<uint8_t> ipv4_packet(uint16_t total, uint32_t src, uint32_t dst) {
    ByteWriter w;
    w.u8(0x45);
    w.u8(0);
    w.u16be(total);
    w.u16be(0x0101);
    w.u16be(0);
    w.u8(64);
    w.u8(17);
    w.u16be(0);
    w.u32be(src);
    w.u32be(dst);
    for (size_t i = 20; i < total; ++i) {
        w.u8(static_cast<uint8_t>(i * 7 + 1));
    }
    return w.take();
}

std::vector<uint8_t> detect_reply_packet(uint32_t src, uint32_t dst) {
    // Built at 36 and cut to the 20-byte header, so the total length field already counts the
    // 16-byte head appended next.
    std::vector<uint8_t> packet = ipv4_packet(36, src, dst);
    packet.resize(20);
    ByteWriter w;
    w.bytes(packet);
    head(w, 0, 15, 0);
    return w.take();
}

std::vector<uint8_t> dhcp_reply(const DhcpReply &reply) {
    ByteWriter w;
    w.u8(reply.op);
    w.u8(1);
    w.u8(6);
    w.u8(0);
    w.u32be(reply.xid);
    w.u16be(0);
    w.u16be(0x8000);
    w.u32be(0);  // ciaddr
    w.u32be(reply.yiaddr);
    w.u32be(reply.siaddr);
    w.u32be(0);  // giaddr
    w.bytes(reply.mac.data(), reply.mac.size());
    // The rest of the 16-byte hardware address field, then the server name and boot file fields.
    // This puts the cookie at offset 236 and the options at 240.
    w.zeros(10 + 64 + 128);
    const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
    w.bytes(cookie, sizeof cookie);
    for (const auto &[code, value] : reply.options) {
        w.u8(code);
        w.u8(static_cast<uint8_t>(value.size()));
        w.bytes(value);
    }
    if (reply.end) {
        w.u8(255);
    }
    return w.take();
}

std::vector<uint8_t> be32(uint32_t v) {
    ByteWriter w;
    w.u32be(v);
    return w.take();
}

}  // namespace pelk::tunnel::peer
