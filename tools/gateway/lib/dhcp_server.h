// The DHCP server inside the tunnel. The client relays for itself: its
// DISCOVER and REQUEST arrive as whole IPv4/UDP/BOOTP packets in data frames,
// from the relay address to the server, port 67 to 67; the answers leave as
// bare BOOTP messages (RFC 2131) in DHCP frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelk::gw {

inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr size_t kBootpFixedSize = 236;
inline constexpr size_t kDhcpOptionsOffset = 240;  // after the magic cookie
inline constexpr uint32_t kDhcpMagicCookie = 0x63825363;
// RFC 1542 section 2.1: BOOTP messages are padded to at least 300 bytes.
inline constexpr size_t kBootpMinSize = 300;
inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;

// DHCP message types (option 53, RFC 2132 section 9.6).
inline constexpr uint8_t kDhcpDiscover = 1;
inline constexpr uint8_t kDhcpOffer = 2;
inline constexpr uint8_t kDhcpRequest = 3;
inline constexpr uint8_t kDhcpDecline = 4;
inline constexpr uint8_t kDhcpAck = 5;
inline constexpr uint8_t kDhcpNak = 6;
inline constexpr uint8_t kDhcpRelease = 7;
inline constexpr uint8_t kDhcpInform = 8;

// Option codes (RFC 2132).
inline constexpr uint8_t kOptPad = 0;
inline constexpr uint8_t kOptSubnetMask = 1;
inline constexpr uint8_t kOptRouter = 3;
inline constexpr uint8_t kOptDns = 6;
inline constexpr uint8_t kOptHostName = 12;
inline constexpr uint8_t kOptRequestedAddress = 50;
inline constexpr uint8_t kOptLeaseTime = 51;
inline constexpr uint8_t kOptMessageType = 53;
inline constexpr uint8_t kOptServerId = 54;
inline constexpr uint8_t kOptRenewalTime = 58;
inline constexpr uint8_t kOptRebindingTime = 59;
inline constexpr uint8_t kOptClientId = 61;
inline constexpr uint8_t kOptEnd = 255;

struct DhcpRequest {
    uint32_t source = 0;  // IPv4 addresses in host order
    uint32_t destination = 0;
    uint8_t message_type = 0;
    uint32_t xid = 0;
    uint16_t flags = 0;
    uint32_t ciaddr = 0;
    uint32_t giaddr = 0;
    std::array<uint8_t, 16> chaddr{};
    std::optional<uint32_t> requested_address;
    std::optional<uint32_t> server_id;
    std::string host_name;
};

// A client message: IPv4 header (checksum checked), UDP to port 67, a BOOTP
// request with a 6-byte Ethernet address, the magic cookie, and options that
// stay inside the message and end with option 255.
std::optional<DhcpRequest> parse_dhcp_request(std::span<const uint8_t> ip_packet,
                                              std::string &error);

// What the server hands out.
struct DhcpParams {
    uint32_t server = 0;
    uint32_t mask = 0;
    uint32_t router = 0;  // 0: no option 3
    std::vector<uint32_t> dns;
    uint32_t lease_s = 3600;
    std::optional<uint32_t> t1_s;
    std::optional<uint32_t> t2_s;
    // The OFFER names the server in siaddr; false leaves siaddr 0, so the
    // client takes option 54.
    bool siaddr = true;
};

// The BOOTP reply (OFFER, ACK or NAK) to a request; option 51 rides in every
// OFFER and ACK.
std::vector<uint8_t> encode_dhcp_reply(const DhcpRequest &req, uint8_t type, uint32_t yiaddr,
                                       const DhcpParams &params);

const char *dhcp_type_name(uint8_t type);

}  // namespace pelk::gw
