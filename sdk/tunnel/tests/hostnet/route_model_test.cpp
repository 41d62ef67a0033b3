// Route models and the IPsec route set-up against an in-memory host, on
// tables with what no Linux kernel reports (cloned routes, a multicast
// route on the physical interface): which routes each adds, moves and
// keeps, what the restore puts back, and the result each reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/ipsec_route.h"
#include "sdk/tunnel/hostnet/route_model.h"
#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "platform/tests/support/log_capture.h"

namespace {

using pelk::hostnet::test::FakeHostScope;
using pelk::hostnet::test::ip;
using LogCapture = pelk_test::ScopedLogCapture;
using pelk::hostnet::test::route;

const char *const kExitToDest = "198.18.9.9/255.255.255.255 gw 198.18.0.1 if en0";
const char *const kExitToGateway = "198.18.0.1/0.0.0.0 gw 0.0.0.0 if en0";
const char *const kOldDefault = "0.0.0.0/0.0.0.0 gw 198.18.0.1 if en0";

// Takes a copy and sorts it, so that two tables can be compared without regard to the order in
// which routes were put back.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool has_change(const std::vector<std::string> &changes, const std::string &c) {
    return std::find(changes.begin(), changes.end(), c) != changes.end();
}

// Position of a change, or changes.size() when it did not happen. In a check that one change
// precedes another, a missing first change therefore fails, but a missing second one does not;
// that is why some tests also compare the second with c.size().
size_t where(const std::vector<std::string> &changes, const std::string &c) {
    return static_cast<size_t>(std::find(changes.begin(), changes.end(), c) - changes.begin());
}

// A host on 198.18.0.2/24 (en0) with its default route via 198.18.0.1, a
// route inside the virtual network 198.19.0.0/16 and one outside it; the
// virtual interface utun3 has 198.19.1.5; the VPN gateway is 198.18.9.9.
class RouteModels : public ::testing::Test {
protected:
    void SetUp() override {
        fake.host.interfaces["en0"] = {ip("198.18.0.2"), ip("255.255.255.0")};
        fake.host.interfaces["utun3"] = {ip("198.19.1.5"), ip("255.255.0.0")};
        fake.host.table = {route("0.0.0.0", "0.0.0.0", "198.18.0.1", "en0"),
                           route("198.18.0.0", "255.255.255.0", "0.0.0.0", "en0"),
                           route("198.19.1.0", "255.255.255.0", "198.18.0.1", "en0"),
                           route("198.18.5.0", "255.255.255.0", "198.18.0.1", "en0")};
        local = {ip("198.19.1.5"), ip("255.255.0.0"), "utun3"};
        // The model points at the fixture's own list and interface, so a test can edit those in
        // place and the next run sees it.
        model = {ROUTE_MODEL_MANUAL, ip("198.18.9.9"), 0, &list, &local};
    }

    // The list only borrows the storage of nets, which must stay unchanged for as long as the list
    // is used. Its second field is the number of slots and its third the number in use.
    void use_nets(std::vector<ROUTE_NET_S> v) {
        nets = std::move(v);
        list = {nets.data(), nets.size(), nets.size()};
    }

    // Takes the snapshot that expect_restored() compares with, then empties the change log so that
    // it holds only what this call does, including the restore with which the entry begins.
    uint32_t run(uint32_t number) {
        original = sorted(fake.host.described());
        model.ulModel = number;
        fake.host.changes.clear();
        return ROUTE_Set_Entry(&model);
    }

    // The restore puts back every route the host had, and only those.
    void expect_restored(const std::vector<std::string> &gone = {}) {
        EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u) << log.dump();
        std::vector<std::string> want;
        for (const auto &r : original) {
            if (std::find(gone.begin(), gone.end(), r) == gone.end()) {
                want.push_back(r);
            }
        }
        EXPECT_EQ(sorted(fake.host.described()), want);
    }

    LogCapture log;
    FakeHostScope fake;
    std::vector<ROUTE_NET_S> nets;
    ROUTE_NET_LIST_S list = {nullptr, 0, 0};
    ROUTE_IF_INFO_S local = {};
    ROUTE_MODEL_S model = {};
    std::vector<std::string> original;
};

