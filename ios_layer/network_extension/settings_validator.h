// The service's check of the tunnel network settings an extension asks for.
// The extension runs unprivileged and its settings become addresses, routes
// and resolver entries of the whole host, so every field is read strictly:
// dotted-quad unicast addresses, contiguous masks, at most three DNS servers
// (the resolver library reads no more), bounded lists, plain domain names
// (they end up in resolver files and tool arguments), and a sane MTU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/network_extension/json_body.h"

namespace pelk::ios::ne {

constexpr size_t kMaxInterfaceAddresses = 16;
// Far above the 64 routes the tunnel's configuration can push, far below
// what would keep the service busy in the kernel for long.
constexpr size_t kMaxRoutes = 1024;
// MAXNS of the resolver library.
constexpr size_t kMaxDnsServers = 3;
// The classic resolver reads at most six search domains.
constexpr size_t kMaxSearchDomains = 6;
constexpr size_t kMaxMatchDomains = 64;
// RFC 1035 section 2.3.4.
constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxLabelLength = 63;
// RFC 791: every host accepts 576-byte datagrams; a TUN device's MTU is at
// most 65535.
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 65535;
constexpr int kDefaultMtu = 1500;

struct Ipv4Prefix {
    uint32_t address = 0;
    int prefix_length = 0;

    friend bool operator==(const Ipv4Prefix &, const Ipv4Prefix &) = default;
    friend auto operator<=>(const Ipv4Prefix &, const Ipv4Prefix &) = default;
};

struct ValidatedSettings {
    uint32_t remote_address = 0;
    std::vector<Ipv4Prefix> addresses;
    // Destinations with their host bits cleared.
    std::vector<Ipv4Prefix> included_routes;
    std::vector<Ipv4Prefix> excluded_routes;
    bool has_dns = false;
    std::vector<uint32_t> dns_servers;
    // Lower-case; "" stands for every name.
    std::optional<std::vector<std::string>> match_domains;
    std::vector<std::string> search_domains;
    std::string domain_name;
    int mtu = kDefaultMtu;

    friend bool operator==(const ValidatedSettings &, const ValidatedSettings &) = default;
};

// The settings of the JSON object (settings_to_json()'s form); nullopt with
// the first fault in *why.
std::optional<ValidatedSettings> validate_tunnel_settings(const Json &settings, std::string *why);
// The same from text, for peers' raw bytes and the fuzz target.
std::optional<ValidatedSettings> validate_tunnel_settings_text(std::string_view text,
                                                               std::string *why);

// The JSON object that validates back to settings.
Json validated_settings_to_json(const ValidatedSettings &settings);

// True when a name of letters, digits, '-' and '_' in dot-separated labels of
// 1..63 characters (no label starting or ending with '-'), at most 253 long,
// with an optional final dot.
bool is_plain_domain_name(std::string_view name);

// True when prefix holds address.
bool prefix_contains(const Ipv4Prefix &prefix, uint32_t address);

}  // namespace pelk::ios::ne
