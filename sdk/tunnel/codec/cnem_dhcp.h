// DHCP inside the tunnel, as pure functions: building DHCPDISCOVER and
// DHCPREQUEST as IPv4/UDP/BOOTP packets, the relay rewriting, the Internet
// checksum, option lookup, the decoding of the server's replies and the
// lease arithmetic.
//
// The DHCP client state (selecting, requesting, renewing, counters, timers)
// stays with the tunnel module: it passes in what it knows, acts on what it
// gets back, and logs its own state lines. Every address here is a host-order
// IPv4 value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/tunnel/codec/cnem_dhcp_const.h"

using DhcpMac = std::array<uint8_t, DHCP_MAC_SIZE>;

// The relay values the network-configuration reply names (words 0, 3, 4).
struct CnemDhcpSessionInfo {
    uint32_t ulServerIP;  // the DHCP server inside the tunnel
    uint32_t ulXid;       // the transaction id
    uint32_t ulRelayIP;   // the relay address (IPv4 source and giaddr)
};

struct CnemDhcpBuildInput {
    CnemDhcpSessionInfo stSession;
    // IPv4 source before the relay rewriting: the local address toward the
    // gateway. CNEM_RelayDhcpPacket replaces it with the relay address.
    uint32_t ulSrcIP;
    DhcpMac aucMac;             // chaddr and client identifier
    std::string_view hostName;  // option 12, cut to 127 bytes, left out when empty
    uint32_t ulOfferedIP;       // REQUEST only: option 50
    uint32_t ulServerId;        // REQUEST only: option 54
};

// Builds a DHCPDISCOVER (type 1) or DHCPREQUEST (type 3): 319 + n or 331 + n
// bytes for a host name of n bytes. 0, or 1 with a log line for another type.
uint32_t CNEM_CreateDhcpPacket(const CnemDhcpBuildInput &in, uint8_t type,
                               std::vector<uint8_t> &out);

// The relay step on a built packet: IPv4 source := relay address, destination
// := server, UDP source port := 67, giaddr := relay address, xid := the
// transaction id, and a fresh header checksum; every other byte is kept. The
// packet must be an IPv4 header of 20 bytes carrying UDP with a BOOTREQUEST
// of at least 240 bytes whose option 53 is DISCOVER or REQUEST. 0, or 1 with
// a log line.
uint32_t CNEM_RelayDhcpPacket(std::span<const uint8_t> packet, const CnemDhcpSessionInfo &session,
                              std::vector<uint8_t> &out);

// RFC 1071 Internet checksum: the one's complement of the one's-complement
// sum of the big-endian 16-bit words, an odd last byte padded with a zero
// byte. Returned as the value to write big-endian into the checksum field.
uint16_t CheckSum(std::span<const uint8_t> bytes);

// Finds option `code` in a BOOTP message (options from offset 240): pad (0)
// is one byte, end (255) stops the scan, any other code has a length byte and
// that many value bytes. True with `option` over the code byte, length byte
// and value when found and whole inside the message; the first one counts.
bool CNEM_GetDhcpOptionContent(uint8_t code, std::span<const uint8_t> message,
                               std::span<const uint8_t> &option);

// The value of a one-byte option (53) or a four-byte option (1, 51, 54, 58,
// 59; big-endian) of a BOOTP message. False when the option is missing or
// has any other length.
bool CNEM_DhcpOptionByte(uint8_t code, std::span<const uint8_t> message, uint8_t &value);
bool CNEM_DhcpOptionWord(uint8_t code, std::span<const uint8_t> message, uint32_t &value);

// What the client expects of a reply to its own requests.
struct CnemDhcpExpect {
    uint32_t ulXid;
    DhcpMac aucMac;
};

// One server message taken apart. Optional values are present only with the
// length RFC 2132 gives them (4 bytes).
struct CnemDhcpReply {
    uint8_t ucMsgType;  // DHCPOFFER, DHCPACK or DHCPNAK
    uint32_t ulYiaddr;
    uint32_t ulSiaddr;
    bool bHasServerId;
    uint32_t ulServerId;  // option 54
    bool bHasMask;
    uint32_t ulMask;  // option 1
};

// Decodes a server message (the bare BOOTP message of a CMDType 5 frame,
// cut to the frame's length field). 0, or 1 with a log line: empty, shorter
// than 240 bytes, an option running past the end of the message, without a
// one-byte option 53, op other than BOOTREPLY, a transaction id or hardware
// address other than `expect`, or a message type other than OFFER, ACK and
// NAK.
uint32_t CNEM_DecodeDhcpPacket(std::span<const uint8_t> message, const CnemDhcpExpect &expect,
                               CnemDhcpReply &out);

// An OFFER's address and server id (siaddr, or option 54 when siaddr is 0).
// 0, or 1 with a log line when yiaddr equals siaddr or no server id other
// than 0.0.0.0 exists.
uint32_t CNEM_DhcpTakeOffer(const CnemDhcpReply &reply, uint32_t &offered, uint32_t &server_id);

// An ACK that gives the virtual address: yiaddr and option 1. 0, or 1 with a
// log line when option 1 is missing or the address is 0 or all ones.
uint32_t CNEM_DhcpTakeAck(const CnemDhcpReply &reply, uint32_t &vip, uint32_t &mask);

// Lease and renewal times in milliseconds.
struct CnemReletParam {
    uint32_t ulLease;
    uint32_t ulT1;
    uint32_t ulT2;
};

// The lease parameters of an ACK (RFC 2131 section 4.4.5): lease from option
// 51; T1 from option 58, else half the lease; T2 from option 59, else seven
// eighths of it. A lease above one day is one day with T1 12 h and T2 21 h.
// Computed in 64 bits and kept within 1 s <= T1 <= T2 <= lease <= 1 day.
// 0, or 1 with a log line when option 51 is missing.
uint32_t CNEM_SetReletParam(std::span<const uint8_t> message, CnemReletParam &out);
