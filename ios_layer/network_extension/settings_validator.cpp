/*
 * Turns a JSON description of tunnel settings into numeric addresses, prefixes and checked names,
 * and turns that result back into JSON. Text input is parsed first and then takes the same path as
 * an object: remote address, ipv4, dns, mtu, stopping at the first fault. One checker object goes
 * through the nested checks and carries only the place where the reason for a refusal is written.
 * The result is built in a local value and returned only after the last check, so callers never
 * see the partly filled lists that a failed check leaves behind.
 */
#include "ios_layer/network_extension/settings_validator.h"

#include <algorithm>
#include <cctype>

#include "ios_layer/network_extension/ipv4_text.h"

namespace pelk::ios::ne {
namespace {

// The checks below each set *why_ and return false at the first fault.
class Checker {
public:
    // why is borrowed and may be null, in which case faults are still refused but no reason is
    // kept.
    explicit Checker(std::string *why) : why_(why) {}

    // The result is false in every case, so a check can record its reason and give up in one
    // return statement.
    bool fail(std::string reason) {
        if (why_ != nullptr) {
            *why_ = std::move(reason);
        }
        return false;
    }

    bool address(const Json &j, const std::string &what, uint32_t &out) {
        if (!j.is_string()) {
            return fail(what + " is not a string");
        }
        const std::optional<uint32_t> a = parse_ipv4(j.get_ref<const std::string &>());
        if (!a) {
            return fail(what + " is not a dotted-quad address");
        }
        out = *a;
        return true;
    }

    // out is already written when the unicast test refuses the address, so a caller must not use
    // it after false.
    bool unicast(const Json &j, const std::string &what, uint32_t &out) {
        if (!address(j, what, out)) {
            return false;
        }
        if (!is_unicast_ipv4(out)) {
            return fail(what + " " + format_ipv4(out) + " is not a unicast address");
        }
        return true;
    }

    bool mask(const Json &j, const std::string &what, int &prefix_length) {
        uint32_t m = 0;
        if (!address(j, what, m)) {
            return false;
        }
        const std::optional<int> len = mask_prefix_length(m);
        if (!len) {
            return fail(what + " " + format_ipv4(m) + " is not a contiguous mask");
        }
        prefix_length = *len;
        return true;
    }

    // An array member of at most max entries; absent reads as empty.
    bool array(const Json &object, std::string_view key, size_t max, const Json *&out) {
        // out may point at this value after the call has returned, hence static. Otherwise out
        // points into object, which must outlive its use.
        static const Json kEmpty = Json::array();
        auto it = object.find(key);
        if (it == object.end()) {
            out = &kEmpty;
            return true;
        }
        // A key that is present with a null value is refused here; only a missing key reads as
        // empty.
        if (!it->is_array()) {
            return fail(std::string(key) + " is not an array");
        }
        if (it->size() > max) {
            return fail(std::string(key) + " holds " + std::to_string(it->size()) + " entries > " +
                        std::to_string(max));
        }
        out = &*it;
        return true;
    }

    bool routes(const Json &object, std::string_view key, std::vector<Ipv4Prefix> &out) {
        const Json *list = nullptr;
        if (!array(object, key, kMaxRoutes, list)) {
            return false;
        }
        for (size_t i = 0; i < list->size(); ++i) {
            const Json &r = (*list)[i];
            const std::string what = std::string(key) + "[" + std::to_string(i) + "]";
            // The lookups below index a const object, which requires the key to exist, so both
            // keys are tested first.
            if (!r.is_object() || !r.contains("destinationAddress") ||
                !r.contains("destinationSubnetMask")) {
                return fail(what + " lacks its destination or mask");
            }
            uint32_t dest = 0;
            int len = 0;
            if (!address(r["destinationAddress"], what + " destination", dest) ||
                !mask(r["destinationSubnetMask"], what + " mask", len)) {
                return false;
            }
            // A destination with host bits set names the same network; the
            // kernel refuses such a prefix, so it is cleared here.
            out.push_back({dest & prefix_mask(len), len});
        }
        return true;
    }

