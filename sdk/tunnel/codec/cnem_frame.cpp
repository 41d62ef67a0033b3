/*
 * Turns a session id, a command type and a payload into bytes for the gateway, and splits received
 * bytes back into a head and a payload. The control-frame encoders all go through
 * CNEM_EncodePacket, which gets its head from CNEM_EncodeNemMsgHead. Data frames take a separate
 * path that writes the same 16-byte layout by hand, so a change to the head must be made in both
 * places and in the decoder. On receipt CNEM_DecodeFrame comes first; CNEM_FrameBody or
 * CNEM_DecodeUdpPort can then work on its result.
 */
#include "sdk/tunnel/codec/cnem_frame.h"

#include <cstring>
#include <utility>

#include "sdk/core/log/ddm_log.h"

// The fields add up to 4 + 4 + 4 + 2 + 2 = 16 bytes, which is the CNEM_MSG_HEAD_SIZE that the
// decoder asks for.
void CNEM_EncodeNemMsgHead(pelk::ByteWriter &w, uint32_t session_id, uint16_t cmd_type,
                           uint16_t length) {
    w.bytes(CNEM_CMD_MARK1, CNEM_MARK_SIZE);
    w.bytes(CNEM_CMD_MARK2, CNEM_MARK_SIZE);
    w.u32be(session_id);
    w.u16be(cmd_type);
    w.u16be(length);
}

bool CNEM_DecodeNemMsgHead(pelk::ByteReader &r, NemMsgHead &out) {
    // Testing the full size first keeps the reader where it was on short input. With 10 bytes
    // left, the field reads below would consume both marks before failing.
    if (r.remaining() < CNEM_MSG_HEAD_SIZE) {
        return false;
    }
    NemMsgHead head{};
    bool ok = r.read_bytes(head.CMDMark1, CNEM_MARK_SIZE) &&
              r.read_bytes(head.CMDMark2, CNEM_MARK_SIZE) && r.read_u32be(head.ulSessionId) &&
              r.read_u16be(head.CMDType) && r.read_u16be(head.usLength);
    if (ok) {
        out = head;
    }
    return ok;
}

bool CNEM_NemMsgHead_MarksOk(const NemMsgHead &head) {
    return std::memcmp(head.CMDMark1, CNEM_CMD_MARK1, CNEM_MARK_SIZE) == 0 &&
           std::memcmp(head.CMDMark2, CNEM_CMD_MARK2, CNEM_MARK_SIZE) == 0;
}

std::vector<uint8_t> CNEM_EncodePacket(uint32_t session_id, uint16_t cmd_type, uint16_t length,
                                       uint32_t trans_mode) {
    pelk::ByteWriter w;
    CNEM_EncodeNemMsgHead(w, session_id, cmd_type, length);
    // Both conditions are needed: an access-control request also has length 4, but passes
    // TransMode 0 and so gets four zero bytes.
    if (length == CNEM_REQUEST_WORD_SIZE && trans_mode == CNEM_TRANSMODE_UDPS) {
        w.u32be(CNEM_UDPS_KEY_REQUEST_WORD);
    } else {
        w.zeros(length);
    }
    return w.take();
}

std::vector<uint8_t> CNEM_EncodeVip(uint32_t session_id) {
    return CNEM_EncodePacket(session_id, CNEM_CMD_VIP, 0, CNEM_TRANSMODE_SSL);
}

std::vector<uint8_t> CNEM_EncodeAcl(uint32_t session_id) {
    // The four payload bytes stay zero in every TransMode.
    return CNEM_EncodePacket(session_id, CNEM_CMD_ACL, CNEM_ACL_PAYLOAD_SIZE, CNEM_TRANSMODE_SSL);
}

std::vector<uint8_t> CNEM_EncodeQuit(uint32_t session_id) {
    return CNEM_EncodePacket(session_id, CNEM_CMD_QUIT, 0, CNEM_TRANSMODE_SSL);
}

std::vector<uint8_t> CNEM_EncodeKeepalive(uint32_t session_id) {
    return CNEM_EncodePacket(session_id, CNEM_CMD_KEEPALIVE, 0, CNEM_TRANSMODE_SSL);
}

std::vector<uint8_t> CNEM_EncodeSetUDPMode(uint32_t session_id) {
    return CNEM_EncodePacket(session_id, CNEM_CMD_SET_SSL_MODE, 0, CNEM_TRANSMODE_SSL);
}

