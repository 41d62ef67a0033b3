// The route layer against a real kernel, in network namespaces of the
// test's own: a veth uplink (198.18.0.2/24, default route via 198.18.0.1
// metric 100), the virtual interface as the L2TP/IPsec path makes it (a TUN
// device "ipsec_vnic", 198.18.200.5/24, through the packet filter), and the
// VPN gateway 198.18.9.9. Each test applies a route set-up, checks the
// kernel's routes, restores, and finds the table exactly as before.
#include <sched.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/ipsec_route.h"
#include "sdk/tunnel/hostnet/netf_filter.h"
#include "sdk/tunnel/hostnet/route_model.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "sdk/tunnel/tests/hostnet/hostnet_ns_kit.h"
#include "platform/tests/support/log_capture.h"

namespace {

using namespace pelk::hostnet::test;
using LogCapture = pelk_test::ScopedLogCapture;
using json = nlohmann::json;

// Whether the main table has a route to dst ("default", "a.b.c.d" for a
// host, "a.b.c.d/n"), with that gateway ("" for none) and device.
bool has_route(const std::string &dst, const std::string &gateway, const std::string &dev) {
    // Passing false turns off exceptions, so bad JSON gives a discarded value that fails the
    // is_array test. The failure is recorded here because a caller inside EXPECT_FALSE would
    // otherwise take an unreadable table for a missing route.
    const json all = json::parse(routes(), nullptr, false);
    if (!all.is_array()) {
        ADD_FAILURE() << "ip -j route gave no array";
        return false;
    }
    for (const json &r : all) {
        // An absent "gateway" key reads as "", which is how an on-link route matches. Destinations
        // compare as text, so a /25 inside a /24 never matches the /24, and a host route must be
        // named without "/32".
        if (r.value("dst", "") == dst && r.value("gateway", "") == gateway &&
            r.value("dev", "") == dev) {
            return true;
        }
    }
    return false;
}

// Matches on the destination alone. An EXPECT_FALSE on it therefore rules out a route through any
// gateway or device, where has_route would rule out just one combination.
bool has_dst(const std::string &dst) {
    const json all = json::parse(routes(), nullptr, false);
    for (const json &r : all) {
        if (r.value("dst", "") == dst) {
            return true;
        }
    }
    return false;
}

// The caller owns the returned handle and ends it with NETF_Filter_Exit. EXPECT is used because
// the ASSERT macros need a function returning void, so callers must check for nullptr themselves
// before going on.
NETF_FILTER_S *open_vif() {
    NETF_FILTER_S *f = NETF_Filter_Open(NETF_FILTER_VNIC, "ipsec_vnic");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) {
        return nullptr;
    }
    NETF_VNIC_INIT_S init = {ip("198.18.200.5"),
                             ip("255.255.255.0"),
                             {ip("198.18.0.53"), 0, 0},
                             ip("198.18.200.1"),
                             {0, 0}};
    EXPECT_EQ(NETF_Filter_Setopt(f, NETF_OPT_INIT, &init), 0u);
    return f;
}

ROUTE_IF_INFO_S vif_info() {
    return {ip("198.18.200.5"), ip("255.255.255.0"), "ipsec_vnic"};
}

// The args must not be empty, since front() labels a failure. ASSERT_EQ leaves just this helper: a
// failed add marks the test as failed, but the calling test body runs on.
void add_ip_route(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"route", "add"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(ip(all).status, 0) << args.front();
}

class KernelRoutes : public ::testing::Test {
protected:
    void SetUp() override { PELK_REQUIRE_NAMESPACES(); }
};