    // Appends the names in lower case, so two spellings that differ only in case compare equal
    // later. A final dot is kept.
    bool domains(const Json &object, std::string_view key, size_t max, bool allow_empty,
                 std::vector<std::string> &out) {
        const Json *list = nullptr;
        if (!array(object, key, max, list)) {
            return false;
        }
        for (const Json &d : *list) {
            if (!d.is_string()) {
                return fail(std::string(key) + " holds a value that is not a string");
            }
            const std::string &name = d.get_ref<const std::string &>();
            // An empty name is judged by allow_empty alone and any other name by its form, so ""
            // can pass for match domains while "a b" never does.
            if (name.empty() ? !allow_empty : !is_plain_domain_name(name)) {
                return fail(std::string(key) + " holds a name that is not a plain domain name");
            }
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            out.push_back(std::move(lower));
        }
        return true;
    }

private:
    std::string *why_;
};

// Addresses and masks are parallel lists: entry i of one belongs to entry i of the other.
bool check_ipv4(Checker &c, const Json &v4, ValidatedSettings &out) {
    if (!v4.is_object()) {
        return c.fail("ipv4 is not an object");
    }
    const Json *addresses = nullptr;
    const Json *masks = nullptr;
    if (!c.array(v4, "addresses", kMaxInterfaceAddresses, addresses) ||
        !c.array(v4, "subnetMasks", kMaxInterfaceAddresses, masks)) {
        return false;
    }
    // A missing list reads as empty, so an ipv4 object without addresses is refused here.
    if (addresses->empty() || addresses->size() != masks->size()) {
        return c.fail("ipv4 has " + std::to_string(addresses->size()) + " addresses and " +
                      std::to_string(masks->size()) + " masks");
    }
    for (size_t i = 0; i < addresses->size(); ++i) {
        const std::string what = "ipv4 address " + std::to_string(i);
        uint32_t a = 0;
        int len = 0;
        if (!c.unicast((*addresses)[i], what, a) || !c.mask((*masks)[i], what + " mask", len)) {
            return false;
        }
        if (len == 0) {
            return c.fail(what + " has an empty mask");
        }
        // Below /31 the first and last address of the network name the
        // network and its broadcast, never a host.
        const uint32_t host = a & ~prefix_mask(len);
        if (len <= 30 && (host == 0 || host == ~prefix_mask(len))) {
            return c.fail(what + " " + format_ipv4(a) + " is the network or broadcast address");
        }
        // Host bits stay in place here, unlike in routes, because this is the interface's own
        // address.
        out.addresses.push_back({a, len});
    }
    if (!c.routes(v4, "includedRoutes", out.included_routes) ||
        !c.routes(v4, "excludedRoutes", out.excluded_routes)) {
        return false;
    }
    // Testing the length is enough: any destination with an empty mask covers all addresses.
    // includedRoutes may hold such a route.
    for (const Ipv4Prefix &r : out.excluded_routes) {
        if (r.prefix_length == 0) {
            return c.fail("excludedRoutes holds the default route");
        }
    }
    return true;
}

// The server list may be missing or empty; has_dns then still becomes true.
bool check_dns(Checker &c, const Json &dns, ValidatedSettings &out) {
    if (!dns.is_object()) {
        return c.fail("dns is not an object");
    }
    const Json *servers = nullptr;
    if (!c.array(dns, "servers", kMaxDnsServers, servers)) {
        return false;
    }
    for (size_t i = 0; i < servers->size(); ++i) {
        uint32_t a = 0;
        if (!c.unicast((*servers)[i], "dns server " + std::to_string(i), a)) {
            return false;
        }
        out.dns_servers.push_back(a);
    }
    // Filled only when the key is present, so a missing list (nullopt) stays distinct from an
    // empty one.
    if (dns.contains("matchDomains")) {
        std::vector<std::string> match;
        if (!c.domains(dns, "matchDomains", kMaxMatchDomains, true, match)) {
            return false;
        }
        out.match_domains = std::move(match);
    }
    if (!c.domains(dns, "searchDomains", kMaxSearchDomains, false, out.search_domains)) {
        return false;
    }
    if (dns.contains("domainName")) {
        std::vector<std::string> one;
        // Wrapping the single value in a one-entry array lets domains() apply its rules. Success
        // then means exactly one name, so front() is valid; an empty or null domainName is
        // refused.
        Json wrapped = {{"domainName", Json::array({dns["domainName"]})}};
        if (!c.domains(wrapped, "domainName", 1, false, one)) {
            return false;
        }
        out.domain_name = one.front();
    }
    out.has_dns = true;
    return true;
}

}  // namespace

// Walks the name once, with label counting the characters since the last dot and prev holding the
// character before. The length limit applies after one final dot is dropped, so 253 characters
// plus that dot still pass.
bool is_plain_domain_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > kMaxDomainLength) {
        return false;
    }
    size_t label = 0;
    char prev = '.';
    for (char ch : name) {
        // std::isalnum needs a value in the unsigned char range; a plain char above 127 could be
        // negative.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '.') {
            // "a..b" fails at its second dot with label 0, and "a-.b" fails because prev is '-'.
            if (label == 0 || prev == '-') {
                return false;
            }
            label = 0;
        } else if (std::isalnum(u) != 0 || ch == '_' || ch == '-') {
            if (ch == '-' && label == 0) {
                return false;
            }
            // Counts before comparing, so the 63rd character of a label passes and the 64th fails.
            if (++label > kMaxLabelLength) {
                return false;
            }
        } else {
            return false;
        }
        prev = ch;
    }
    // No dot follows the last label, so its closing '-' is caught here.
    return prev != '-';
}