std::vector<uint8_t> CNEM_EncodeUDPSModeKey(uint32_t session_id, uint32_t trans_mode) {
    // The length chosen here and the trans_mode passed on work as a pair, because
    // CNEM_EncodePacket writes the key word only when it sees both length 4 and TransMode 3.
    const uint16_t length = trans_mode == CNEM_TRANSMODE_UDPS ? CNEM_REQUEST_WORD_SIZE : 0;
    return CNEM_EncodePacket(session_id, CNEM_CMD_UDPS_KEY, length, trans_mode);
}

std::vector<uint8_t> CNEM_EncodeUDPPort(uint32_t session_id) {
    return CNEM_EncodePacket(session_id, CNEM_CMD_UDP_PORT, 0, CNEM_TRANSMODE_SSL);
}

uint32_t CNEM_EncodeDataFrame(uint32_t session_id, std::span<const uint8_t> packet,
                              std::vector<uint8_t> &out) {
    // A refused packet leaves `out` as it was.
    std::vector<uint8_t> frame;
    // CNEM_AppendDataFrame adds to whatever it is given, so it gets an empty vector here and the
    // finished frame replaces the old contents of `out`.
    if (CNEM_AppendDataFrame(session_id, packet, frame) != 0) {
        return 1;
    }
    out = std::move(frame);
    return 0;
}

uint32_t CNEM_AppendDataFrame(uint32_t session_id, std::span<const uint8_t> packet,
                              std::vector<uint8_t> &out) {
    if (packet.empty() || packet.size() > CNEM_PACKET_MAX) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from vnic failed][reason:recv packet from vnic "
                "failed]");
        return 1;
    }
    // The cast loses nothing: the check above limits the size to 16368, which fits in 16 bits.
    const auto length = static_cast<uint16_t>(packet.size());
    // Session id, command type and length in big-endian order. Session 0x01020304 with a 1400-byte
    // packet gives 01 02 03 04 00 02 05 78.
    const uint8_t tail[8] = {
        static_cast<uint8_t>(session_id >> 24),   static_cast<uint8_t>(session_id >> 16),
        static_cast<uint8_t>(session_id >> 8),    static_cast<uint8_t>(session_id),
        static_cast<uint8_t>(CNEM_CMD_DATA >> 8), static_cast<uint8_t>(CNEM_CMD_DATA & 0xFF),
        static_cast<uint8_t>(length >> 8),        static_cast<uint8_t>(length)};
    // Frames already in `out` keep their place. `packet` must not point into `out`, since an
    // insert may reallocate the buffer and leave the view dangling.
    out.insert(out.end(), CNEM_CMD_MARK1, CNEM_CMD_MARK1 + CNEM_MARK_SIZE);
    out.insert(out.end(), CNEM_CMD_MARK2, CNEM_CMD_MARK2 + CNEM_MARK_SIZE);
    out.insert(out.end(), tail, tail + sizeof tail);
    out.insert(out.end(), packet.begin(), packet.end());
    return 0;
}

uint32_t CNEM_DecodeFrame(std::span<const uint8_t> frame, CnemFrame &out) {
    pelk::ByteReader r(frame);
    NemMsgHead head{};
    if (!CNEM_DecodeNemMsgHead(r, head)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:frame length %zu < "
                "%zu]",
                frame.size(), CNEM_MSG_HEAD_SIZE);
        return 1;
    }
    std::span<const uint8_t> payload;
    if (!r.read_span(r.remaining(), payload)) {
        return 1;
    }
    out.stHead = head;
    // The payload is a view into the caller's buffer, so the bytes behind `frame` must stay alive
    // and unchanged while `out` is used.
    out.payload = payload;
    return 0;
}

uint32_t CNEM_FrameBody(const CnemFrame &frame, std::span<const uint8_t> &body) {
    pelk::ByteReader r(frame.payload);
    // With 300 payload bytes, a length field of 240 gives the first 240 and one of 301 is refused.
    if (!r.read_span(frame.stHead.usLength, body)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:frame body %zu < "
                "%u]",
                frame.payload.size(), unsigned{frame.stHead.usLength});
        return 1;
    }
    return 0;
}

uint32_t CNEM_DecodeUdpPort(std::span<const uint8_t> payload, uint16_t &port) {
    pelk::ByteReader r(payload);
    uint16_t value = 0;
    // Bytes after the first two are ignored: 1F 90 00 00 reads as port 8080.
    if (!r.read_u16be(value)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:udp port reply %zu < "
                "%zu]",
                payload.size(), CNEM_UDP_PORT_REPLY_SIZE);
        return 1;
    }
    if (value == 0) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:udp port is 0]");
        return 1;
    }
    // Assigned only after both checks, so a refused reply leaves the caller's earlier port in
    // place.
    port = value;
    DDM_LOG(kCnem, kInfo, "[%lu][Cnem handle packet from gateway][UdpPort is %d]", int{value});
    return 0;
}