TEST_F(RouteModels, ManualWithNoNetsAddsTheLoopAndTheExitRoutesOnly) {
    EXPECT_EQ(run(ROUTE_MODEL_MANUAL), 0u) << log.dump();
    // The first route loops the interface's own address back to 127.0.0.1. A dash stands for a
    // route added without naming an interface.
    EXPECT_EQ(fake.host.changes, (std::vector<std::string>{"+ 198.19.1.5/0.0.0.0 gw 127.0.0.1 if -",
                                                           std::string("+ ") + kExitToDest,
                                                           std::string("+ ") + kExitToGateway}));
    EXPECT_TRUE(log.has("[Set Route Model][manual model]"));
    EXPECT_TRUE(log.has("[Add route mannual][make exit route]"));
    expect_restored();
}

TEST_F(RouteModels, ManualMasksAPushedNetAndTheNetListStepDoesNot) {
    use_nets({{ip("198.18.200.5"), ip("255.255.255.0")}});
    EXPECT_EQ(run(ROUTE_MODEL_MANUAL), 0u) << log.dump();
    EXPECT_TRUE(
        has_change(fake.host.changes, "+ 198.18.200.0/255.255.255.0 gw 198.19.1.5 if utun3"));
    expect_restored();
    log.clear();
    EXPECT_EQ(ROUTE_Add_DNSServer(ip("198.18.9.9"), &local, &list), 0u) << log.dump();
    EXPECT_TRUE(fake.host.has("198.18.200.5/255.255.255.0 gw 198.19.1.5 if utun3"));
}

TEST_F(RouteModels, ManualMovesACompetingRouteAndDropsUnsafeOnesOfTheInterface) {
    // Already on the virtual interface but not among the pushed nets, so the model has to remove
    // it.
    fake.host.table.push_back(route("198.18.70.0", "255.255.255.0", "0.0.0.0", "utun3"));
    // The same destination as a route the host has on en0. That one is deleted so that the pushed
    // one can take its place.
    use_nets({{ip("198.18.5.0"), ip("255.255.255.0")}});
    EXPECT_EQ(run(ROUTE_MODEL_MANUAL), 0u) << log.dump();
    const auto &c = fake.host.changes;
    EXPECT_TRUE(has_change(c, "- 198.18.5.0/255.255.255.0 gw 198.18.0.1 if en0"));
    EXPECT_TRUE(fake.host.has("198.18.5.0/255.255.255.0 gw 198.19.1.5 if utun3"));
    EXPECT_TRUE(has_change(c, "- 198.18.70.0/255.255.255.0 gw 0.0.0.0 if utun3"))
        << "a route of the virtual interface that is not pushed goes";
    // The unsafe route is not the client's to bring back.
    expect_restored({"198.18.70.0/255.255.255.0 gw 0.0.0.0 if utun3"});
}

TEST_F(RouteModels, SplitMovesRoutesInsideTheVirtualNetworkAndTheDefaultRoute) {
    use_nets({{ip("198.18.200.5"), ip("255.255.255.0")}});
    EXPECT_EQ(run(ROUTE_MODEL_SPLIT), 0u) << log.dump();
    const auto &c = fake.host.changes;
    // The old default must be gone before the new one is added, since both have the same
    // destination and mask.
    EXPECT_LT(where(c, std::string("- ") + kOldDefault),
              where(c, "+ 0.0.0.0/0.0.0.0 gw 198.19.1.5 if utun3"));
    EXPECT_TRUE(has_change(c, "+ 198.19.0.0/255.255.0.0 gw 198.19.1.5 if -"));
    // This route lies inside that network but leads to en0, and being more specific it would win.
    // It is therefore deleted and added again on the virtual interface.
    EXPECT_LT(where(c, "- 198.19.1.0/255.255.255.0 gw 198.18.0.1 if en0"),
              where(c, "+ 198.19.1.0/255.255.255.0 gw 0.0.0.0 if utun3"));
    // Confirms that the add happened at all, which the ordering check alone does not show.
    EXPECT_LT(where(c, "+ 198.19.1.0/255.255.255.0 gw 0.0.0.0 if utun3"), c.size());
    EXPECT_TRUE(fake.host.has("198.18.5.0/255.255.255.0 gw 198.18.0.1 if en0"))
        << "a route outside the virtual network stays";
    EXPECT_TRUE(fake.host.has(kExitToDest));
    // The split model adds the net with its host bits, without masking it.
    EXPECT_TRUE(fake.host.has("198.18.200.5/255.255.255.0 gw 198.19.1.5 if utun3"));
    // The default route is remembered once, as the host had it.
    EXPECT_EQ(g_stDefaultRoute.ulDest, 0u);
    EXPECT_EQ(g_stDefaultRoute.ulGateway, ip("198.18.0.1"));
    // The current default route now leads to utun3. A second call must not remember that one, or
    // the restore would lose the host's own gateway.
    EXPECT_EQ(ROUTE_Screen_DefaultRoute(&local), 0u);
    EXPECT_EQ(g_stDefaultRoute.ulGateway, ip("198.18.0.1"));
    expect_restored();
}

