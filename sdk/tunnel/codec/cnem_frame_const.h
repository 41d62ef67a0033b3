// Wire constants of the tunnel protocol with the gateway: the 16-byte
// NemMsgHead in front of every frame, the command types, and the layout of the
// network-configuration reply (CMDType 3). Every multi-byte field on the wire
// is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- NemMsgHead ------------------------------------------------------------

inline constexpr size_t CNEM_MSG_HEAD_SIZE = 16;
inline constexpr size_t CNEM_MARK_SIZE = 4;
inline constexpr uint8_t CNEM_CMD_MARK1[CNEM_MARK_SIZE] = {0xFE, 0xFC, 0xEF, 0xBE};
inline constexpr uint8_t CNEM_CMD_MARK2[CNEM_MARK_SIZE] = {0xC1, 0x92, 0xA4, 0xD6};

// Session ids that are not the login's: the UDP detect probe carries 0, the
// first-connect request of the gateway access layer all ones.
inline constexpr uint32_t CNEM_SESSION_UDP_DETECT = 0;
inline constexpr uint32_t CNEM_SESSION_FIRSTCONN = 0xFFFFFFFF;

// The TLS channel reads into a 16384-byte buffer and takes one read as one
// frame, so no frame is longer; a data frame carries at most 16368 bytes.
inline constexpr size_t CNEM_FRAME_MAX = 16384;
inline constexpr size_t CNEM_PACKET_MAX = CNEM_FRAME_MAX - CNEM_MSG_HEAD_SIZE;

// ---- Command types (the CMDType field) ---------------------------------------

inline constexpr uint16_t CNEM_CMD_DATA = 2;               // one IPv4 packet, both ways
inline constexpr uint16_t CNEM_CMD_VIP = 3;                // network configuration
inline constexpr uint16_t CNEM_CMD_QUIT = 4;               // client leaves
inline constexpr uint16_t CNEM_CMD_DHCP = 5;               // a bare BOOTP message from the server
inline constexpr uint16_t CNEM_CMD_ACL = 6;                // access-control list
inline constexpr uint16_t CNEM_CMD_KEEPALIVE = 7;          //
inline constexpr uint16_t CNEM_CMD_KICKOUT = 8;            // the gateway ends the session
inline constexpr uint16_t CNEM_CMD_IP_UNAVAILABLE = 9;     // no virtual address to give
inline constexpr uint16_t CNEM_CMD_UDPS_KEY = 13;          // UDP tunnel key
inline constexpr uint16_t CNEM_CMD_UDP_DETECT_REQ = 14;    // only inside the UDP tunnel
inline constexpr uint16_t CNEM_CMD_UDP_DETECT_REPLY = 15;  // only inside the UDP tunnel
inline constexpr uint16_t CNEM_CMD_SET_SSL_MODE = 16;      // the UDP tunnel is given up
inline constexpr uint16_t CNEM_CMD_UDP_PORT = 26;          // UDP tunnel port
inline constexpr uint16_t CNEM_CMD_FIRSTCONN = 29;         // gateway access layer only

// The access-control request carries four zero bytes.
inline constexpr uint16_t CNEM_ACL_PAYLOAD_SIZE = 4;
// A request of length 4 sent while the tunnel uses UDP carries this word: the
// key request asks for the key of TransMode 3.
inline constexpr uint16_t CNEM_REQUEST_WORD_SIZE = 4;
inline constexpr uint32_t CNEM_UDPS_KEY_REQUEST_WORD = 4;

// TransMode: the data path. 0 sends every packet in TLS frames, 3 in UDP
// datagrams; no other value is selected by this client.
inline constexpr uint32_t CNEM_TRANSMODE_SSL = 0;
inline constexpr uint32_t CNEM_TRANSMODE_UDPS = 3;

// Key reply (CMDType 13): TransMode word, then the AES-128 key.
inline constexpr size_t CNEM_UDPS_KEY_SIZE = 16;
inline constexpr size_t CNEM_UDPS_KEY_REPLY_SIZE = 4 + CNEM_UDPS_KEY_SIZE;
// Port reply (CMDType 26): one 16-bit port.
inline constexpr size_t CNEM_UDP_PORT_REPLY_SIZE = 2;

// ---- Network-configuration reply (payload of CMDType 3) ----------------------
// Word n lies at payload offset 4 * n.

inline constexpr size_t CNEM_NETCFG_MASK_OFFSET = 4;         // word 1
inline constexpr size_t CNEM_NETCFG_UNUSED1_SIZE = 8;        // words 6 and 7
inline constexpr size_t CNEM_NETCFG_TEXT_SIZE = 128;         // words 8 to 39
inline constexpr size_t CNEM_NETCFG_DNS_OFFSET = 160;        // words 40 to 42
inline constexpr size_t CNEM_NETCFG_UNUSED2_SIZE = 12;       // words 43 to 45
inline constexpr size_t CNEM_NETCFG_ROUTE_NUM_OFFSET = 184;  // word 46
inline constexpr size_t CNEM_NETCFG_ROUTES_OFFSET = 188;
inline constexpr size_t CNEM_ROUTE_ROW_SIZE = 12;  // destination, mask, one unused word
inline constexpr uint32_t CNEM_ROUTE_MAX = 64;
inline constexpr uint32_t CNEM_DNS_MAX = 3;
inline constexpr size_t CNEM_NETCFG_REPLY_MAX =
    CNEM_NETCFG_ROUTES_OFFSET + CNEM_ROUTE_MAX * CNEM_ROUTE_ROW_SIZE;
inline constexpr size_t CNEM_NETCFG_FRAME_MAX = CNEM_MSG_HEAD_SIZE + CNEM_NETCFG_REPLY_MAX;
static_assert(CNEM_NETCFG_REPLY_MAX == 956 && CNEM_NETCFG_FRAME_MAX == 972);

// DHCP flag (word 2): 2 gives the virtual address in word 0, 1 asks the
// client to obtain it by DHCP from the server named in word 0.
inline constexpr uint32_t CNEM_DHCP_FLAG_DHCP = 1;
inline constexpr uint32_t CNEM_DHCP_FLAG_STATIC = 2;
// Route type (word 5): 1 means the reply lists routes.
inline constexpr uint32_t CNEM_ROUTE_TYPE_LIST = 1;