// The default switch value 0 is tested with three kinds of pushed net: one equal to a host route,
// one enclosing a host route, and a single address.
TEST_F(KernelRoutes, IpsecSetUpRoutesThroughTheInterfaceAndRestoreLeavesNoTrace) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        add_ip_route({"198.18.61.0/24", "via", "198.18.0.1", "dev", "pv0"});
        add_ip_route({"198.18.62.128/25", "via", "198.18.0.1", "dev", "pv0"});
        const std::string before = routes();
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        // Opening the interface already changes the table, so two snapshots are needed: the route
        // restore must lead back to with_vif, and closing the filter must lead back to before.
        const std::string with_vif = routes();
        ASSERT_NE(with_vif, before);

        ROUTE_NET_S nets[] = {{ip("198.18.61.0"), ip("255.255.255.0")},
                              {ip("198.18.62.0"), ip("255.255.255.0")},
                              {ip("198.18.0.53"), ip("255.255.255.255")}};
        ROUTE_NET_LIST_S list = {nets, 3, 3};
        ROUTE_IF_INFO_S vif = vif_info();
        // The model holds pointers to list and vif, and list points to nets, so all of these
        // locals must stay alive through the call.
        ROUTE_MODEL_S model = {1, ip("198.18.200.1"), ip("198.18.9.9"), &list, &vif};
        LogCapture log;
        ASSERT_EQ(ROUTE_Set_IPsec_Route(&model, 0), 0u) << log.dump();

        EXPECT_TRUE(has_route("default", "198.18.200.5", "ipsec_vnic")) << routes();
        EXPECT_FALSE(has_route("default", "198.18.0.1", "pv0"));
        EXPECT_TRUE(has_route("198.18.61.0/24", "198.18.200.5", "ipsec_vnic"));
        // Checked apart from the line above because the kernel can hold two routes to one
        // destination with different metrics, and the old one must be gone.
        EXPECT_FALSE(has_route("198.18.61.0/24", "198.18.0.1", "pv0"));
        EXPECT_TRUE(has_route("198.18.62.0/24", "198.18.200.5", "ipsec_vnic"));
        EXPECT_FALSE(has_dst("198.18.62.128/25")) << "a route inside a pushed net is cleared";
        EXPECT_TRUE(has_route("198.18.0.53", "198.18.200.5", "ipsec_vnic"));
        // With the default route moved, packets for the VPN gateway itself would go into the
        // tunnel they are meant to carry. This host route keeps them on the uplink.
        EXPECT_TRUE(has_route("198.18.9.9", "198.18.0.1", "pv0")) << "the exit route";
        EXPECT_TRUE(has_route("198.18.0.1", "", "pv0")) << "the route to the exit's gateway";
        EXPECT_TRUE(has_route("198.18.200.0/24", "", "ipsec_vnic"));

        // The restore comes before the filter is closed. The kernel drops a device's routes when
        // the device goes, so closing first would hide routes that the restore had failed to
        // remove.
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u) << log.dump();
        EXPECT_EQ(routes(), with_vif);
        EXPECT_EQ(NETF_Filter_Exit(f), 0u);
        EXPECT_EQ(routes(), before);
        EXPECT_TRUE(has_route("198.18.61.0/24", "198.18.0.1", "pv0")) << "the host's route is back";
    });
}

TEST_F(KernelRoutes, IpsecSetUpWithTheSwitchKeepsTheDefaultRoute) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        const std::string before = routes();
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        ROUTE_NET_S nets[] = {{ip("198.18.63.0"), ip("255.255.255.0")}};
        ROUTE_NET_LIST_S list = {nets, 1, 1};
        ROUTE_IF_INFO_S vif = vif_info();
        ROUTE_MODEL_S model = {1, ip("198.18.200.1"), ip("198.18.9.9"), &list, &vif};
        // The second argument is the switch: with 0 the default route moves to the interface, with
        // 1 it stays on pv0 and just the pushed net is moved.
        ASSERT_EQ(ROUTE_Set_IPsec_Route(&model, 1), 0u);
        EXPECT_TRUE(has_route("default", "198.18.0.1", "pv0"));
        EXPECT_FALSE(has_route("default", "198.18.200.5", "ipsec_vnic"));
        EXPECT_TRUE(has_route("198.18.63.0/24", "198.18.200.5", "ipsec_vnic"));
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
        EXPECT_EQ(NETF_Filter_Exit(f), 0u);
        EXPECT_EQ(routes(), before);
    });
}

