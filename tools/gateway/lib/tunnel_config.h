// Configuration of the gateway's tunnel side: how a virtual address is
// given (static or by DHCP), the network settings of the configuration
// reply, the UDP tunnel, session limits, and the faults it injects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/gateway/lib/tunnel_wire.h"

namespace pelk::gw {

// Where in a tunnel session a fault bends the gateway's behaviour.
enum class TunnelEvent {
    kAcl,        // the access-control request
    kVip,        // the virtual address and configuration request
    kKeepalive,  // a keepalive from the client
    kKey,        // the UDP key request
    kPort,       // the UDP port request
    kDhcp,       // any DHCP message of the client
    kRenewal,    // a DHCP REQUEST for the lease the client already holds
    kUdp,        // datagrams of the UDP tunnel, the detect probe included
    kUp,         // the tunnel came up (configuration sent, or the first ACK)
};

enum class TunnelAction {
    kReply,          // answer, shaped by split / coalesce / delay_ms
    kSilent,         // no answer (UDP: datagrams dropped)
    kRefuse,         // vip: IP unavailable; key: key word 0; dhcp, renewal: NAK
    kClose,          // drop the TLS link without an answer
    kKick,           // up: send kick out and end the session
    kIpUnavailable,  // up: send IP unavailable
};

struct TunnelFault {
    TunnelEvent on = TunnelEvent::kAcl;
    TunnelAction action = TunnelAction::kReply;
    std::optional<uint32_t> session;  // only this session id
    uint32_t delay_ms = 0;            // answer (or the up action) this much later
    std::vector<size_t> split;        // sizes of the answer's leading TLS records
    bool coalesce = false;            // answer and a keepalive frame in one record
    uint32_t count = 0;               // the first n matches only; 0: every match
};

enum class AddressMode { kStatic, kDhcp };

struct TunnelDhcpConfig {
    std::optional<uint32_t> server;  // default: the gateway address
    std::optional<uint32_t> relay;   // default: the gateway address
    std::optional<uint32_t> xid;     // default: random per tunnel
    uint32_t lease_s = 3600;
    std::optional<uint32_t> t1_s;
    std::optional<uint32_t> t2_s;
    bool siaddr = true;
};

struct TunnelConfig {
    AddressMode address_mode = AddressMode::kStatic;
    uint32_t gateway_address = 0xC6126401;  // 198.18.100.1: TUN address, DHCP server, router
    uint32_t pool_first = 0xC612640A;       // 198.18.100.10
    uint32_t pool_last = 0xC61264FA;        // 198.18.100.250
    uint32_t mask = 0xFFFFFF00;
    std::vector<uint32_t> dns;           // at most 3
    std::vector<RouteRow> routes;        // at most 64
    std::optional<uint32_t> route_mode;  // default: 1 with routes, else 0
    TunnelDhcpConfig dhcp;
    uint16_t udp_port = 0;  // on every listener's address; 0 picks one
    uint32_t key_word = kTransModeUdp;
    uint32_t idle_timeout_ms = 60000;
    uint32_t linger_ms = 120000;
    uint32_t mtu = 1400;
    // Read each TLS record of a client as exactly one frame, as the client's
    // own reader takes the gateway's records, and refuse a record that holds
    // more or less; off, frames are cut from the stream by their length.
    bool one_frame_per_record = false;
    std::vector<TunnelFault> faults;
    // From the command line, not the JSON file; taken once at start.
    std::string tun_name;      // --tun: a TUN device instead of the echo answerer
    std::string control_path;  // --control: the control socket

    uint32_t route_type() const { return route_mode.value_or(routes.empty() ? 0 : 1); }
    uint32_t dhcp_server() const { return dhcp.server.value_or(gateway_address); }
    uint32_t dhcp_relay() const { return dhcp.relay.value_or(gateway_address); }
};

// The "tunnel" object of the gateway's configuration; nullopt with a reason.
std::optional<TunnelConfig> parse_tunnel_config(const nlohmann::json &j, std::string &error);
// One fault object, as in "tunnel.faults" or the control socket's commands.
std::optional<TunnelFault> parse_tunnel_fault(const nlohmann::json &j, std::string &error);

const char *tunnel_event_name(TunnelEvent e);
const char *tunnel_action_name(TunnelAction a);

}  // namespace pelk::gw
