// The tunnel network settings an extension hands to
// NEPacketTunnelProvider::set_tunnel_network_settings(): the tunnel's remote
// address, its IPv4 addresses and routes, its DNS servers and its MTU. All
// addresses are dotted-quad text, as the extension builds them; the service
// checks every field before anything reaches the system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelk::ios {

struct NEIPv4Route {
    NEIPv4Route(std::string destination, std::string subnet_mask)
        : destination_address(std::move(destination)),
          destination_subnet_mask(std::move(subnet_mask)) {}

    // 0.0.0.0/0: everything through the tunnel. The service keeps the host's
    // own default route and lays two halves (0.0.0.0/1, 128.0.0.0/1) over it,
    // so nothing of the host's table has to be restored afterwards.
    static NEIPv4Route default_route() { return NEIPv4Route("0.0.0.0", "0.0.0.0"); }

    std::string destination_address;
    std::string destination_subnet_mask;

    friend bool operator==(const NEIPv4Route &, const NEIPv4Route &) = default;
};

struct NEIPv4Settings {
    NEIPv4Settings(std::vector<std::string> addrs, std::vector<std::string> masks)
        : addresses(std::move(addrs)), subnet_masks(std::move(masks)) {}

    // The interface's addresses and their masks, pairwise.
    std::vector<std::string> addresses;
    std::vector<std::string> subnet_masks;
    // Destinations sent into the tunnel, and destinations kept on the path
    // they took before the tunnel came up.
    std::vector<NEIPv4Route> included_routes;
    std::vector<NEIPv4Route> excluded_routes;

    friend bool operator==(const NEIPv4Settings &, const NEIPv4Settings &) = default;
};

struct NEDNSSettings {
    explicit NEDNSSettings(std::vector<std::string> dns_servers)
        : servers(std::move(dns_servers)) {}

    // At most three IPv4 servers (the resolver library's limit).
    std::vector<std::string> servers;
    // Names resolved through these servers; one empty domain means every
    // name. Unset: every name when the tunnel carries the default route.
    std::optional<std::vector<std::string>> match_domains;
    std::vector<std::string> search_domains;
    std::string domain_name;

    friend bool operator==(const NEDNSSettings &, const NEDNSSettings &) = default;
};

struct NEPacketTunnelNetworkSettings {
    explicit NEPacketTunnelNetworkSettings(std::string remote_address)
        : tunnel_remote_address(std::move(remote_address)) {}

    // The gateway's address: the service keeps a route to it on the path it
    // took before, so that the tunnel's own packets never enter the tunnel.
    std::string tunnel_remote_address;
    std::optional<NEIPv4Settings> ipv4_settings;
    std::optional<NEDNSSettings> dns_settings;
    // Unset: 1500.
    std::optional<int> mtu;

    friend bool operator==(const NEPacketTunnelNetworkSettings &,
                           const NEPacketTunnelNetworkSettings &) = default;
};

// The settings as the JSON object the service reads (keys as the platform
// names the properties: "tunnelRemoteAddress", "ipv4", "dns", "mtu").
nlohmann::json settings_to_json(const NEPacketTunnelNetworkSettings &settings);

}  // namespace pelk::ios