TEST_F(RouteModels, FullMovesEveryRouteButTheExitAndDropsClonedOnes) {
    // A cloned route is deleted and not remembered, so it is also named below as one that the
    // restore does not bring back.
    fake.host.table.push_back(
        route("198.18.0.77", "0.0.0.0", "0.0.0.0", "en0", ROUTE_RTF_HOST | ROUTE_RTF_WASCLONED));
    fake.host.table.push_back(route("224.0.0.0", "240.0.0.0", "0.0.0.0", "en0"));
    EXPECT_EQ(run(ROUTE_MODEL_FULL), 0u) << log.dump();
    const auto &c = fake.host.changes;
    EXPECT_TRUE(has_change(c, "- 198.18.0.77/0.0.0.0 gw 0.0.0.0 if en0"));
    EXPECT_TRUE(log.has("[W FLAG delete direct ,no need to restore]"));
    EXPECT_TRUE(has_change(c, "- 224.0.0.0/240.0.0.0 gw 0.0.0.0 if en0"));
    // The multicast route comes back through the virtual address as gateway and without an
    // interface, whereas the other moved networks are put directly on utun3.
    EXPECT_TRUE(fake.host.has("224.0.0.0/240.0.0.0 gw 198.19.1.5 if -"));
    for (const char *moved :
         {"198.18.0.0/255.255.255.0 gw 0.0.0.0 if utun3",
          "198.19.1.0/255.255.255.0 gw 0.0.0.0 if utun3",
          "198.18.5.0/255.255.255.0 gw 0.0.0.0 if utun3", "0.0.0.0/0.0.0.0 gw 198.19.1.5 if utun3",
          kExitToDest, kExitToGateway}) {
        EXPECT_TRUE(fake.host.has(moved)) << moved;
    }
    // Until the exit route exists, taking the default away would cut off the VPN gateway.
    EXPECT_LT(where(c, std::string("+ ") + kExitToDest), where(c, std::string("- ") + kOldDefault))
        << "the exit route stands before anything moves";
    expect_restored({"198.18.0.77/0.0.0.0 gw 0.0.0.0 if en0"});
}

TEST_F(RouteModels, UnknownModelRestoresAndForgetsOnly) {
    use_nets({{ip("198.18.200.5"), ip("255.255.255.0")}});
    // Leaves a changed table behind, so that the unknown model has something to undo.
    ASSERT_EQ(run(ROUTE_MODEL_SPLIT), 0u);
    // An unknown number is reported as a failure, yet the restore at the start of the entry has
    // already run by then.
    EXPECT_EQ(run(4), 1u);
    EXPECT_EQ(g_stDefaultRoute.ulDest, ROUTE_NOTHING_REMEMBERED);
    // The model is still registered for the monitor although it was refused.
    EXPECT_EQ(g_pstRouteModelForMonitor, &model);
    EXPECT_EQ(ROUTE_Set_Route_Model(nullptr), 1u);
    EXPECT_EQ(ROUTE_Set_Entry(nullptr), 1u);
    // What the split model did was undone by the entry's restore.
    EXPECT_TRUE(fake.host.has(kOldDefault));
    EXPECT_FALSE(fake.host.has(kExitToDest));
}

TEST_F(RouteModels, AModelReportsWhatItCouldNotDo) {
    fake.host.failing_adds = 1;  // the new default route
    EXPECT_EQ(run(ROUTE_MODEL_SPLIT), 1u);
    EXPECT_TRUE(fake.host.has(kExitToDest)) << "the model went on after the failed step";
    expect_restored();

    // With no routes there is no way to the gateway, so the manual model gives up before its first
    // change.
    fake.host.table.clear();
    log.clear();
    EXPECT_EQ(run(ROUTE_MODEL_MANUAL), 1u);
    EXPECT_TRUE(log.has("[Get BestRoute failed][reason:no route to"));
    EXPECT_TRUE(
        log.has("[Add route mannual failed][reason:get mannual mod input information failed]"));
    EXPECT_TRUE(fake.host.changes.empty());
}

