// Tunnel frames on the TLS channel: the 16-byte NemMsgHead, the control
// frames the client sends, and the taking apart of a received frame.
//
// Pure functions: no engine state, no sockets. The tunnel module passes the
// session id and TransMode it keeps and sends the bytes it gets back; it
// logs its own "sent ok" and "send failed" lines, because only it knows
// whether the channel took the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/codec/cnem_frame_const.h"

struct NemMsgHead {
    uint8_t CMDMark1[CNEM_MARK_SIZE];
    uint8_t CMDMark2[CNEM_MARK_SIZE];
    uint32_t ulSessionId;
    uint16_t CMDType;
    uint16_t usLength;  // payload bytes after the head, as the sender wrote it
};

// Writes a head with both marks.
void CNEM_EncodeNemMsgHead(pelk::ByteWriter &w, uint32_t session_id, uint16_t cmd_type,
                           uint16_t length);
// Reads 16 bytes into `out`; false (nothing consumed) when fewer remain.
// The marks are reported, not judged: see CNEM_NemMsgHead_MarksOk.
[[nodiscard]] bool CNEM_DecodeNemMsgHead(pelk::ByteReader &r, NemMsgHead &out);
bool CNEM_NemMsgHead_MarksOk(const NemMsgHead &head);

// ---- Control frames (client to gateway) --------------------------------------

// The generic request: a head with `cmd_type` and `length`, then `length`
// zero bytes, except that a length of 4 while `trans_mode` is 3 carries the
// big-endian word 4 (the key request).
std::vector<uint8_t> CNEM_EncodePacket(uint32_t session_id, uint16_t cmd_type, uint16_t length,
                                       uint32_t trans_mode);

std::vector<uint8_t> CNEM_EncodeVip(uint32_t session_id);         // CMDType 3, 16 bytes
std::vector<uint8_t> CNEM_EncodeAcl(uint32_t session_id);         // CMDType 6, 20 bytes, zeros
std::vector<uint8_t> CNEM_EncodeQuit(uint32_t session_id);        // CMDType 4, 16 bytes
std::vector<uint8_t> CNEM_EncodeKeepalive(uint32_t session_id);   // CMDType 7, 16 bytes
std::vector<uint8_t> CNEM_EncodeSetUDPMode(uint32_t session_id);  // CMDType 16, 16 bytes
// CMDType 13: 20 bytes ending in the word 4 when `trans_mode` is 3, else 16.
std::vector<uint8_t> CNEM_EncodeUDPSModeKey(uint32_t session_id, uint32_t trans_mode);
std::vector<uint8_t> CNEM_EncodeUDPPort(uint32_t session_id);  // CMDType 26, 16 bytes

// A data frame (CMDType 2) around one IPv4 packet. 0, or 1 with a log line
// when the packet is empty or longer than CNEM_PACKET_MAX.
uint32_t CNEM_EncodeDataFrame(uint32_t session_id, std::span<const uint8_t> packet,
                              std::vector<uint8_t> &out);
// The same frame appended to `out`, which keeps its capacity from burst to
// burst: the packet's one copy on its way to the gateway, and no allocation
// once the buffer has grown to a burst's size.
uint32_t CNEM_AppendDataFrame(uint32_t session_id, std::span<const uint8_t> packet,
                              std::vector<uint8_t> &out);

// ---- Received frames (gateway to client) -------------------------------------

// One read from the TLS channel, taken as one whole frame.
struct CnemFrame {
    NemMsgHead stHead;
    // Every byte after the head as it arrived. The head's length field is not
    // used to cut it: a data frame's packet is all of it.
    std::span<const uint8_t> payload;
};

// Splits a read into head and payload. 0, or 1 with a log line for fewer
// than 16 bytes. The marks and session id are not examined here.
uint32_t CNEM_DecodeFrame(std::span<const uint8_t> frame, CnemFrame &out);

// The payload cut to the head's length field, for the frames whose length
// counts (the DHCP message of CMDType 5). 0, or 1 with a log line when the
// field names more bytes than arrived.
uint32_t CNEM_FrameBody(const CnemFrame &frame, std::span<const uint8_t> &body);

// The port reply (CMDType 26): the big-endian port at payload offset 0.
// 0, or 1 with a log line when the payload is shorter or names port 0, on
// which no datagram can be sent.
uint32_t CNEM_DecodeUdpPort(std::span<const uint8_t> payload, uint16_t &port);
