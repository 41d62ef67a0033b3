// The route list, the entry checks, the route mode and the inner I/O set-up
// on a recording host network layer.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"

namespace {

using namespace ipsc_test;

// Address and mask as text, so that one table can feed both byte orders: Configure() turns it into
// host order and Entries() into network order.
struct Net {
    const char *addr;
    const char *mask;
};

uint32_t H(const char *dotted) {
    return ntohl(inet_addr(dotted));
}

std::vector<PPP_RouteEntry> Entries(const std::vector<Net> &nets) {
    std::vector<PPP_RouteEntry> out;
    for (const Net &n : nets) {
        out.push_back({inet_addr(n.addr), inet_addr(n.mask)});
    }
    return out;
}

// Position matters: the same routes in another order are not the same list, which is how the tests
// pin down networks first, then DNS, then WINS.
bool Same(const std::vector<PPP_RouteEntry> &a, const std::vector<PPP_RouteEntry> &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].ulAddr != b[i].ulAddr || a[i].ulMask != b[i].ulMask) {
            return false;
        }
    }
    return true;
}

class IpscRoutesTest : public IpscTest {
protected:
    // The configured networks (mode-config disabled).
    void Configure(const std::vector<Net> &nets) {
        // With this flag set the networks come from astRoute; the mode-config answer is left
        // aside.
        g_stIPSECConfig.uiDisableModeCfg = 1;
        g_stIPSECConfig.uiRouteNum = static_cast<uint32_t>(nets.size());
        for (size_t i = 0; i < nets.size(); ++i) {
            // There is no bounds check here, so a test may pass no more networks than astRoute
            // holds, which is 64.
            g_stIPSECConfig.astRoute[i] = {H(nets[i].addr), H(nets[i].mask)};
        }
        // Has to come last, since it takes over the networks written above. A test that changes
        // the configuration afterwards must call it again.
        IPSC_IOInner_ReadConfig(&g_stIPSECConfig);
    }
    // Copies the list and frees the original, because the caller owns the entries that
    // IPSC_Get_RouteInfo allocates. An empty list has a null pointer and count 0, which gives an
    // empty vector and nothing to free.
    std::vector<PPP_RouteEntry> Build() {
        PPP_RouteList list{};
        EXPECT_EQ(IPSC_Get_RouteInfo(&list), 0u);
        EXPECT_EQ(list.ulNum, list.ulNum2);
        std::vector<PPP_RouteEntry> out(list.pstEntries, list.pstEntries + list.ulNum);
        if (list.pstEntries != nullptr) {
            (void)VOS_Free(list.pstEntries);
        }
        return out;
    }
};

TEST_F(IpscRoutesTest, EntryChecks) {
    // usable holds the return value of the check, where 0 means accepted and 1 means refused.
    struct Case {
        const char *addr;
        const char *mask;
        uint32_t usable;
    };
    const std::vector<Case> cases = {
        {"10.1.0.0", "255.255.0.0", 0},
        {"198.18.0.0", "255.254.0.0", 0},
        {"198.18.56.1", "255.255.255.255", 0},
        {"0.0.0.0", "0.0.0.0", 1},
        {"127.0.0.0", "255.0.0.0", 1},
        {"224.0.0.0", "240.0.0.0", 1},
        {"255.255.255.255", "255.255.255.255", 1},
        {"10.0.0.0", "255.0.255.0", 1},
        {"10.0.0.0", "0.255.255.255", 1},
        {"10.1.2.3", "0.0.0.0", 1},
        {"223.255.255.0", "255.255.255.0", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IPSC_Check_NetWork_IsValid(inet_addr(c.addr), inet_addr(c.mask)), c.usable)
            << c.addr << "/" << c.mask;
    }
    EXPECT_TRUE(log_.Has(21, 3, "[Check network failed][reason:invalid mask ff00ff00]"));
    EXPECT_TRUE(log_.Has(21, 3, "[Check network failed][reason:invalid IP address 7f000000]"));
    EXPECT_TRUE(log_.Has(21, 3, "[reason:invalid IP address 0a010203 or subnet mask 00000000]"));
}

TEST_F(IpscRoutesTest, ConfiguredNetworksAreMaskedCheckedAndKeepTheirOrder) {
    Configure({{"10.1.2.3", "255.255.0.0"},
               {"0.0.0.0", "0.0.0.0"},
               {"198.18.70.9", "255.255.255.0"},
               {"127.0.0.0", "255.0.0.0"},
               {"224.0.0.0", "240.0.0.0"},
               {"172.16.0.0", "255.0.255.0"},
               {"192.168.1.1", "255.255.255.255"}});
    EXPECT_TRUE(Same(Build(), Entries({{"10.1.0.0", "255.255.0.0"},
                                       {"198.18.70.0", "255.255.255.0"},
                                       {"192.168.1.1", "255.255.255.255"}})));
}

