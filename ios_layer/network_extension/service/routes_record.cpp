/*
 * Converts the host's recorded routes, rules and IPv6 blocks to JSON and back, and uses that JSON
 * at a start to undo what is still listed. On the way in, parse_routes_record hands each entry to
 * a small checker that either yields a value or refuses it, so the deletion code works on
 * range-checked data. recover_host_network drives a start: while it holds the host claim,
 * recover_routes matches the record's boot, deletes through netlink and rewrites the file with
 * what stayed. After that, clear_tunnel_numbers sweeps the tunnel's own table and rule priority,
 * whatever the record said. The state carried from run to run is one file in the PrivateDir.
 */
#include "ios_layer/network_extension/service/routes_record.h"

#include <arpa/inet.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {
namespace {

// In the service's folder: what is in place outside the tunnel's link.
constexpr const char *kRoutesName = "routes.added";
// Upper bound handed to PrivateDir::read by both readers of the record.
constexpr size_t kMaxRoutesRecord = 256 * 1024;
constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
constexpr size_t kBootIdSize = 36;
// The record's keys beside "boot" and "routes".
constexpr const char *kIpv6Key = "ipv6Unreachable";
constexpr const char *kIpv6TableKey = "ipv6Table";
constexpr const char *kRoutes6Key = "routes6";
constexpr const char *kRulesKey = "rules";
constexpr const char *kTableKey = "table";

// The half a record's entry names (0 or 1); -1 for anything else.
int ipv6_half_of(const Json &j) {
    for (int half = 0; half < kIpv6Halves; ++half) {
        // The type test has to come first, because get_ref to a string throws on a JSON value of
        // another type.
        if (j.is_string() && j.get_ref<const std::string &>() == kIpv6HalfText[half]) {
            return half;
        }
    }
    return -1;
}

// The rule family a record's entry names (kRuleIpv4, kRuleIpv6); 0 for
// anything else.
unsigned rule_family_of(const Json &j) {
    for (int family = 0; family < kRuleFamilies; ++family) {
        if (j.is_string() && j.get_ref<const std::string &>() == kRuleFamilyText[family]) {
            // The result is a bit and not an index: index 0 gives 1 and index 1 gives 2, which
            // leaves 0 free to mean "no match".
            return 1u << family;
        }
    }
    return 0;
}

// The table an entry names: the main one when it names none (records of
// earlier versions); nullopt for any table the service never writes to.
std::optional<uint32_t> table_of(const Json &j, const char *key) {
    if (!j.contains(key)) {
        return kMainTable;
    }
    const std::optional<int64_t> table = json_integer(j, key);
    // The comparison is made on the 64-bit value, before the cast, so a number too large for 32
    // bits cannot wrap round onto one of the two accepted tables.
    if (table && (*table == kMainTable || *table == kTunnelTable)) {
        return static_cast<uint32_t>(*table);
    }
    return std::nullopt;
}

// Turns one entry of "routes" into a route, or refuses it whole: a missing member, a bad address
// or a number out of range gives nullopt, which the caller counts as skipped. No default is filled
// in except the table.
std::optional<OutsideRoute> route_from_json(const Json &j) {
    // is_object() guards both lookups, so an entry that is a bare number or string ends at the
    // null check below.
    const std::string *destination = j.is_object() ? json_string(j, "destination") : nullptr;
    const std::string *gateway = j.is_object() ? json_string(j, "gateway") : nullptr;
    if (destination == nullptr || gateway == nullptr) {
        return std::nullopt;
    }
    const std::optional<uint32_t> d = parse_ipv4(*destination);
    const std::optional<uint32_t> g = parse_ipv4(*gateway);
    const std::optional<int64_t> length = json_integer(j, "prefixLength");
    const std::optional<int64_t> ifindex = json_integer(j, "ifindex");
    const std::optional<uint32_t> table = table_of(j, kTableKey);
    // Link 0 stands for an unreachable route, which has no gateway.
    if (!d || !g || !length || *length < 0 || *length > 32 || !ifindex || *ifindex < 0 ||
        *ifindex > 0x7fffffff || (*ifindex == kRefused && *g != 0) || !table) {
        return std::nullopt;
    }
    // The casts to int cannot lose anything: the length is within 0 to 32 and the index at most
    // 0x7fffffff by now.
    return OutsideRoute{{*d, static_cast<int>(*length)}, *g, static_cast<int>(*ifindex), *table};
}

// The IPv6 counterpart of route_from_json. It reads no gateway and no table.
std::optional<OnLinkRoute6> route6_from_json(const Json &j) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    const std::string *destination = json_string(j, "destination");
    const std::optional<int64_t> length = json_integer(j, "prefixLength");
    const std::optional<int64_t> ifindex = json_integer(j, "ifindex");
    OnLinkRoute6 r;
    if (destination == nullptr || !length.has_value() || !ifindex.has_value() ||
        ::inet_pton(AF_INET6, destination->c_str(), r.destination.address.data()) != 1) {
        return std::nullopt;
    }
    // Index 0 is refused here, unlike in route_from_json: these are routes on a link, so an entry
    // must name a real one.
    if (length.value() < 0 || length.value() > 128 || ifindex.value() <= 0 ||
        ifindex.value() > 0x7fffffff) {
        return std::nullopt;
    }
    r.destination.length = static_cast<int>(length.value());
    r.ifindex = static_cast<int>(ifindex.value());
    return r;
}

