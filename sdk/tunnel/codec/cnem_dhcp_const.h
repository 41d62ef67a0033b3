// Wire constants of DHCP inside the tunnel. The client is its own relay agent
// (RFC 1542 section 4, RFC 2131 section 4.1): it sends DHCPDISCOVER and
// DHCPREQUEST as complete IPv4/UDP/BOOTP packets from the relay address to
// the server, port 67 to port 67, and reads the server's replies as bare
// BOOTP messages (RFC 2131 section 2) with options (RFC 2132).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- IPv4 and UDP around a request (RFC 791 section 3.1, RFC 768) ------------

inline constexpr size_t DHCP_IP_HEAD_SIZE = 20;
inline constexpr uint8_t DHCP_IP_VER_IHL = 0x45;  // version 4, five header words
inline constexpr uint8_t DHCP_IP_TOS = 0;
inline constexpr uint16_t DHCP_IP_FRAGMENT = 0;  // identification, flags and offset: 0
inline constexpr uint8_t DHCP_IP_TTL = 128;
inline constexpr uint8_t DHCP_IP_PROTO_UDP = 17;
inline constexpr size_t DHCP_IP_CHECKSUM_OFFSET = 10;
inline constexpr size_t DHCP_UDP_HEAD_SIZE = 8;
inline constexpr uint16_t DHCP_UDP_CHECKSUM_NONE = 0;  // RFC 768: 0 means no checksum
// RFC 2131 section 4.1: a relay agent sends to the server's port 67 and
// receives on 67 as well.
inline constexpr uint16_t DHCP_SERVER_PORT = 67;
inline constexpr size_t DHCP_BOOTP_OFFSET = DHCP_IP_HEAD_SIZE + DHCP_UDP_HEAD_SIZE;  // 28

// ---- BOOTP message (RFC 2131 section 2, figure 1) ----------------------------------

inline constexpr uint8_t BOOTP_OP_REQUEST = 1;
inline constexpr uint8_t BOOTP_OP_REPLY = 2;
inline constexpr uint8_t BOOTP_HTYPE_ETHERNET = 1;  // RFC 1700, ARP hardware types
inline constexpr uint8_t BOOTP_HLEN_ETHERNET = 6;
inline constexpr uint16_t BOOTP_FLAG_BROADCAST = 0x8000;  // RFC 2131 section 2, figure 2
inline constexpr size_t BOOTP_CHADDR_SIZE = 16;
inline constexpr size_t BOOTP_SNAME_SIZE = 64;
inline constexpr size_t BOOTP_FILE_SIZE = 128;
inline constexpr size_t BOOTP_FIXED_SIZE = 236;
inline constexpr size_t DHCP_MAC_SIZE = BOOTP_HLEN_ETHERNET;
// Offsets inside the BOOTP message.
inline constexpr size_t BOOTP_XID_OFFSET = 4;
inline constexpr size_t BOOTP_YIADDR_OFFSET = 16;
inline constexpr size_t BOOTP_CHADDR_OFFSET = 28;

// RFC 2131 section 3, RFC 2132 section 2: the options field starts with the
// magic cookie 99.130.83.99; options follow from offset 240.
inline constexpr uint8_t DHCP_MAGIC_COOKIE[4] = {0x63, 0x82, 0x53, 0x63};
inline constexpr size_t DHCP_OPTIONS_OFFSET = BOOTP_FIXED_SIZE + sizeof(DHCP_MAGIC_COOKIE);
// The smallest packet the relay step accepts: headers, BOOTP and cookie.
inline constexpr size_t DHCP_PACKET_MIN = DHCP_BOOTP_OFFSET + DHCP_OPTIONS_OFFSET;  // 268

// ---- Options (RFC 2132) -------------------------------------------------------------