TEST_F(IpscRoutesTest, DnsAndWinsHostsFollowTheNetworks) {
    struct Case {
        const char *name;
        uint32_t dns1, dns2, wins1, wins2;
        std::vector<Net> expected;
    };
    // Each server becomes a host route with mask 255.255.255.255. The second of a pair counts only
    // if the first is set, so a lone second DNS or WINS server adds nothing.
    const std::vector<Case> cases = {
        {"none", 0, 0, 0, 0, {{"10.1.0.0", "255.255.0.0"}}},
        {"first DNS",
         H("198.18.56.53"),
         0,
         0,
         0,
         {{"10.1.0.0", "255.255.0.0"}, {"198.18.56.53", "255.255.255.255"}}},
        {"second DNS without a first", 0, H("198.18.56.54"), 0, 0, {{"10.1.0.0", "255.255.0.0"}}},
        {"both DNS and both WINS",
         H("198.18.56.53"),
         H("198.18.56.54"),
         H("198.18.56.137"),
         H("198.18.56.138"),
         {{"10.1.0.0", "255.255.0.0"},
          {"198.18.56.53", "255.255.255.255"},
          {"198.18.56.54", "255.255.255.255"},
          {"198.18.56.137", "255.255.255.255"},
          {"198.18.56.138", "255.255.255.255"}}},
        {"second WINS without a first", 0, 0, 0, H("198.18.56.138"), {{"10.1.0.0", "255.255.0.0"}}},
    };
    for (const Case &c : cases) {
        Configure({{"10.1.2.3", "255.255.0.0"}});
        // All four are written in each round, so no server of the previous case can slip into this
        // one.
        g_stInnerCfg.stNego.ulDns1 = c.dns1;
        g_stInnerCfg.stNego.ulDns2 = c.dns2;
        g_stInnerCfg.stNego.ulNbns1 = c.wins1;
        g_stInnerCfg.stNego.ulNbns2 = c.wins2;
        EXPECT_TRUE(Same(Build(), Entries(c.expected))) << c.name;
    }
}

TEST_F(IpscRoutesTest, EmptyListIsNoFailure) {
    // The fields start with junk on purpose: the null pointer and the zero count below prove that
    // the call overwrites them even when there is nothing to list.
    PPP_RouteList list{reinterpret_cast<PPP_RouteEntry *>(1), 9, 9};
    IPSC_IOInner_ReadConfig(&g_stIPSECConfig);
    EXPECT_EQ(IPSC_Get_RouteInfo(&list), 0u);
    EXPECT_EQ(list.pstEntries, nullptr);
    EXPECT_EQ(list.ulNum, 0u);
    EXPECT_EQ(IPSC_Get_RouteInfo(nullptr), 1u);
}

TEST_F(IpscRoutesTest, CountBeyondTheListIsNotReadPastIt) {
    Configure({{"10.1.2.3", "255.255.0.0"}});
    g_stIPSECConfig.uiRouteNum = 1000;
    IPSC_IOInner_ReadConfig(&g_stIPSECConfig);
    EXPECT_EQ(Build().size(), 1u);  // the other 63 entries are 0.0.0.0/0, dropped
}

// Route mode and what the route layer receives, by configuration.
TEST_F(IpscRoutesTest, RouteModeAndModelByConfiguration) {
    // modecfg is a flat row of address and mask, so two values make one route. mode is 1 for
    // configured networks, or for mode-config routes that came with a transaction; without the
    // transaction the route is still listed but mode stays 0.
    struct Case {
        const char *name;
        uint32_t disable;
        uint32_t ipsec;
        uint32_t transaction;
        std::vector<uint32_t> modecfg;
        uint32_t mode;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"nothing: default route through the interface", 0, 0, 0, {}, 0, 0},
        {"configured networks", 1, 0, 0, {}, 1, 1},
        {"mode-config routes over IPsec",
         0,
         1,
         1,
         {inet_addr("10.20.0.0"), inet_addr("255.255.0.0")},
         1,
         1},
        {"mode-config routes without a transaction",
         0,
         1,
         0,
         {inet_addr("10.20.0.0"), inet_addr("255.255.0.0")},
         0,
         1},
        {"transaction without routes", 0, 1, 1, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Install();
        g_stIPSECConfig.uiIPsecSwitch = c.ipsec;
        Rec().transaction = c.transaction;
        Rec().modecfg = c.modecfg;
        if (c.disable != 0) {
            Configure({{"10.1.2.3", "255.255.0.0"}});
        } else {
            IPSC_IOInner_ReadConfig(&g_stIPSECConfig);
        }
        // Start() is not used here, so the peer address and the negotiated values that a bring-up
        // would have filled in are set by hand, including the mask that step 11 normally supplies.
        g_pstSocketCfg->ulPeerAddr = inet_addr("198.18.60.1");
        g_stInnerCfg.stNego = Rec().nego;
        g_stInnerCfg.stNego.ulMask = 0xFFFFFF00u;
        ASSERT_EQ(IPSC_Route_Set(), 0u);
        ASSERT_EQ(Rec().route_modes.size(), 1u);
        EXPECT_EQ(Rec().route_modes[0], c.mode);
        EXPECT_EQ(Rec().route_lists[0].size(), c.entries);
        const IPSC_ROUTE_MODEL_S &m = Rec().route_models[0];
        EXPECT_EQ(m.uiModel, 1u);
        EXPECT_EQ(m.ulPppPeer, inet_addr("198.18.56.1"));
        EXPECT_EQ(m.ulExitDest, inet_addr("198.18.60.1"));
        EXPECT_EQ(g_stInnerCfg.stIf.ulAddr, inet_addr("198.18.56.16"));
        EXPECT_EQ(g_stInnerCfg.stIf.ulMask, inet_addr("255.255.255.0"));
        EXPECT_STREQ(g_stInnerCfg.stIf.szName, "ipsec_vnic");
        // Undoes the round, including its route list, before the next Install() replaces the
        // recorder.
        IPSC_NetfRoute_Restore();
    }
}