// The addresses of the record's IPv6 entries as the service writes them.
std::string address6_text(const OnLinkRoute6 &r) {
    // The record keeps the length in a member of its own, so the text is cut at its last slash:
    // "fd00::/8" becomes "fd00::".
    const std::string text = prefix6_text(r);
    return text.substr(0, text.rfind('/'));
}

}  // namespace

bool is_boot_id(std::string_view text) {
    if (text.size() != kBootIdSize) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The groups are 8, 4, 4, 4 and 12 digits long, so the dashes fall at 8, 8+1+4 = 13, 18
        // and 23, and the last 12 digits end at 36.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string current_boot_id() {
    // A failed open needs no check of its own: getline then leaves id empty, and the size test in
    // is_boot_id turns that into the empty result. getline also drops the newline, which would
    // otherwise make the text 37 characters long.
    std::ifstream in(kBootIdPath);
    std::string id;
    std::getline(in, id);
    return is_boot_id(id) ? id : std::string();
}

// Writes members only where they say something: an empty boot, empty lists, zero masks and the
// main table are left out. parse_routes_record gives each of those the same value when absent, so
// the two functions must be changed together. "routes" is the exception, written even when empty
// because the parser demands it.
std::string routes_record_text(const RoutesRecord &record) {
    Json list = Json::array();
    for (const OutsideRoute &r : record.routes) {
        Json entry{{"destination", format_ipv4(r.destination.address)},
                   {"prefixLength", r.destination.prefix_length},
                   {"gateway", format_ipv4(r.gateway)},
                   {"ifindex", r.ifindex}};
        // table_of reads a missing key as the main table, so leaving it out loses nothing.
        if (r.table != kMainTable) {
            entry[kTableKey] = r.table;
        }
        list.push_back(std::move(entry));
    }
    Json body{{"routes", std::move(list)}};
    if (!record.boot.empty()) {
        body["boot"] = record.boot;
    }
    if (!record.routes6.empty()) {
        Json list6 = Json::array();
        for (const OnLinkRoute6 &r : record.routes6) {
            list6.push_back({{"destination", address6_text(r)},
                             {"prefixLength", r.destination.length},
                             {"ifindex", r.ifindex}});
        }
        body[kRoutes6Key] = std::move(list6);
    }
    if (record.ipv6_blocks != 0) {
        Json halves = Json::array();
        // Each set bit becomes one text: a mask of 2 writes only kIpv6HalfText[1], a mask of 3
        // writes both.
        for (int half = 0; half < kIpv6Halves; ++half) {
            if ((record.ipv6_blocks & (1u << half)) != 0) {
                halves.push_back(kIpv6HalfText[half]);
            }
        }
        body[kIpv6Key] = std::move(halves);
        // Written only beside the blocks, since the parser ignores the table's value without them.
        if (record.ipv6_table != kMainTable) {
            body[kIpv6TableKey] = record.ipv6_table;
        }
    }
    if (record.rules != 0) {
        Json rules = Json::array();
        for (int family = 0; family < kRuleFamilies; ++family) {
            if ((record.rules & (1u << family)) != 0) {
                rules.push_back(kRuleFamilyText[family]);
            }
        }
        body[kRulesKey] = std::move(rules);
    }
    return dump_json(body);
}