bool prefix_contains(const Ipv4Prefix &prefix, uint32_t address) {
    const uint32_t m = prefix_mask(prefix.prefix_length);
    return (address & m) == (prefix.address & m);
}

// Only tunnelRemoteAddress is required. Without ipv4 the address and route lists stay empty,
// without dns has_dns stays false, and without mtu the default of 1500 remains.
std::optional<ValidatedSettings> validate_tunnel_settings(const Json &settings, std::string *why) {
    Checker c(why);
    if (!settings.is_object()) {
        c.fail("settings are not an object");
        return std::nullopt;
    }
    ValidatedSettings out;
    auto remote = settings.find("tunnelRemoteAddress");
    if (remote == settings.end()) {
        c.fail("tunnelRemoteAddress is missing");
        return std::nullopt;
    }
    if (!c.unicast(*remote, "tunnelRemoteAddress", out.remote_address)) {
        return std::nullopt;
    }
    if (auto v4 = settings.find("ipv4"); v4 != settings.end() && !check_ipv4(c, *v4, out)) {
        return std::nullopt;
    }
    if (auto dns = settings.find("dns"); dns != settings.end() && !check_dns(c, *dns, out)) {
        return std::nullopt;
    }
    if (settings.contains("mtu")) {
        const std::optional<int64_t> mtu = json_integer(settings, "mtu");
        // The range is tested on the 64-bit value before the cast, so 4294968796 is refused
        // instead of wrapping to 1500.
        if (!mtu || *mtu < kMinMtu || *mtu > kMaxMtu) {
            c.fail("mtu is not a number in " + std::to_string(kMinMtu) + ".." +
                   std::to_string(kMaxMtu));
            return std::nullopt;
        }
        out.mtu = static_cast<int>(*mtu);
    }
    return out;
}

std::optional<ValidatedSettings> validate_tunnel_settings_text(std::string_view text,
                                                               std::string *why) {
    std::optional<Json> j = parse_json_object(text, why);
    if (!j) {
        return std::nullopt;
    }
    return validate_tunnel_settings(*j, why);
}

// Leaves out what the checks would refuse or read differently, so the output can be validated
// again. Keys that validation did not read are not carried over.
Json validated_settings_to_json(const ValidatedSettings &s) {
    auto routes = [](const std::vector<Ipv4Prefix> &list) {
        Json out = Json::array();
        for (const Ipv4Prefix &r : list) {
            out.push_back({{"destinationAddress", format_ipv4(r.address)},
                           {"destinationSubnetMask", format_ipv4(prefix_mask(r.prefix_length))}});
        }
        return out;
    };
    Json out = {{"tunnelRemoteAddress", format_ipv4(s.remote_address)}, {"mtu", s.mtu}};
    // An ipv4 object with no addresses would be refused, so the whole object is omitted, and any
    // routes with it.
    if (!s.addresses.empty()) {
        Json addrs = Json::array();
        Json masks = Json::array();
        for (const Ipv4Prefix &a : s.addresses) {
            addrs.push_back(format_ipv4(a.address));
            masks.push_back(format_ipv4(prefix_mask(a.prefix_length)));
        }
        out["ipv4"] = {{"addresses", addrs},
                       {"subnetMasks", masks},
                       {"includedRoutes", routes(s.included_routes)},
                       {"excludedRoutes", routes(s.excluded_routes)}};
    }
    if (s.has_dns) {
        Json servers = Json::array();
        for (uint32_t a : s.dns_servers) {
            servers.push_back(format_ipv4(a));
        }
        Json dns = {{"servers", servers}, {"searchDomains", s.search_domains}};
        // Written even when the list is empty, since a missing key would read back as nullopt.
        if (s.match_domains) {
            dns["matchDomains"] = *s.match_domains;
        }
        // An empty domainName would be refused on the way back, so no name means no key.
        if (!s.domain_name.empty()) {
            dns["domainName"] = s.domain_name;
        }
        out["dns"] = std::move(dns);
    }
    return out;
}

}  // namespace pelk::ios::ne
