/*
 * Turns a tunnel settings value into one JSON object, nesting the IPv4 and DNS parts and leaving
 * out the keys of parts that are unset, so a reader can tell an unset part from an empty one.
 */
#include "ios_layer/network_extension/tunnel_settings.h"

#include <nlohmann/json.hpp>

namespace pelk::ios {
namespace {

nlohmann::json routes_to_json(const std::vector<NEIPv4Route> &routes) {
    // Started as an explicit array, so an empty route list comes out as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (const NEIPv4Route &route : routes) {
        out.push_back({{"destinationAddress", route.destination_address},
                       {"destinationSubnetMask", route.destination_subnet_mask}});
    }
    return out;
}

}  // namespace

nlohmann::json settings_to_json(const NEPacketTunnelNetworkSettings &settings) {
    nlohmann::json out = {{"tunnelRemoteAddress", settings.tunnel_remote_address}};
    if (settings.ipv4_settings) {
        const NEIPv4Settings &v4 = *settings.ipv4_settings;
        out["ipv4"] = {{"addresses", v4.addresses},
                       {"subnetMasks", v4.subnet_masks},
                       {"includedRoutes", routes_to_json(v4.included_routes)},
                       {"excludedRoutes", routes_to_json(v4.excluded_routes)}};
    }
    if (settings.dns_settings) {
        const NEDNSSettings &dns = *settings.dns_settings;
        nlohmann::json j = {{"servers", dns.servers}, {"searchDomains", dns.search_domains}};
        // An engaged but empty list is still written, as []; only an unset one drops the key.
        if (dns.match_domains) {
            j["matchDomains"] = *dns.match_domains;
        }
        // This one is a plain string, so empty stands for unset here.
        if (!dns.domain_name.empty()) {
            j["domainName"] = dns.domain_name;
        }
        out["dns"] = std::move(j);
    }
    if (settings.mtu) {
        out["mtu"] = *settings.mtu;
    }
    return out;
}

}  // namespace pelk::ios