// Inherits the namespace check in SetUp from KernelRoutes and adds the model number as the test
// parameter.
class KernelRouteModels : public KernelRoutes, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(KernelRouteModels, AModelAndItsRestore) {
    const uint32_t number = GetParam();
    run_isolated(CLONE_NEWNET, [number] {
        ASSERT_TRUE(make_uplink());
        add_ip_route({"198.18.61.0/24", "via", "198.18.0.1", "dev", "pv0"});
        add_ip_route({"198.18.200.128/25", "via", "198.18.0.1", "dev", "pv0"});
        const std::string before = routes();
        NETF_FILTER_S *f = open_vif();
        ASSERT_NE(f, nullptr);
        const std::string with_vif = routes();
        // The net list step of the split model takes the pushed address unmasked.
        ROUTE_NET_S nets[] = {
            {ip(number == 2 ? "198.18.61.5" : "198.18.61.0"), ip("255.255.255.0")}};
        ROUTE_NET_LIST_S list = {nets, 1, 1};
        ROUTE_IF_INFO_S vif = vif_info();
        ROUTE_MODEL_S model = {number, ip("198.18.9.9"), 0, &list, &vif};
        LogCapture log;
        // The set-up goes in through the filter's option, yet ROUTE_Restore_RouteTable below
        // undoes it, so both ways in must record their changes in the same journal.
        ASSERT_EQ(NETF_Filter_Setopt(f, NETF_OPT_ROUTE, &model), 0u) << log.dump();

        EXPECT_TRUE(has_route("198.18.9.9", "198.18.0.1", "pv0")) << routes();
        EXPECT_TRUE(has_route("198.18.200.5", "", "lo")) << "the loop route";
        // Comparing has_route with a bool lets one line demand the route in some models and its
        // absence in the others.
        const bool moves_default = number != ROUTE_MODEL_MANUAL;
        EXPECT_EQ(has_route("default", "198.18.200.5", "ipsec_vnic"), moves_default);
        EXPECT_EQ(has_route("default", "198.18.0.1", "pv0"), !moves_default);
        if (number == ROUTE_MODEL_FULL) {
            EXPECT_TRUE(has_route("198.18.61.0/24", "", "ipsec_vnic"));
            EXPECT_TRUE(has_route("198.18.0.0/24", "", "ipsec_vnic"));
            EXPECT_TRUE(has_route("224.0.0.0/4", "198.18.200.5", "ipsec_vnic"));
            EXPECT_TRUE(has_route("198.18.0.1", "", "pv0"));
        } else {
            EXPECT_TRUE(has_route("198.18.61.0/24", "198.18.200.5", "ipsec_vnic"));
            EXPECT_TRUE(has_route("198.18.0.0/24", "", "pv0"));
        }
        // A route inside the virtual network: the manual model leaves it; the
        // full model moves it to the interface; the split model moves it too,
        // and its net-list step then drops it there as a route of the
        // interface that is no pushed net (the interface's own subnet route
        // carries its traffic).
        EXPECT_EQ(has_route("198.18.200.128/25", "198.18.0.1", "pv0"),
                  number == ROUTE_MODEL_MANUAL);
        EXPECT_EQ(has_route("198.18.200.128/25", "", "ipsec_vnic"), number == ROUTE_MODEL_FULL);
        if (number == ROUTE_MODEL_SPLIT) {
            EXPECT_TRUE(log.has("[Add route split][BEGIN SCREEN TO 80c812c6 80ffffff]"));
            EXPECT_TRUE(log.has("[InNet Judge][need to delete original INET ROUTE]"));
        }
        // Holds in all three models, as the host's route has the same destination as the pushed
        // net.
        EXPECT_FALSE(has_route("198.18.61.0/24", "198.18.0.1", "pv0"));

        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u) << log.dump();
        EXPECT_EQ(routes(), with_vif);
        EXPECT_EQ(NETF_Filter_Exit(f), 0u);
        EXPECT_EQ(routes(), before);
    });
}

// Each value becomes a test of its own with its own namespace, so no model sees routes left by
// another.
INSTANTIATE_TEST_SUITE_P(Models, KernelRouteModels,
                         ::testing::Values(ROUTE_MODEL_MANUAL, ROUTE_MODEL_SPLIT, ROUTE_MODEL_FULL),
                         [](const auto &info) {
                             // GoogleTest needs unique names for the instances. A value other than
                             // 1 or 2 is named "Full", so a fourth model needs its own branch here
                             // or its name would collide.
                             return std::string(info.param == 1   ? "Manual"
                                                : info.param == 2 ? "Split"
                                                                  : "Full");
                         });

