// The route layer's edge to the host: reading the IPv4 routing table,
// creating and removing one route, and the IPv4 address of an interface.
// The Linux implementation speaks rtnetlink (route_host_linux.cpp); tests
// put an in-memory host in its place to run the route models on tables
// that no Linux kernel produces (cloned and interface-scoped routes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/route_entry.h"

namespace pelk::hostnet {

// What one change did to the host.
enum class HostChange {
    Done,    // the route was created or removed by this call
    Exists,  // an add found the route already there
    Absent,  // a delete found no such route
    Failed,  // the host refused; `why` says what it said
};

enum class IfLookup { Found, None, Unreadable };

class RouteHost {
public:
    virtual ~RouteHost() = default;
    // The IPv4 routes of the main table, in table order; next pointers NULL.
    virtual bool read_routes(std::vector<ROUTE_ENTRY_S> &out, std::string &why) = 0;
    // Creates the route. `route` is updated with what the host was given
    // beyond the BSD fields (stHost), so that the delete finds this route.
    virtual HostChange add_route(ROUTE_ENTRY_S &route, std::string &why) = 0;
    // Removes the route. A record that did not come from the host is first
    // matched to the host's own route (destination, prefix, and gateway and
    // interface when given); `route` is updated with what was removed, so
    // that adding it back restores it exactly.
    virtual HostChange delete_route(ROUTE_ENTRY_S &route, std::string &why) = 0;
    // The first IPv4 address and mask of the named interface.
    virtual IfLookup interface_ipv4(const char *name, uint32_t &address, uint32_t &mask) = 0;
};

// The host in use: the Linux one unless a test set another.
RouteHost &route_host();
// nullptr puts the Linux host back.
void set_route_host(RouteHost *host);

// The Linux host itself.
RouteHost &linux_route_host();

}  // namespace pelk::hostnet
