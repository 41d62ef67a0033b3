/*
 * Turns the text of a resolver file into the IPv4 addresses a tunnel has yet to claim. The text is
 * split into lines, each nameserver line is parsed into an address, and the list is cut to the
 * first few entries and filtered to those worth a route. ResolverGuard then drops what it handed
 * out before; its set is the only state kept between calls, so results depend on the files already
 * seen since forget().
 */
#include "ios_layer/network_extension/service/resolver_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "ios_layer/network_extension/ipv4_text.h"

namespace pelk::ios::ne {
namespace {

constexpr std::string_view kKeyword = "nameserver";
constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kAddressEnd = " \t";
// The address's longest text: a full IPv6 address with an IPv4 tail.
constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

// The address of one nameserver line, whose keyword is already matched;
// nullopt when it names none.
std::optional<NameServer> parse_address(std::string_view rest) {
    const size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos || start == 0) {
        // "nameserverX" is another keyword; a bare keyword names nothing.
        return std::nullopt;
    }
    rest.remove_prefix(start);
    // With no blank after the address, find_first_of gives npos and substr keeps the whole rest;
    // otherwise trailing words are ignored.
    rest = rest.substr(0, rest.find_first_of(kAddressEnd));
    std::string_view scope;
    // The link is cut off first because inet_pton takes no "%": "fe80::1%wlan0" becomes address
    // "fe80::1" and scope "wlan0".
    if (const size_t percent = rest.find('%'); percent != std::string_view::npos) {
        scope = rest.substr(percent + 1);
        rest = rest.substr(0, percent);
    }
    if (rest.empty() || rest.size() > kMaxAddressText) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view into the file's text is not.
    const std::string address(rest);
    NameServer server;
    // As the C library does: a "%link" after an IPv4 address is dropped.
    if (::inet_pton(AF_INET, address.c_str(), server.address.data()) == 1) {
        return server;
    }
    if (::inet_pton(AF_INET6, address.c_str(), server.address.data()) == 1) {
        server.ipv6 = true;
        server.scope = std::string(scope);
        return server;
    }
    return std::nullopt;
}

// Addresses that never leave the machine or name no one server.
bool leaves_the_machine(uint32_t a) {
    const uint32_t first = a >> 24;
    return first != 0 && first != 127 && first < 224;
}

}  // namespace

std::vector<NameServer> resolver_nameservers(std::string_view text) {
    std::vector<NameServer> servers;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The keyword must stand at the very start of the line, so an indented or commented line
        // fails here; substr clamps on shorter lines.
        if (line.substr(0, kKeyword.size()) != kKeyword) {
            continue;
        }
        if (std::optional<NameServer> s = parse_address(line.substr(kKeyword.size()))) {
            servers.push_back(std::move(*s));
        }
    }
    return servers;
}

uint32_t name_server_ipv4(const NameServer &server) {
    if (server.ipv6) {
        return 0;
    }
    uint32_t be;
    std::memcpy(&be, server.address.data(), sizeof be);
    return ntohl(be);
}

std::string name_server_text(const NameServer &server) {
    if (!server.ipv6) {
        return format_ipv4(name_server_ipv4(server));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, server.address.data(), text, sizeof text);
    return std::string(text) + (server.scope.empty() ? "" : "%" + server.scope);
}

std::vector<uint32_t> guarded_ipv4(const std::vector<NameServer> &servers) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < servers.size() && i < kResolverServersAsked; ++i) {
        const uint32_t a = name_server_ipv4(servers[i]);
        if (!servers[i].ipv6 && leaves_the_machine(a) &&
            std::find(out.begin(), out.end(), a) == out.end()) {
            out.push_back(a);
        }
    }
    return out;
}

std::vector<uint32_t> ResolverGuard::take_new(std::string_view text, bool *over_bound) {
    *over_bound = false;
    std::vector<uint32_t> fresh;
    for (const uint32_t a : guarded_ipv4(resolver_nameservers(text))) {
        if (seen_.count(a) != 0) {
            continue;
        }
        // Tested after the lookup, so a full set still accepts known addresses without reporting
        // the bound. An address left out is not recorded, and sets the flag again when next named.
        if (seen_.size() >= kMaxGuardedServers) {
            *over_bound = true;
            continue;
        }
        // Once recorded, the address is not returned again until forget(), so the caller must act
        // on this result.
        seen_.insert(a);
        fresh.push_back(a);
    }
    return fresh;
}

}  // namespace pelk::ios::ne