TEST_F(RouteModels, UnusableInterfacesAndNetListsAreRefused) {
    // The name contains a shell separator and cannot be that of an interface; each of the three
    // models has to refuse it.
    std::strcpy(local.szName, "utun3;reboot");
    for (uint32_t number : {ROUTE_MODEL_MANUAL, ROUTE_MODEL_SPLIT, ROUTE_MODEL_FULL}) {
        EXPECT_EQ(run(number), 1u) << number;
    }
    EXPECT_TRUE(log.has("[route model interface refused]"));
    std::strcpy(local.szName, "utun3");
    ROUTE_NET_S one = {ip("198.18.200.0"), ip("255.255.255.0")};
    // Claims two nets in an array with room for one, which would be read past its end.
    list = {&one, 1, 2};
    EXPECT_EQ(run(ROUTE_MODEL_MANUAL), 1u);
    // The counts agree this time, but there is no array behind them.
    list = {nullptr, 1, 1};
    EXPECT_EQ(run(ROUTE_MODEL_SPLIT), 1u);
    EXPECT_TRUE(log.has("[route model refused][reason:2 nets in 1 slots]")) << log.dump();
    EXPECT_TRUE(log.has("[route model refused][reason:1 nets in 1 slots]")) << log.dump();
    EXPECT_TRUE(fake.host.changes.empty());
}

TEST_F(RouteModels, BestRouteIsTheLongestPrefixWithTheLowestMetric) {
    // Works on its own copy of the entry and returns it, so it can wrap route() directly.
    auto metric = [](ROUTE_ENTRY_S e, uint32_t m) {
        e.stHost.ulPriority = m;
        return e;
    };
    // Two routes with the same prefix: the length cannot decide, so metric 10 is chosen over 50
    // although it comes later in the table.
    fake.host.table.push_back(
        metric(route("198.18.9.0", "255.255.255.0", "198.18.0.3", "en0"), 50));
    fake.host.table.push_back(
        metric(route("198.18.9.0", "255.255.255.0", "198.18.0.4", "en0"), 10));
    ROUTE_ENTRY_S best;
    ASSERT_EQ(ROUTE_Get_BestRoute(ip("198.18.9.9"), &best), 0u);
    EXPECT_EQ(best.ulGateway, ip("198.18.0.4"));
    ASSERT_EQ(ROUTE_Get_BestRoute(ip("198.19.1.9"), &best), 0u);
    EXPECT_EQ(best.ulDest, ip("198.19.1.0"));
    ASSERT_EQ(ROUTE_Get_BestRoute(ip("203.0.113.1"), &best), 0u);
    EXPECT_EQ(best.ulDest, 0u) << "the default route";
    ROUTE_MOD_INPUT_S input;
    ASSERT_EQ(ROUTE_Get_Mod_Input(ip("198.18.9.9"), &input), 0u);
    EXPECT_EQ(input.stBest.ulDest, ip("198.18.9.9"));
    EXPECT_EQ(input.stBest.ulMask, ip("255.255.255.0"));
    EXPECT_STREQ(input.stLocal.szName, "en0");
    EXPECT_EQ(input.stLocal.ulAddr, ip("198.18.0.2"));
    EXPECT_EQ(ROUTE_Get_Mod_Input(0, nullptr), 1u);
}

class IpsecRoutes : public RouteModels {
protected:
    void SetUp() override {
        RouteModels::SetUp();
        local = {ip("198.19.1.5"), ip("255.255.255.0"), "utun3"};
        fake.host.table = {route("0.0.0.0", "0.0.0.0", "198.18.0.1", "en0"),
                           route("198.18.0.0", "255.255.255.0", "0.0.0.0", "en0"),
                           route("198.19.7.0", "255.255.255.0", "198.18.0.1", "en0"),
                           route("198.18.61.0", "255.255.255.0", "198.19.1.5", "utun3"),
                           route("198.18.0.53", "0.0.0.0", "0.0.0.0", "utun3", ROUTE_RTF_HOST)};
        // The peer is now in the third field, which was 0 in the base fixture, and the exit route
        // is expected to lead there rather than to 198.19.1.1.
        model = {ROUTE_MODEL_MANUAL, ip("198.19.1.1"), ip("198.18.9.9"), &list, &local};
        use_nets({{ip("198.19.0.0"), ip("255.255.0.0")},
                  {ip("198.18.61.0"), ip("255.255.255.0")},
                  {ip("198.18.0.53"), ip("255.255.255.255")}});
    }

    // Like run(), but calls the IPsec set-up directly. A keep_default of 0 moves the default route
    // to the virtual interface.
    uint32_t set_up(uint32_t keep_default) {
        original = sorted(fake.host.described());
        fake.host.changes.clear();
        return ROUTE_Set_IPsec_Route(&model, keep_default);
    }
};

