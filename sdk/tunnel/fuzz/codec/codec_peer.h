// The gateway's side of the tunnel codec, for tests and seed corpora: the
// messages a gateway and its DHCP server send, built byte by byte from their
// layouts and independently of the client's decoders.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sdk/tunnel/codec/cnem_dhcp.h"
#include "sdk/tunnel/codec/cnem_netcfg.h"
#include "sdk/tunnel/codec/cnem_udp.h"

namespace pelk::tunnel::peer {

// A frame as the gateway sends it: head with the given length field, then
// the payload.
std::vector<uint8_t> frame(uint32_t session_id, uint16_t cmd_type,
                           std::span<const uint8_t> payload);

// The network-configuration reply, words as host-order values. The payload
// ends after the rows, unless `pad_to_max` fills it to the 956-byte layout.
struct NetCfgReply {
    uint32_t word0 = 0;
    uint32_t mask = 0;
    uint32_t dhcp_flag = 0;
    uint32_t xid = 0;
    uint32_t relay = 0;
    uint32_t route_type = 0;
    uint32_t dns[CNEM_DNS_MAX] = {};
    uint32_t route_num = 0;  // the count word; the rows written are `rows`
    std::vector<CnemRouteRow> rows;
    bool pad_to_max = false;
};
std::vector<uint8_t> netcfg_reply(const NetCfgReply &reply);

// Key reply (CMDType 13) and port reply (CMDType 26) payloads.
std::vector<uint8_t> udps_key_reply(uint32_t trans_mode, std::span<const uint8_t, 16> key);
std::vector<uint8_t> udp_port_reply(uint16_t port);

// An IPv4 packet of `total` bytes: a 20-byte header with that total length,
// protocol 17 and the given addresses, then a counting byte pattern.
std::vector<uint8_t> ipv4_packet(uint16_t total, uint32_t src, uint32_t dst);
// The detect reply's plain packet: IPv4 header (total 36) and a NemMsgHead
// with session 0 and CMDType 15.
std::vector<uint8_t> detect_reply_packet(uint32_t src, uint32_t dst);

// A BOOTREPLY from the DHCP server (RFC 2131 section 2) with the given
// options after the magic cookie, then end.
struct DhcpReply {
    uint8_t op = BOOTP_OP_REPLY;
    uint32_t xid = 0;
    DhcpMac mac{};
    uint32_t yiaddr = 0;
    uint32_t siaddr = 0;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;
    bool end = true;
};
std::vector<uint8_t> dhcp_reply(const DhcpReply &reply);
// A four-byte option value.
std::vector<uint8_t> be32(uint32_t v);

}  // namespace pelk::tunnel::peer
