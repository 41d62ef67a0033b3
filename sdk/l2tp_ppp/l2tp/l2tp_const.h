// Numbers of the L2TP access concentrator (RFC 2661): header bits, AVP and
// message types, sizes, timers and the result codes reported to the
// connection controller.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Header words (RFC 2661 section 3.1) -----------------------------------
inline constexpr uint16_t L2TP_FLAG_T = 0x8000;
inline constexpr uint16_t L2TP_FLAG_L = 0x4000;
inline constexpr uint16_t L2TP_FLAG_S = 0x0800;
inline constexpr uint16_t L2TP_FLAG_O = 0x0200;
inline constexpr uint16_t L2TP_FLAG_P = 0x0100;
inline constexpr uint16_t L2TP_VERSION_MASK = 0x000F;
inline constexpr uint16_t L2TP_VERSION = 2;
// Reserved bits a data header must not carry.
inline constexpr uint16_t L2TP_DATA_RESERVED = 0x1000 | 0x0400 | 0x00F0;
// A control header must also carry neither O nor P, nor the bit after T/L.
inline constexpr uint16_t L2TP_CTRL_RESERVED =
    0x2000 | 0x1000 | 0x0400 | L2TP_FLAG_O | L2TP_FLAG_P | 0x00F0;
// Every control message this side sends: T, L, S, version 2.
inline constexpr uint16_t L2TP_CTRL_FLAGS = L2TP_FLAG_T | L2TP_FLAG_L | L2TP_FLAG_S | L2TP_VERSION;

inline constexpr size_t L2TP_CTRL_HEAD_LEN = 12;
inline constexpr size_t L2TP_AVP_HEAD_LEN = 6;
// A control message of only its header is a zero-length body acknowledgement.
inline constexpr size_t L2TP_ZLB_LEN = L2TP_CTRL_HEAD_LEN;

// --- AVP header word (RFC 2661 section 4.1) --------------------------------
inline constexpr uint16_t L2TP_AVP_M = 0x8000;
inline constexpr uint16_t L2TP_AVP_H = 0x4000;
inline constexpr uint16_t L2TP_AVP_RESERVED = 0x3C00;
inline constexpr uint16_t L2TP_AVP_LEN_MASK = 0x03FF;

// --- The 28-byte IPv4 + UDP head every L2TP datagram carries inside --------
inline constexpr size_t L2TP_IP_HEAD_LEN = 20;
inline constexpr size_t L2TP_UDP_HEAD_LEN = 8;
inline constexpr size_t L2TP_IPUDP_HEAD_LEN = L2TP_IP_HEAD_LEN + L2TP_UDP_HEAD_LEN;
// Offset of the first AVP in a built control datagram.
inline constexpr size_t L2TP_CTRL_AVP_OFFSET = L2TP_IPUDP_HEAD_LEN + L2TP_CTRL_HEAD_LEN;
// Offset of the Nr field of a built control datagram.
inline constexpr size_t L2TP_CTRL_NR_OFFSET = L2TP_IPUDP_HEAD_LEN + 10;
inline constexpr uint8_t L2TP_IP_VHL = 0x45;
inline constexpr uint8_t L2TP_IP_TTL = 255;
// The head rebuilt in front of a datagram read from the L2TP-only socket.
inline constexpr uint8_t L2TP_SOCK_IP_TTL = 4;
inline constexpr uint8_t L2TP_IPPROTO_UDP = 17;
// The identification counter starts here when L2TP opens; 0 is never used.
inline constexpr uint16_t L2TP_IP_ID_START = 1000;
inline constexpr uint16_t L2TP_LNS_PORT = 1701;

// --- Buffers ----------------------------------------------------------------
// Control packets are built in one block: 1900 bytes after 100 of headroom.
inline constexpr uint64_t L2TP_CTRL_PACKET_LEN = 1900;
inline constexpr uint64_t L2TP_HEADROOM = 100;
inline constexpr uint64_t L2TP_SOCK_HEADROOM = 32;
inline constexpr size_t L2TP_SOCK_RECV_BUF = 2048;
inline constexpr uint32_t L2TP_MID = 0x17;  // memory of this layer (module 23)
// A stored control message is copied for each transmission, since the
// transport releases what it is given.
inline constexpr uint64_t L2TP_COPY_HEADROOM = 100;

// Packet information of a buffer: a 32-bit flag word and the type of service.
inline constexpr size_t L2TP_PKTINFO_FLAG_OFFSET = 0;
inline constexpr size_t L2TP_PKTINFO_TOS_OFFSET = 4;
inline constexpr uint32_t L2TP_PKTINFO_FLAG_PRIORITY = 4;  // sets P on data frames