TEST_F(IpscRoutesTest, ProxyExitRouteAndItsResolutionFailure) {
    IPSC_IOInner_ReadConfig(&g_stIPSECConfig);
    g_stProxyConf.usType = 1;
    std::strcpy(g_stProxyConf.szHost, "proxy.example");
    Rec().resolved["proxy.example"] = H("198.18.62.8");
    ASSERT_EQ(IPSC_Route_Set(), 0u);
    // With the proxy in use the exit route leads to the proxy, because that is the host the outer
    // traffic goes to, instead of the peer.
    EXPECT_EQ(Rec().route_models.back().ulExitDest, inet_addr("198.18.62.8"));

    // Unresolvable: 0x80004 before any route is touched.
    std::strcpy(g_stProxyConf.szHost, "nowhere.invalid");
    Rec().route_models.clear();
    EXPECT_EQ(IPSC_Route_Set(), 1u);
    EXPECT_TRUE(Rec().route_models.empty());
    // The client is 0 because this test sends no ioctl, which is where the id 1 in the
    // controller's tests comes from.
    EXPECT_EQ(Failures(), (std::vector<Report>{{0, 4, 8, 0x80004}}));
    EXPECT_EQ(g_stInnerCfg.stRoutes.pstEntries, nullptr);
    // DefaultConfig() resets only g_stIPSECConfig, so the proxy has to be cleared here or it would
    // carry over into later tests.
    g_stProxyConf = IPSC_PROXY_S{};
}

TEST_F(IpscRoutesTest, FailedRouteLayerFreesTheList) {
    Configure({{"10.1.2.3", "255.255.0.0"}});
    Rec().results["route.set"] = 1;
    EXPECT_EQ(IPSC_Route_Set(), 1u);
    // The list was built before the route layer was asked, so the failure path has to release it
    // and clear the pointer, or a later stop would find a stale one.
    EXPECT_EQ(g_stInnerCfg.stRoutes.pstEntries, nullptr);
    EXPECT_TRUE(log_.Has(21, 3, "[Set route failed][reason:unknown]"));
}

TEST_F(IpscRoutesTest, InnerIoSettingsInNetworkOrder) {
    // Opens the filter and sets the peer address, both needed by IPSC_IOInner_Start(), which is
    // then called directly instead of through step 11.
    Start();
    g_stInnerCfg.stNego = Rec().nego;
    g_stInnerCfg.stNego.ulMask = 0xFFFFFF00u;
    g_stInnerCfg.stNego.ulDns1 = H("198.18.56.53");
    g_stInnerCfg.stNego.ulDns2 = H("198.18.56.54");
    g_stInnerCfg.stNego.ulNbns1 = H("198.18.56.137");
    ASSERT_EQ(IPSC_IOInner_Start(), 0u);
    ASSERT_EQ(Rec().vnic_settings.size(), 1u);
    const IPSC_VNIC_SETTINGS_S &s = Rec().vnic_settings[0];
    EXPECT_EQ(s.uiAddr, inet_addr("198.18.56.16"));
    EXPECT_EQ(s.uiMask, inet_addr("255.255.255.0"));
    EXPECT_EQ(s.auiDns[0], inet_addr("198.18.56.53"));
    EXPECT_EQ(s.auiDns[1], inet_addr("198.18.56.54"));
    EXPECT_EQ(s.auiDns[2], 0u);
    EXPECT_EQ(s.uiGateway, inet_addr("198.18.60.1"));
    EXPECT_EQ(s.auiWins[0], inet_addr("198.18.56.137"));
    EXPECT_EQ(s.auiWins[1], 0u);
    // The id that Bind returned; it is kept because the stop has to name it when it unbinds the
    // channel.
    EXPECT_EQ(g_iPPPnetfChid, 7);
}

TEST_F(IpscRoutesTest, RestoreWithoutAFilterOnlyRestoresRoutes) {
    IPSC_NetfRoute_Restore();
    // No Start() has opened a filter or bound a channel, so neither netf.exit nor an unbind may
    // appear.
    EXPECT_EQ(Rec().calls, (std::vector<std::string>{"route.restore"}));
}

}  // namespace
