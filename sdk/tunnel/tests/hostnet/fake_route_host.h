// An in-memory host for the route layer: a routing table keyed like a BSD
// table (destination and prefix), a list of interface addresses, and the
// changes it was asked for. Installed for the lifetime of a FakeHostScope.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sdk/tunnel/hostnet/route_entry.h"
#include "sdk/tunnel/hostnet/route_host.h"

namespace pelk::hostnet::test {

// A network-order address from dotted text (test input, always valid).
uint32_t ip(const char *dotted);
// "dest/mask gw G if N" of an entry's BSD fields; "if -" for no name.
std::string describe(const ROUTE_ENTRY_S &e);
// A table route as the host reports it.
ROUTE_ENTRY_S route(const char *dest, const char *mask, const char *gateway, const char *ifname,
                    uint32_t flags = ROUTE_RTF_UP);

class FakeRouteHost final : public RouteHost {
public:
    std::vector<ROUTE_ENTRY_S> table;
    std::map<std::string, std::pair<uint32_t, uint32_t>> interfaces;  // name -> address, mask
    bool unreadable = false;
    int failing_adds = 0;              // this many adds fail before one succeeds
    std::vector<std::string> changes;  // "+ <describe>" and "- <describe>", in order

    bool read_routes(std::vector<ROUTE_ENTRY_S> &out, std::string &why) override;
    HostChange add_route(ROUTE_ENTRY_S &route, std::string &why) override;
    HostChange delete_route(ROUTE_ENTRY_S &route, std::string &why) override;
    IfLookup interface_ipv4(const char *name, uint32_t &address, uint32_t &mask) override;

    // The table's routes described, in order.
    std::vector<std::string> described() const;
    bool has(const std::string &description) const;
};

// Installs a fake host; at the end, replays and empties the route journal
// against it and puts the Linux host back.
class FakeHostScope {
public:
    FakeHostScope();
    ~FakeHostScope();
    FakeHostScope(const FakeHostScope &) = delete;
    FakeHostScope &operator=(const FakeHostScope &) = delete;
    FakeRouteHost host;
};

}  // namespace pelk::hostnet::test
