// The record of what the service put into the host outside the tunnel's
// link: routes, rules and IPv6 blocks outlive the TUN device, so they are
// written down in the service's folder before they are added. A service
// that died leaves the record, and its next start takes them out. A route
// whose removal failed stays in the record and is tried again. The record
// names the boot it was written in: after a reboot its routes are gone, and
// a route with the same terms may by then be the host's own, so a record of
// another boot (or of none named) is dropped unused.
//
// Only two tables are ever named: the main one (records of earlier versions
// name no table and mean it) and the tunnel's own (host_routes.h). A record
// that names any other is not acted on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ios_layer/network_extension/service/host_routes.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/service_platform.h"
#include "ios_layer/network_extension/service/tunnel_table.h"
#include "ios_layer/network_extension/settings_validator.h"

struct nl_sock;

namespace pelk::ios::ne {

// A route outside the tunnel's link as the record holds it.
using OutsideRoute = TableRoute;

struct RoutesRecord {
    // The boot the record was written in (kernel boot id); empty: none named.
    std::string boot;
    std::vector<OutsideRoute> routes;
    // IPv6 routes on a host link copied into the tunnel's table.
    std::vector<OnLinkRoute6> routes6;
    // The unreachable IPv6 halves in place (bit 0: ::/1, bit 1: 8000::/1),
    // in ipv6_table.
    unsigned ipv6_blocks = 0;
    uint32_t ipv6_table = kMainTable;
    // The rules to the tunnel's table in place (kRuleIpv4, kRuleIpv6).
    unsigned rules = 0;
    // Entries that are not a route or rule (skipped).
    size_t skipped = 0;

    bool empty() const {
        return routes.empty() && routes6.empty() && ipv6_blocks == 0 && rules == 0;
    }
    friend bool operator==(const RoutesRecord &, const RoutesRecord &) = default;
};

// The record's text (its skipped count is not written), and the record of
// a text: nullopt (the reason in *why) for text that is not a record.
std::string routes_record_text(const RoutesRecord &record);
std::optional<RoutesRecord> parse_routes_record(std::string_view text, std::string *why);

// True for the form of a kernel boot id (a UUID in lower-case hex).
bool is_boot_id(std::string_view text);
// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
std::string current_boot_id();

// The record in dir written during boot; empty for none, for one that is
// unreadable, or for a record of another boot (which the start dropped).
RoutesRecord recorded_in_boot(const PrivateDir &dir, const std::string &boot);
// Writes record to dir, or removes the file when the record is empty;
// false with errno set when that failed.
bool write_routes_record(const PrivateDir &dir, const RoutesRecord &record);

// Takes out what record names through sock, logging each removal as whose
// ("of an earlier run", "left over"; nullptr: only what stays is logged);
// what stays is the record to keep.
RoutesRecord remove_recorded(nl_sock *sock, const RoutesRecord &record, const char *whose);

// Removes what a service which ended without clearing it recorded in dir
// during this boot; what it cannot remove stays recorded for the next start.
void recover_routes(const PrivateDir &dir);

// Takes out whatever stands at the tunnel's table and rule priority
// (sweep_tunnel_numbers): another program's, or what a run that ended
// without its record (a damaged or missing one) left. Tells what was
// removed in one line, and what stays. false (the reason in *why) when
// the rules or routes cannot be read. Only for a service that holds the
// host claim (host_claim.h): anything else's there is not a live tunnel of
// another service.
bool clear_tunnel_numbers(nl_sock *sock, std::string *why);

// At the service's start: what an earlier run left, by its record
// (recover_routes) and at the tunnel's numbers (clear_tunnel_numbers),
// unless another service's tunnel holds this network namespace, which
// claim (taken for the while and let go) tells: its tunnel lives at the
// same numbers. The record then stays for a later start.
void recover_host_network(const PrivateDir &dir,
                          const std::function<std::unique_ptr<HostClaim>(NEError *)> &claim);

}  // namespace pelk::ios::ne