// Has two levels of strictness. A wrong shape of the record itself (no "routes" list, a malformed
// boot, an optional member that is not a list, an unknown IPv6 table) rejects everything, while a
// bad entry inside a list only raises skipped and the rest is still used.
std::optional<RoutesRecord> parse_routes_record(std::string_view text, std::string *why) {
    const std::optional<Json> body = parse_json_object(text, why);
    const Json *routes = body ? json_array(*body, "routes") : nullptr;
    if (routes == nullptr) {
        if (body) {
            *why = "no list of routes";
        }
        return std::nullopt;
    }
    RoutesRecord record;
    // A record without a boot still parses, with boot left empty; the callers that act on records
    // decide what that means.
    if (body->contains("boot")) {
        const std::string *boot = json_string(*body, "boot");
        if (boot == nullptr || !is_boot_id(*boot)) {
            *why = "a boot that is not a boot id";
            return std::nullopt;
        }
        record.boot = *boot;
    }
    for (const Json &j : *routes) {
        if (std::optional<OutsideRoute> r = route_from_json(j)) {
            record.routes.push_back(*r);
        } else {
            // A skipped entry is only counted and its content is not kept, so it is gone once the
            // record is rewritten.
            ++record.skipped;
        }
    }
    // The optional lists: absent is empty, anything but a list makes the
    // record unreadable, and an entry take() refuses is skipped.
    auto read_list = [&](const char *key, const char *not_a_list,
                         const std::function<bool(const Json &)> &take) {
        if (!body->contains(key)) {
            return true;
        }
        const Json *list = json_array(*body, key);
        if (list == nullptr) {
            *why = not_a_list;
            return false;
        }
        for (const Json &j : *list) {
            record.skipped += take(j) ? 0 : 1;
        }
        return true;
    };
    // The && chain stops at the first member that is not a list, so *why keeps the reason for that
    // one.
    const bool lists_read = read_list(kRoutes6Key, "IPv6 routes that are not a list",
                                      [&](const Json &j) {
                                          const std::optional<OnLinkRoute6> r = route6_from_json(j);
                                          if (r) {
                                              record.routes6.push_back(*r);
                                          }
                                          return r.has_value();
                                      }) &&
                            read_list(kIpv6Key, "IPv6 blocks that are not a list",
                                      [&](const Json &j) {
                                          const int half = ipv6_half_of(j);
                                          // Bits are or-ed in, so a half listed twice counts once.
                                          // An unknown name adds 0 and is reported as skipped
                                          // through the return value.
                                          record.ipv6_blocks |= half >= 0 ? 1u << half : 0;
                                          return half >= 0;
                                      }) &&
                            read_list(kRulesKey, "rules that are not a list", [&](const Json &j) {
                                const unsigned family = rule_family_of(j);
                                record.rules |= family;
                                return family != 0;
                            });
    if (!lists_read) {
        return std::nullopt;
    }
    // Checked even when no blocks are listed: a table that is neither of the two known ones
    // rejects the whole record.
    const std::optional<uint32_t> ipv6_table = table_of(*body, kIpv6TableKey);
    if (!ipv6_table) {
        *why = "IPv6 blocks in a table that is not the service's";
        return std::nullopt;
    }
    // The table names where the blocks are; without blocks it says nothing.
    record.ipv6_table = record.ipv6_blocks != 0 ? *ipv6_table : kMainTable;
    return record;
}