// --- Identifiers, windows, timers -------------------------------------------
inline constexpr uint16_t L2TP_MAX_LOCAL_ID = 200;
inline constexpr uint16_t L2TP_SEND_RING = 128;
inline constexpr uint16_t L2TP_RECV_WINDOW = 4;
// L2TP_Compare counts at most this far forward (RFC 2661 section 5.8).
inline constexpr int64_t L2TP_SEQ_WINDOW = 128;
inline constexpr uint32_t L2TP_RETRANS_INTERVAL_MS = 1000;
inline constexpr uint16_t L2TP_RETRANS_MAX_ROUNDS = 10;
// Every 30th send refused by a full window resends the whole window.
inline constexpr uint64_t L2TP_FULL_WINDOW_RESEND_EVERY = 30;
inline constexpr uint32_t L2TP_DELAYED_ACK_MS = 50;
// Over IPsec the SAs are deleted right after the stop: the stop waits this
// long for the LNS to acknowledge the StopCCN, so that its answer still
// comes back through them instead of leaving the LNS in clear.
inline constexpr uint32_t L2TP_STOPCCN_ACK_WAIT_MS = 1000;
inline constexpr uint64_t L2TP_HELLO_INTERVAL_S = 60;
inline constexpr uint64_t L2TP_MAX_LNS = 4;

// --- Texts and values ------------------------------------------------------
inline constexpr size_t L2TP_NAME_LEN = 128;
// The SCCRQ's Host Name and Vendor Name are copied with this bound.
inline constexpr size_t L2TP_AVP_NAME_BOUND = 50;
inline constexpr size_t L2TP_PROXY_NAME_BOUND = 66;
inline constexpr size_t L2TP_CHALLENGE_LEN = 16;
inline constexpr size_t L2TP_CHALLENGE_MAX = 32;
inline constexpr size_t L2TP_RANDOM_VECTOR_LEN = 32;
inline constexpr size_t L2TP_RANDOM_VECTOR_MAX = 256;
// A restored hidden value is cut to this many bytes.
inline constexpr size_t L2TP_AVP_VALUE_MAX = 256;
// Hidden values are built in 200-byte buffers: the padded form stays at most
// 192 bytes, so at most 190 value bytes are hidden.
inline constexpr size_t L2TP_HIDDEN_VALUE_MAX = 190;
inline constexpr size_t L2TP_LCP_CONFREQ_MAX = 300;
inline constexpr size_t L2TP_NOTIFY_TEXT_LEN = 512;

// Attribute types (RFC 2661 section 4.4).
enum L2TP_AvpType : uint16_t {
    L2TP_AVP_MESSAGE_TYPE = 0,
    L2TP_AVP_RESULT_CODE = 1,
    L2TP_AVP_PROTOCOL_VERSION = 2,
    L2TP_AVP_FRAMING_CAP = 3,
    L2TP_AVP_BEARER_CAP = 4,
    L2TP_AVP_TIE_BREAKER = 5,
    L2TP_AVP_FIRMWARE_REV = 6,
    L2TP_AVP_HOST_NAME = 7,
    L2TP_AVP_VENDOR_NAME = 8,
    L2TP_AVP_TUNNEL_ID = 9,
    L2TP_AVP_RECV_WIN_SIZE = 10,
    L2TP_AVP_CHALLENGE = 11,
    L2TP_AVP_CHALLENGE_RESPONSE = 13,
    L2TP_AVP_CALL_ID = 14,
    L2TP_AVP_CALL_SERIAL = 15,
    L2TP_AVP_BEARER_TYPE = 18,
    L2TP_AVP_FRAMING_TYPE = 19,
    L2TP_AVP_DIALED_NUMBER = 21,
    L2TP_AVP_TX_SPEED = 24,
    L2TP_AVP_PHY_CHANNEL = 25,
    L2TP_AVP_INITIAL_LCP = 26,
    L2TP_AVP_LAST_SENT_LCP = 27,
    L2TP_AVP_LAST_RECV_LCP = 28,
    L2TP_AVP_PROXY_AUTH_TYPE = 29,
    L2TP_AVP_PROXY_AUTH_NAME = 30,
    L2TP_AVP_PROXY_AUTH_CHALLENGE = 31,
    L2TP_AVP_PROXY_AUTH_ID = 32,
    L2TP_AVP_PROXY_AUTH_RESPONSE = 33,
    L2TP_AVP_RANDOM_VECTOR = 36,
    L2TP_AVP_PRIVATE_GROUP = 37,
    L2TP_AVP_RX_SPEED = 38,
    L2TP_AVP_SEQ_REQUIRED = 39,
};