// Opens no virtual interface: the append functions are called directly, so each journal entry can
// be traced to one call.
TEST_F(KernelRoutes, OnlyWhatTheClientChangedIsUndone) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        add_ip_route({"198.18.70.0/24", "via", "198.18.0.1", "dev", "pv0"});
        add_ip_route(
            {"198.18.73.0/24", "via", "198.18.0.1", "dev", "pv0", "metric", "5", "mtu", "1400"});
        const std::string before = routes();
        LogCapture log;
        // Already there, with the same or another gateway: not the client's.
        const auto same = route("198.18.70.0", "255.255.255.0", "198.18.0.1", "pv0");
        const auto other = route("198.18.70.0", "255.255.255.0", "198.18.0.9", "pv0");
        // Success with an empty add list: were the existing route recorded, the restore would
        // delete a route that belongs to the host.
        EXPECT_EQ(ROUTE_Add_Route_Append(&same), 0u);
        EXPECT_EQ(ROUTE_Add_Route_Append(&other), 0u);
        EXPECT_EQ(g_pstAddRouteHead, nullptr);
        const auto absent = route("198.18.71.0", "255.255.255.0", "198.18.0.1", "pv0");
        // The opposite case: a failed delete must not be recorded, or the restore would add a
        // route that was never there.
        EXPECT_EQ(ROUTE_Del_Route_Append(&absent), 1u);
        EXPECT_EQ(g_pstDelRouteHead, nullptr);

        // A route named by hand is the host's own route once deleted: it
        // comes back with its metric and MTU.
        const auto by_hand = route("198.18.73.0", "255.255.255.0", "198.18.0.1", "pv0");
        ASSERT_EQ(ROUTE_Del_Route_Append(&by_hand), 0u) << log.dump();
        EXPECT_FALSE(has_dst("198.18.73.0/24"));
        ASSERT_NE(g_pstDelRouteHead, nullptr);
        // The entry passed in named no metric, so the 5 must have been read from the kernel's own
        // route before it was deleted. Without that the restored route would differ from the
        // snapshot.
        EXPECT_EQ(g_pstDelRouteHead->stHost.ulPriority, 5u);

        // The host's default route, deleted with nothing added: the restore
        // still brings it back, metric and all.
        ROUTE_ENTRY_S best;
        ASSERT_EQ(ROUTE_Get_BestRoute(ip("198.18.9.9"), &best), 0u);
        EXPECT_EQ(best.ulDest, 0u);
        EXPECT_EQ(best.stHost.ulPriority, 100u);
        EXPECT_STREQ(best.szIfName, "pv0");
        ASSERT_EQ(ROUTE_Del_Route_Append(&best), 0u);
        EXPECT_FALSE(has_dst("default"));
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u) << log.dump();
        EXPECT_EQ(routes(), before);

        // Unusable entries never reach the kernel.
        const auto holes = route("198.18.72.0", "255.0.255.0", "198.18.0.1", "pv0");
        const auto named = route("198.18.72.0", "255.255.255.0", "198.18.0.1", "pv0;reboot");
        const auto dashed = route("198.18.72.0", "255.255.255.0", "198.18.0.1", "-pv0");
        // The three entries fail for different reasons: a mask with a gap, a character that does
        // not belong in an interface name, and a leading dash that a command could read as an
        // option. Both add and delete must refuse them.
        for (const ROUTE_ENTRY_S *bad : {&holes, &named, &dashed}) {
            EXPECT_EQ(ROUTE_Add_Route(bad), 1u);
            EXPECT_EQ(ROUTE_Del_Route(bad), 1u);
        }
        EXPECT_EQ(routes(), before);
        EXPECT_EQ(ROUTE_GetLocalIP(ip("198.18.9.9")), ip("198.18.0.2"));
    });
}

TEST_F(KernelRoutes, TheTableReadsAsTheKernelHasIt) {
    run_isolated(CLONE_NEWNET, [] {
        ASSERT_TRUE(make_uplink());
        add_ip_route({"198.18.80.7", "via", "198.18.0.1", "dev", "pv0", "metric", "7"});
        ROUTE_ENTRY_S *head = nullptr;
        ASSERT_EQ(ROUTE_Get_CurRoute(&head), 0u);
        std::vector<std::string> seen;
        // Points into the list owned by head, so it must not be used after ROUTE_Free_Route.
        const ROUTE_ENTRY_S *host = nullptr;
        for (const ROUTE_ENTRY_S *e = head; e != nullptr; e = e->pstNext) {
            seen.push_back(describe(*e));
            if (e->ulDest == ip("198.18.80.7")) {
                host = e;
            }
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"0.0.0.0/0.0.0.0 gw 198.18.0.1 if pv0",
                                                  "198.18.0.0/255.255.255.0 gw 0.0.0.0 if pv0",
                                                  "198.18.80.7/0.0.0.0 gw 198.18.0.1 if pv0"}));
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->ulFlags, ROUTE_RTF_UP | ROUTE_RTF_GATEWAY | ROUTE_RTF_HOST);
        EXPECT_EQ(host->stHost.ulPriority, 7u);
        ROUTE_Free_Route(head);
    });
}

}  // namespace