TEST_F(IpsecRoutes, RoutesTheNetsThroughTheInterfaceAndKeepsTheExit) {
    EXPECT_EQ(set_up(0), 0u) << log.dump();
    const auto &c = fake.host.changes;
    EXPECT_TRUE(has_change(c, "+ 198.19.1.0/255.255.255.0 gw 0.0.0.0 if utun3"));
    EXPECT_LT(where(c, "- 198.19.7.0/255.255.255.0 gw 198.18.0.1 if en0"),
              where(c, "+ 198.19.0.0/255.255.0.0 gw 198.19.1.5 if utun3"));
    EXPECT_LT(where(c, "+ 198.19.0.0/255.255.0.0 gw 198.19.1.5 if utun3"), c.size());
    EXPECT_EQ(std::count_if(c.begin(), c.end(),
                            [](const std::string &s) { return s.find("198.18.61.0") != s.npos; }),
              0)
        << "a net already routed through the interface is left as it is";
    // The host route written with mask 0 is not the wanted one: the add is
    // tried, and the host has it already.
    EXPECT_TRUE(
        log.has("[dns cmd][cmd is route add -net 198.18.0.53 198.19.1.5 -netmask "
                "255.255.255.255 -cloning]"))
        << log.dump();
    // The failed add must not cost the host the route it already had.
    EXPECT_FALSE(has_change(c, "- 198.18.0.53/0.0.0.0 gw 0.0.0.0 if utun3"));
    EXPECT_LT(where(c, std::string("- ") + kOldDefault),
              where(c, "+ 0.0.0.0/0.0.0.0 gw 198.19.1.5 if utun3"));
    EXPECT_LT(where(c, "+ 0.0.0.0/0.0.0.0 gw 198.19.1.5 if utun3"), c.size());
    EXPECT_TRUE(fake.host.has(kExitToDest));
    EXPECT_TRUE(fake.host.has(kExitToGateway));
    expect_restored();
}

TEST_F(IpsecRoutes, ANonZeroSwitchLeavesTheDefaultRoute) {
    EXPECT_EQ(set_up(1), 0u) << log.dump();
    EXPECT_TRUE(fake.host.has(kOldDefault));
    EXPECT_FALSE(fake.host.has("0.0.0.0/0.0.0.0 gw 198.19.1.5 if utun3"));
    expect_restored();
}

TEST_F(IpsecRoutes, FailuresAreReported) {
    EXPECT_EQ(ROUTE_Set_IPsec_Route(nullptr, 0), 1u);
    // The first add is made to fail; the exit route comes after it and must still be added.
    fake.host.failing_adds = 1;  // the virtual network
    EXPECT_EQ(set_up(1), 1u);
    EXPECT_TRUE(fake.host.has(kExitToDest)) << "every step still ran";
    expect_restored();
    fake.host.table.erase(fake.host.table.begin());  // no way to the peer
    log.clear();
    EXPECT_EQ(set_up(1), 1u);
    EXPECT_TRUE(log.has("[Add route mannual failed][reason:make exit route FAIL]"));
    // Destination 0 would stand for the default route, which this call refuses to treat as a net.
    EXPECT_EQ(ROUTE_Ensure_NetRoute_IpSec(0, ip("255.255.255.0"), 0, "utun3"), 1u);
    EXPECT_TRUE(log.has("[ipsec route][dst address is 0]"));
    EXPECT_EQ(ROUTE_Ensure_NetRoute_IpSec(ip("198.19.9.0"), ip("255.255.255.0"), 0, "utun 3"), 1u);
    EXPECT_EQ(ROUTE_Ensure_NetRoute_IpSec(ip("198.19.9.0"), ip("255.255.255.0"), 0, nullptr), 1u);
}

TEST_F(IpsecRoutes, LocalAddressTowardAPeer) {
    EXPECT_EQ(ROUTE_GetLocalIP(ip("198.18.9.9")), ip("198.18.0.2"));
    EXPECT_EQ(ROUTE_GetLocalIP(ip("198.18.61.9")), ip("198.19.1.5"));
    // The route is still found, but its interface has no address to give, and 0 is returned. An
    // empty table gives 0 as well.
    fake.host.interfaces.erase("en0");
    EXPECT_EQ(ROUTE_GetLocalIP(ip("198.18.9.9")), 0u);
    fake.host.table.clear();
    EXPECT_EQ(ROUTE_GetLocalIP(ip("198.18.9.9")), 0u);
}

}  // namespace