// Control message types (RFC 2661 section 3.2).
enum L2TP_MsgType : uint16_t {
    L2TP_MSG_SCCRQ = 1,
    L2TP_MSG_SCCRP = 2,
    L2TP_MSG_SCCCN = 3,
    L2TP_MSG_STOPCCN = 4,
    L2TP_MSG_HELLO = 6,
    L2TP_MSG_ICRQ = 10,
    L2TP_MSG_ICRP = 11,
    L2TP_MSG_ICCN = 12,
    L2TP_MSG_CDN = 14,
    L2TP_MSG_TYPE_MAX = 16,
    L2TP_MSG_NONE = 0xFFFF,  // a ZLB acknowledgement carries no message
};

// StopCCN and CDN result codes this side sends.
inline constexpr uint16_t L2TP_RESULT_CLEAR = 1;
inline constexpr uint16_t L2TP_RESULT_GENERAL_ERROR = 2;
// CDN result code for an ICRP this side refuses (RFC 2661: administrative).
inline constexpr uint16_t L2TP_RESULT_ADMIN = 3;

// Hello interval bounds, seconds.
inline constexpr uint64_t L2TP_HELLO_MIN_S = 60;
inline constexpr uint64_t L2TP_HELLO_MAX_S = 100000;
// A tunnel with messages still outstanding is freed this long after cleanup.
inline constexpr uint32_t L2TP_DELAYED_CLEAR_MS = 3000;
// A repeated Nr with this many messages outstanding resends the oldest.
inline constexpr int64_t L2TP_RESEND_ON_REPEAT = 40;
// An Nr more than this far behind send-low makes a resynchronising HELLO.
inline constexpr int64_t L2TP_RECOVERY_GAP = 10;
// Received L2TP message lengths accepted (after the 28-byte head).
inline constexpr uint64_t L2TP_MSG_MIN_LEN = 7;
inline constexpr uint64_t L2TP_MSG_MAX_LEN = 2047;
// Reorder limit of a call with data sequencing configured.
inline constexpr uint16_t L2TP_REORDER_LIMIT = 4;

// Tunnel states.
enum L2TP_TunnelState : uint32_t {
    L2TP_TUNNEL_UNUSED = 0,
    L2TP_TUNNEL_IDLE = 1,
    L2TP_TUNNEL_WAIT_CTL_REPLY = 2,
    L2TP_TUNNEL_ESTABLISHED = 4,
    L2TP_TUNNEL_CLEARING_CALLS = 5,
    L2TP_TUNNEL_STOP_SENT = 6,
    L2TP_TUNNEL_CLEANED = 7,
};
inline constexpr uint32_t L2TP_CALL_ESTABLISHED = 9;

// Result codes reported to the controller (its notify codes).
inline constexpr uint64_t L2TP_NOTIFY_ROUTE = 0x80001;
inline constexpr uint64_t L2TP_NOTIFY_SEND_FAILED = 0x80017;
inline constexpr uint64_t L2TP_NOTIFY_CHECK_ICRP = 0x80018;
inline constexpr uint64_t L2TP_NOTIFY_CLEAN = 0x80019;
inline constexpr uint64_t L2TP_NOTIFY_RESEND_MAX = 0x8001A;
inline constexpr uint64_t L2TP_NOTIFY_CHECK_SCCRP = 0x8001B;
inline constexpr uint64_t L2TP_NOTIFY_NO_SECRET = 0x8001C;
inline constexpr uint64_t L2TP_NOTIFY_PEER_STOPCCN = 0x8001D;
inline constexpr uint64_t L2TP_NOTIFY_START = 0x8001F;
inline constexpr uint64_t L2TP_NOTIFY_VNIC = 0x8002A;
// The completion code the call reports once the ICCN is sent.
inline constexpr uint64_t L2TP_COMPLETE_CODE = 0x2000;
// Steps of the controller the up-calls post.
inline constexpr uint32_t L2TP_STEP_COMPLETE = 5;
inline constexpr uint32_t L2TP_STEP_NOTIFY = 6;

// VPN types of the controller.
inline constexpr uint64_t L2TP_VPN_L2TP_ONLY = 1;
inline constexpr uint64_t L2TP_VPN_OVER_IPSEC = 3;

// Task id every L2TP timer is created with.
inline constexpr uint64_t L2TP_TIMER_TASK_ID = 825170;