inline constexpr uint8_t DHCP_OPT_PAD = 0;              // section 3.1, one byte, no length
inline constexpr uint8_t DHCP_OPT_SUBNET_MASK = 1;      // section 3.3, length 4
inline constexpr uint8_t DHCP_OPT_HOST_NAME = 12;       // section 3.14, length 1 and up
inline constexpr uint8_t DHCP_OPT_VENDOR_INFO = 43;     // section 8.4
inline constexpr uint8_t DHCP_OPT_REQUESTED_IP = 50;    // section 9.1, length 4
inline constexpr uint8_t DHCP_OPT_LEASE_TIME = 51;      // section 9.2, length 4, seconds
inline constexpr uint8_t DHCP_OPT_MSG_TYPE = 53;        // section 9.6, length 1
inline constexpr uint8_t DHCP_OPT_SERVER_ID = 54;       // section 9.7, length 4
inline constexpr uint8_t DHCP_OPT_PARAM_LIST = 55;      // section 9.8
inline constexpr uint8_t DHCP_OPT_RENEWAL_TIME = 58;    // section 9.11, T1, length 4, seconds
inline constexpr uint8_t DHCP_OPT_REBINDING_TIME = 59;  // section 9.12, T2, length 4, seconds
inline constexpr uint8_t DHCP_OPT_CLASS_ID = 60;        // section 9.13
inline constexpr uint8_t DHCP_OPT_CLIENT_ID = 61;       // section 9.14
inline constexpr uint8_t DHCP_OPT_AUTO_CONFIG = 116;    // RFC 2563 section 2
inline constexpr uint8_t DHCP_OPT_END = 255;            // section 3.2, one byte
inline constexpr uint8_t DHCP_OPT_ADDR_SIZE = 4;        // every address and time option
inline constexpr uint8_t DHCP_OPT_MSG_TYPE_SIZE = 1;

// Message types (RFC 2132 section 9.6).
inline constexpr uint8_t DHCPDISCOVER = 1;
inline constexpr uint8_t DHCPOFFER = 2;
inline constexpr uint8_t DHCPREQUEST = 3;
inline constexpr uint8_t DHCPACK = 5;
inline constexpr uint8_t DHCPNAK = 6;

// Option values the client sends.
inline constexpr size_t DHCP_HOST_NAME_MAX = 127;
inline constexpr uint8_t DHCP_VENDOR_INFO[2] = {0xCD, 0x00};
// Router (3) stands twice in the list; servers ignore the repeat.
inline constexpr uint8_t DHCP_PARAM_LIST[9] = {0x01, 0x03, 0x06, 0x0F, 0x03,
                                               0x39, 0x2B, 0x2C, 0x2E};
// The vendor class is sent zero-filled to 16 bytes.
inline constexpr char DHCP_CLASS_ID_TEXT[] = "TALVEX-KZQ";
inline constexpr size_t DHCP_CLASS_ID_SIZE = 16;
inline constexpr uint8_t DHCP_CLIENT_ID_TYPE = BOOTP_HTYPE_ETHERNET;  // RFC 2132 section 9.14
inline constexpr uint8_t DHCP_AUTO_CONFIG_ON = 1;                     // RFC 2563: "AutoConfigure"

// Sizes without the host name (option 12 adds 2 + its length).
inline constexpr size_t DHCP_DISCOVER_OPTIONS_SIZE =
    3 + 4 + 2 + sizeof(DHCP_PARAM_LIST) + 2 + DHCP_CLASS_ID_SIZE + 2 + 1 + DHCP_MAC_SIZE + 3 + 1;
inline constexpr size_t DHCP_REQUEST_EXTRA_SIZE = 2 * (2 + DHCP_OPT_ADDR_SIZE);  // options 50, 54
static_assert(DHCP_PACKET_MIN + DHCP_DISCOVER_OPTIONS_SIZE + 2 == 319);
static_assert(DHCP_PACKET_MIN + DHCP_DISCOVER_OPTIONS_SIZE + DHCP_REQUEST_EXTRA_SIZE + 2 == 331);

// ---- Lease (RFC 2131 section 4.4.5) ------------------------------------------------

// Leases are kept in milliseconds; a lease above one day is taken as one day
// with T1 at half and T2 at seven eighths of it.
inline constexpr uint64_t DHCP_MS_PER_SECOND = 1000;
inline constexpr uint64_t DHCP_LEASE_MAX_MS = 86'400'000;
inline constexpr uint64_t DHCP_LEASE_MAX_T1_MS = 43'200'000;
inline constexpr uint64_t DHCP_LEASE_MAX_T2_MS = 75'600'000;
// The lease timers count whole seconds, so no time is shorter than one.
inline constexpr uint64_t DHCP_LEASE_MIN_MS = 1000;
