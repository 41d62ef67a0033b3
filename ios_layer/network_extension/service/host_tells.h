// What the service tells about the host's own routing beside the tunnel's
// table, read-only: the rules ahead of the tunnel's that decide something
// the tunnel claims (it cannot outrank them, see tunnel_table.h), and the
// host routes whose traffic the tunnel's table takes. Each is told once
// while the session runs, so that a route that comes and goes, or a rule
// that stands through many changes of the host, costs one line; a rule is
// told again when it comes to take more, and a route when what decides it
// changes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/kernel_tables.h"
#include "ios_layer/network_extension/settings_validator.h"

namespace pelk::ios::ne {

// What the tunnel's table decides, as the tellers look at it.
struct TableView {
    int tun_ifindex = 0;
    // IPv6 is blocked (the tunnel takes the default route).
    bool ipv6_blocked = false;
    // Prefixes routed into the tunnel, refused, and kept outside it (the
    // pinned paths, the LAN's networks kept).
    std::vector<Ipv4Prefix> into_tunnel;
    std::vector<Ipv4Prefix> refused;
    std::vector<Ipv4Prefix> outside;
    // What the tunnel claims (tunnel_claims).
    std::vector<Ipv4Prefix> claims;
    // The IPv6 link-local prefixes kept outside the block.
    std::vector<OnLinkRoute6> outside6;
};

// What rule (ahead of the tunnel's) takes of what the tunnel decides, of
// routes (every table of its family), as texts.
std::vector<std::string> taken_by(const HostRule &rule, const std::vector<AnyTableRoute> &routes,
                                  const TableView &view);

// True when rule stands ahead of the tunnel's and may decide something:
// the local table's rule and jumps that land ahead of the tunnel's are not.
bool rule_ahead(const HostRule &rule);

// The most host route lines told in one session (a bound on the memory
// that remembers them); past it one line says so and the rest go untold.
inline constexpr size_t kToldRoutesBound = 4096;

class HostTells {
public:
    // routes[0] IPv4, routes[1] IPv6, every table (nullopt: not read, then
    // a rule that looks up a table is passed over).
    void tell_rules_ahead(const std::vector<HostRule> &rules,
                          const std::optional<std::vector<AnyTableRoute>> (&routes)[kRuleFamilies],
                          const TableView &view);
    void tell_overridden(const std::vector<HostRoute> &host, const std::vector<HostRoute6> &host6,
                         const TableView &view);
    // The session ended: everything told is forgotten.
    void reset();

private:
    // The rules ahead that were told, with what each was told to take.
    std::map<std::string, std::set<std::string>> rules_told_;
    // The host routes told this session, with how.
    std::set<std::string> told_;
    bool bounded_ = false;
};

}  // namespace pelk::ios::ne
