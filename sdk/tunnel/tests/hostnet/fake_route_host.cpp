/*
 * Keeps a routing table in memory and answers the route layer's reads, adds, deletes and interface
 * lookups from it, so a test can compare the outcome as text. Two entries count as the same route
 * when prefix length and masked destination agree, whatever their gateways. An add or delete that
 * goes through also leaves a line in the change list, while a refused one leaves none. A scope
 * object installs the host on construction and uninstalls it only after the route journal has been
 * replayed.
 */
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "sdk/tunnel/hostnet/route_table.h"

namespace pelk::hostnet::test {
namespace {

std::string text(uint64_t field) {
    char out[INET_ADDRSTRLEN] = {};
    const uint32_t a = ROUTE_Addr(field);
    (void)inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

int prefix(const ROUTE_ENTRY_S &e) {
    if ((e.ulFlags & ROUTE_RTF_HOST) != 0 || (e.ulMask == 0 && e.ulDest != 0)) {
        return 32;
    }
    return std::popcount(ROUTE_Addr(e.ulMask));
}

uint32_t net_of(const ROUTE_ENTRY_S &e) {
    const int p = prefix(e);
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. For 24 the
    // shift gives 0xFFFFFF00, which htonl puts in the order of the address.
    const uint32_t m = p == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - p));
    return ROUTE_Addr(e.ulDest) & m;
}

bool same_key(const ROUTE_ENTRY_S &a, const ROUTE_ENTRY_S &b) {
    return prefix(a) == prefix(b) && net_of(a) == net_of(b);
}

}  // namespace

uint32_t ip(const char *dotted) {
    in_addr a{};
    (void)inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string describe(const ROUTE_ENTRY_S &e) {
    return text(e.ulDest) + "/" + text(e.ulMask) + " gw " + text(e.ulGateway) + " if " +
           (e.szIfName[0] != '\0' ? e.szIfName : "-");
}

ROUTE_ENTRY_S route(const char *dest, const char *mask, const char *gateway, const char *ifname,
                    uint32_t flags) {
    ROUTE_ENTRY_S e = {};
    e.ulDest = ip(dest);
    e.ulMask = ip(mask);
    e.ulGateway = ip(gateway);
    e.ulFlags = flags | (e.ulGateway != 0 ? ROUTE_RTF_GATEWAY : 0);
    e.ulGwFlag = e.ulGateway != 0 ? 1 : 0;
    std::strncpy(e.szIfName, ifname, sizeof e.szIfName - 1);
    return e;
}

bool FakeRouteHost::read_routes(std::vector<ROUTE_ENTRY_S> &out, std::string &why) {
    if (unreadable) {
        why = "table unreadable";
        return false;
    }
    out = table;
    return true;
}

HostChange FakeRouteHost::add_route(ROUTE_ENTRY_S &r, std::string &why) {
    if (failing_adds > 0) {
        --failing_adds;
        why = "refused by the fake host";
        return HostChange::Failed;
    }
    for (const ROUTE_ENTRY_S &t : table) {
        if (same_key(t, r)) {
            return HostChange::Exists;
        }
    }
    ROUTE_ENTRY_S stored = r;
    // The copy must not keep a link into the caller's list.
    stored.pstNext = nullptr;
    stored.stHost = {};
    table.push_back(stored);
    changes.push_back("+ " + describe(r));
    return HostChange::Done;
}

HostChange FakeRouteHost::delete_route(ROUTE_ENTRY_S &r, std::string & /*why*/) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        // An empty gateway or interface name in the request matches anything, and the first match
        // is removed.
        if (same_key(*it, r) && (r.ulGateway == 0 || it->ulGateway == r.ulGateway) &&
            (r.szIfName[0] == '\0' || std::strcmp(it->szIfName, r.szIfName) == 0)) {
            changes.push_back("- " + describe(*it));
            // Must be read before erase invalidates the iterator.
            r.stHost = it->stHost;
            table.erase(it);
            return HostChange::Done;
        }
    }
    return HostChange::Absent;
}

IfLookup FakeRouteHost::interface_ipv4(const char *name, uint32_t &address, uint32_t &mask) {
    if (unreadable) {
        return IfLookup::Unreadable;
    }
    const auto it = interfaces.find(name);
    if (it == interfaces.end()) {
        return IfLookup::None;
    }
    address = it->second.first;
    mask = it->second.second;
    return IfLookup::Found;
}

std::vector<std::string> FakeRouteHost::described() const {
    std::vector<std::string> out;
    for (const ROUTE_ENTRY_S &e : table) {
        out.push_back(describe(e));
    }
    return out;
}

bool FakeRouteHost::has(const std::string &description) const {
    const auto all = described();
    return std::find(all.begin(), all.end(), description) != all.end();
}

FakeHostScope::FakeHostScope() {
    set_route_host(&host);
}

FakeHostScope::~FakeHostScope() {
    // Simulated faults are cleared first, or the restore below could fail on them and leave
    // journal entries for the next test.
    host.unreadable = false;
    host.failing_adds = 0;
    (void)ROUTE_Restore_RouteTable();
    set_route_host(nullptr);
}

}  // namespace pelk::hostnet::test
