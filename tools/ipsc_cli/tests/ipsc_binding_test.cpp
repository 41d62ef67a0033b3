// The host network layer as the controller's binding uses it: the local
// address towards a peer, where "the interfaces cannot be read" is a
// failure and never the address 0.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/tunnel/hostnet/route_host.h"
#include "tools/ipsc_cli/binding/ipsc_engine_binding.h"

namespace {

using pelk::hostnet::HostChange;
using pelk::hostnet::IfLookup;

// One default route through eth0; the interface lookup answers as set.
class OneRouteHost final : public pelk::hostnet::RouteHost {
public:
    IfLookup lookup = IfLookup::Found;
    bool read_routes(std::vector<ROUTE_ENTRY_S> &out, std::string & /*why*/) override {
        ROUTE_ENTRY_S r{};
        r.ulDest = 0;
        r.ulMask = 0;
        r.ulGateway = inet_addr("198.18.60.254");
        std::strcpy(r.szIfName, "eth0");
        out = {r};
        return true;
    }
    HostChange add_route(ROUTE_ENTRY_S & /*route*/, std::string & /*why*/) override {
        return HostChange::Failed;
    }
    HostChange delete_route(ROUTE_ENTRY_S & /*route*/, std::string & /*why*/) override {
        return HostChange::Failed;
    }
    IfLookup interface_ipv4(const char * /*name*/, uint32_t &address, uint32_t &mask) override {
        address = inet_addr("198.18.60.2");
        mask = inet_addr("255.255.255.0");
        return lookup;
    }
};

TEST(IpscBinding, LocalAddressTowardsThePeer) {
    pelk::ipsc::StartMemoryForTest();
    OneRouteHost host;
    pelk::hostnet::set_route_host(&host);
    struct Case {
        IfLookup lookup;
        uint64_t expected;
    };
    for (const Case c : {Case{IfLookup::Found, inet_addr("198.18.60.2")}, Case{IfLookup::None, 0},
                         Case{IfLookup::Unreadable, 0}}) {
        host.lookup = c.lookup;
        EXPECT_EQ(ipsc_binding_local_ip(inet_addr("198.18.60.1")), c.expected)
            << static_cast<int>(c.lookup);
    }
    pelk::hostnet::set_route_host(nullptr);
}

}  // namespace