// Gives the caller an empty record for every failure and leaves the file as it is; recover_routes
// is what drops a bad one.
RoutesRecord recorded_in_boot(const PrivateDir &dir, const std::string &boot) {
    if (boot.empty() || !dir.exists(kRoutesName)) {
        return {};
    }
    const FileContents file = dir.read(kRoutesName, kMaxRoutesRecord);
    std::string why;
    std::optional<RoutesRecord> record = file.status == FileContents::Status::kOk
                                             ? parse_routes_record(file.bytes, &why)
                                             : std::nullopt;
    // boot is not empty here, so a record that names no boot cannot match either.
    if (!record || record->boot != boot) {
        return {};
    }
    return std::move(*record);
}

bool write_routes_record(const PrivateDir &dir, const RoutesRecord &record) {
    // empty() looks at routes, rules and blocks only. A record left with just a boot, a table or a
    // skipped count therefore removes the file.
    if (record.empty()) {
        return dir.remove(kRoutesName);
    }
    return dir.write_atomically(kRoutesName, routes_record_text(record));
}

// Tries every recorded item and carries on past failures. Whatever told() reports as not gone is
// copied into kept, which the caller can write back as the new record.
RoutesRecord remove_recorded(nl_sock *sock, const RoutesRecord &record, const char *whose) {
    RoutesRecord kept;
    // Boot and table are carried over first: without the boot the next start would drop the kept
    // entries unused, and without the table it would look for the blocks in the main one.
    kept.boot = record.boot;
    kept.ipv6_table = record.ipv6_table;
    const std::string owner = whose != nullptr ? std::string(" ") + whose : std::string();
    // Logs the outcome of one deletion and returns whether the item is gone. An item that
    // route_gone() accepts despite an error is not logged, as nothing was removed by this call.
    auto told = [&](int err, const std::string &what) {
        if (err == 0 && whose != nullptr) {
            foundation_log(LogLevel::kNotice, "pelkvpnd: %s%s removed", what.c_str(),
                           owner.c_str());
        } else if (!route_gone(err)) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: %s%s not removed: %s (kept in the record for the next "
                           "start)",
                           what.c_str(), owner.c_str(), nl_geterror(err));
        }
        return route_gone(err);
    };
    // The rules first: without them the table's routes carry nothing.
    for (int family = 0; family < kRuleFamilies; ++family) {
        const unsigned bit = 1u << family;
        // The && keeps the deletion from running for a family the record does not name. With rules
        // == 2, only family 1 is tried, and its bit goes to kept.rules if it stays.
        if ((record.rules & bit) != 0 &&
            !told(delete_tunnel_rule(sock, bit),
                  std::string("rule (") + kRuleFamilyText[family] + ")")) {
            kept.rules |= bit;
        }
    }
    for (const OutsideRoute &r : record.routes) {
        if (!told(delete_table_route(sock, r), "route " + prefix_text(r.destination))) {
            kept.routes.push_back(r);
        }
    }
    for (const OnLinkRoute6 &r : record.routes6) {
        if (!told(delete_on_link6(sock, r), "IPv6 route " + prefix6_text(r))) {
            kept.routes6.push_back(r);
        }
    }
    for (int half = 0; half < kIpv6Halves; ++half) {
        const unsigned bit = 1u << half;
        // Same pattern as for the rules, but the deletion takes the index of the half and the
        // table, while the masks use the bit.
        if ((record.ipv6_blocks & bit) != 0 &&
            !told(delete_ipv6_unreachable(sock, half, record.ipv6_table),
                  std::string("IPv6 route ") + kIpv6HalfText[half])) {
            kept.ipv6_blocks |= bit;
        }
    }
    return kept;
}

// Ends in one of three ways: an unparsable record is dropped, one that cannot be tied to this boot
// is dropped without touching a route, and one of this boot is acted on and replaced by what could
// not be removed.
void recover_routes(const PrivateDir &dir) {
    if (!dir.exists(kRoutesName)) {
        return;
    }
    const FileContents file = dir.read(kRoutesName, kMaxRoutesRecord);
    // Stands as the reason when the read itself fails, because the parser that would set another
    // one is not called then.
    std::string why = "unreadable";
    const std::optional<RoutesRecord> record = file.status == FileContents::Status::kOk
                                                   ? parse_routes_record(file.bytes, &why)
                                                   : std::nullopt;
    if (!record) {
        dir.remove(kRoutesName);
        foundation_log(LogLevel::kError, "pelkvpnd: record of an earlier run's routes %s: dropped",
                       why.c_str());
        return;
    }
    // The routes of another boot went with it; the same terms may now
    // stand for a route of the host's own, which is never ours to remove.
    const std::string boot = current_boot_id();
    // The emptiness tests are needed beside the comparison: a record without a boot and an
    // unreadable current id are both empty strings and would compare equal.
    if (record->boot.empty() || boot.empty() || record->boot != boot) {
        dir.remove(kRoutesName);
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: record of an earlier run's routes %s: dropped unused",
                       record->boot.empty() ? "names no boot"
                       : boot.empty() ? "cannot be matched to this boot (its id is unreadable)"
                                      : "is of another boot");
        return;
    }
    if (record->skipped > 0) {
        foundation_log(LogLevel::kError,
                       "pelkvpnd: %zu unreadable routes of an earlier run's record skipped",
                       record->skipped);
    }
    NlSock sock(nl_socket_alloc());
    if (sock && nl_connect(sock.get(), NETLINK_ROUTE) != 0) {
        sock.reset();
    }
    // When everything went, the returned record is empty and this call deletes the file; otherwise
    // the file shrinks to the leftovers.
    if (!write_routes_record(dir, remove_recorded(sock.get(), *record, "of an earlier run"))) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of an earlier run's routes: %s",
                       std::strerror(errno));
    }
}

// Returns true once the sweep could look, even if some items stayed; those are only logged. false
// means the sweep gave no result, with its reason passed through why.
bool clear_tunnel_numbers(nl_sock *sock, std::string *why) {
    const std::optional<SweptNumbers> swept = sweep_tunnel_numbers(sock, why);
    if (!swept) {
        return false;
    }
    auto joined = [](const std::vector<std::string> &items) {
        std::string text;
        for (const std::string &item : items) {
            // The separator goes before every item but the first: "a" and "b" give "a; b".
            text += (text.empty() ? "" : "; ") + item;
        }
        return text;
    };
    if (!swept->removed.empty()) {
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: the tunnel's table and rule priority (%u) held what another "
                       "program or an earlier run left: removed %s",
                       kTunnelTable, joined(swept->removed).c_str());
    }
    if (!swept->kept.empty()) {
        foundation_log(LogLevel::kError,
                       "pelkvpnd: at the tunnel's table and rule priority (%u), not removed: %s",
                       kTunnelTable, joined(swept->kept).c_str());
    }
    return true;
}

void recover_host_network(const PrivateDir &dir,
                          const std::function<std::unique_ptr<HostClaim>(NEError *)> &claim) {
    NEError error;
    // held has to stay in scope to the end of the function, since destroying it lets the claim go
    // while routes are still being removed. An unset claim function is treated like a refusal.
    const std::unique_ptr<HostClaim> held = claim ? claim(&error) : nullptr;
    if (!held) {
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: what an earlier run left is not looked for now: %s",
                       error.localized_description.c_str());
        return;
    }
    // The record goes first because it can name routes in the main table, which the sweep of the
    // tunnel's numbers does not cover.
    recover_routes(dir);
    NlSock sock(nl_socket_alloc());
    if (sock && nl_connect(sock.get(), NETLINK_ROUTE) != 0) {
        sock.reset();
    }
    // Reported only when no socket could be made or connected; otherwise clear_tunnel_numbers
    // supplies the reason.
    std::string why = "no rtnetlink socket";
    if (!sock || !clear_tunnel_numbers(sock.get(), &why)) {
        foundation_log(LogLevel::kError, "pelkvpnd: the tunnel's numbers not looked at: %s",
                       why.c_str());
    }
}

}  // namespace pelk::ios::ne
