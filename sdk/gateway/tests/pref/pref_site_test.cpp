// First connect against the test gateway: the site chosen, the result
// stored, and every way a site can fail.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/pref/pref_wire.h"
#include "platform/compat/vos_sock.h"
#include "tools/gateway/lib/tls_pki.h"

namespace {

using pelk::gw::Fault;
using pelk::gw::FaultAction;
using pelk::gw::RequestKind;
using pref_test::add_site;
using pref_test::listener;
using pref_test::PrefEnv;
using pref_test::start_gateway;

Fault first_connect_fault() {
    Fault f;
    f.on = RequestKind::kFirstConnect;
    return f;
}

struct SiteCase {
    const char *name;
    std::vector<std::vector<Fault>> faults;  // one listener (site) per entry
    bool long_body = true;
    uint32_t want_code = PREF_MSG_FIRSTCONN_OK;
    int32_t want_best = 0;
    std::vector<std::string> want_log;
};

Fault with(Fault f, void (*edit)(Fault &)) {
    edit(f);
    return f;
}

// Longer than any test runs: a site delayed by it answers only after the
// test has stopped its probe, however slowly the other sites answer.
constexpr uint32_t kAfterTheTest = 600000;

TEST(PrefSite, ChoosesTheSiteAndStoresItsReply) {
    const Fault slow = with(first_connect_fault(), [](Fault &f) { f.delay_ms = kAfterTheTest; });
    const std::vector<SiteCase> cases = {
        {"one site, 776-byte body", {{}}},
        {"one site, 520-byte body", {{}}, false},
        {"head and body over several records",
         {{with(first_connect_fault(),
                [](Fault &f) {
                    f.split = {8, 8, 300};
                })}}},
        {"body in pieces of 300 and 476",
         {{with(first_connect_fault(),
                [](Fault &f) {
                    f.split = {16, 300};
                })}}},
        {"second of three answers first", {{slow}, {}, {slow}}, true, PREF_MSG_FIRSTCONN_OK, 1},
        {"a failing site before a good one",
         {{with(first_connect_fault(), [](Fault &f) { f.cmd_type = 28; })}, {}},
         true,
         PREF_MSG_FIRSTCONN_OK,
         1},
        {"wrong marks",
         {{with(first_connect_fault(), [](Fault &f) { f.wrong_marks = true; })}},
         true,
         PREF_MSG_FIRSTCONN_FAIL,
         -1,
         {"[First conn CMDMark1 err or CMDMark2 err]", "[reason:all site pref failed]"}},
        {"header type 28",
         {{with(first_connect_fault(), [](Fault &f) { f.cmd_type = 28; })}},
         true,
         PREF_MSG_FIRSTCONN_FAIL,
         -1,
         {"[First conn recv pack is not first conn][CMDType = 28]",
          "[Site pref failed][reason:all site pref failed]"}},
        {"body length 600",
         {{with(first_connect_fault(), [](Fault &f) { f.body_length = 600; })}},
         true,
         PREF_MSG_FIRSTCONN_FAIL,
         -1,
         {"[First conn recv pack data len is wrong]", "[The 0 Site Pref Failed]"}},
        {"reply cut inside the body",
         {{with(first_connect_fault(), [](Fault &f) { f.truncate = 16 + 100; })}},
         true,
         PREF_MSG_FIRSTCONN_FAIL,
         -1,
         {"[First conn recv data from gateway fail]"}},
        {"closed without an answer",
         {{with(first_connect_fault(), [](Fault &f) { f.action = FaultAction::kClose; })}},
         true,
         PREF_MSG_FIRSTCONN_FAIL,
         -1,
         {"[First conn recv nem head from gateway fail]"}},
    };
    PrefEnv env;
    for (const SiteCase &c : cases) {
        SCOPED_TRACE(c.name);
        pelk::gw::Config config;
        for (size_t i = 0; i < c.faults.size(); ++i) {
            config.listeners.push_back(listener(pref_test::kAddrs[i]));
            config.listeners.back().faults = c.faults[i];
        }
        config.first_connect.long_body = c.long_body;
        config.first_connect.auth_type = 3;
        config.first_connect.client_name = "site-name";
        auto gw = start_gateway(config);
        netc_test::LogRecorder log;
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        for (size_t i = 0; i < c.faults.size(); ++i) {
            add_site(*ctx, gw->address(i), gw->port(i));
        }
        EXPECT_EQ(SITE_Pref_Run(ctx.get()), c.want_code);
        for (const std::string &line : c.want_log) {
            EXPECT_TRUE(log.contains(line)) << "missing " << line << "\n" << log.all();
        }
        ctx->site_probes.stop_all();
        if (c.want_code != PREF_MSG_FIRSTCONN_OK) {
            continue;
        }
        const PrefFirstConnInfo &r = ctx->stResult;
        EXPECT_EQ(r.uiBestSiteIndex, static_cast<uint32_t>(c.want_best));
        EXPECT_EQ(r.uiSiteNum, c.faults.size());
        EXPECT_EQ(r.CauthType, 3u);
        EXPECT_EQ(r.VersionMS, 0x00070001u);
        EXPECT_EQ(r.VersionLS, 0x00020003u);
        EXPECT_EQ(std::string(r.stBestSite.aucGatewayIP), gw->address(c.want_best));
        EXPECT_EQ(r.stBestSite.uiGatewayPort, gw->port(c.want_best));
        EXPECT_EQ(r.stBestSite.uiGatewayStatus, PREF_ANSWERED);
        EXPECT_GE(r.stBestSite.iGatewayTimeDelay, 0);
        EXPECT_STREQ(r.VpnclientClientName, c.long_body ? "site-name" : "");
        const SiteSlot &slot = ctx->astSlots[c.want_best];
        EXPECT_EQ(slot.uiBodyLen, c.long_body ? 776u : 520u);
        if (!c.long_body) {
            for (char ch : slot.stReply.szClientName) {
                ASSERT_EQ(ch, 0) << "a 520-byte reply leaves the slot's tail zero";
            }
        }
        EXPECT_TRUE(log.contains("[Site pref][success, bast gateway IP is " +
                                 gw->address(c.want_best) + "]"))
            << log.all();
    }
}

// A later 520-byte reply from another site does not blank the best site's name.
TEST(PrefSite, ClientNameComesFromTheBestSitesOwnReply) {
    PrefEnv env;
    pelk::gw::Config config;
    config.listeners = {listener("127.0.0.1"), listener("127.0.0.2")};
    config.listeners[0].first_connect = pelk::gw::FirstConnectConfig{};
    config.listeners[0].first_connect->client_name = "fast-one";
    config.listeners[1].first_connect = pelk::gw::FirstConnectConfig{};
    config.listeners[1].first_connect->long_body = false;
    pelk::gw::Config held = config;
    Fault late = first_connect_fault();
    late.delay_ms = kAfterTheTest;
    held.listeners[1].faults = {late};
    auto gw = start_gateway(held);
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    add_site(*ctx, gw->address(0), gw->port(0));
    add_site(*ctx, gw->address(1), gw->port(1));
    ASSERT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_OK);
    EXPECT_EQ(ctx->stResult.uiBestSiteIndex, 0u);
    EXPECT_STREQ(ctx->stResult.VpnclientClientName, "fast-one");
    ctx->site_probes.stop_all();
    // The other site's reply now arrives, after the best site was saved:
    // its exchange runs again with the gateway answering at once.
    gw->set_config(config);
    FirstConnRequest fields{};
    std::snprintf(fields.aucDomainName, sizeof(fields.aucDomainName), "%s", gw->address(1).c_str());
    (void)VOS_Get_OSType(fields.aucOSType, sizeof(fields.aucOSType));
    uint8_t packet[FIRSTCONN_REQUEST_SIZE] = {};
    uint32_t length = 0;
    ASSERT_EQ(SITE_FirstConn_RequestPack(&fields, packet, &length), 0u);
    int32_t delay = -1;
    ASSERT_EQ(SITE_FirstConn_SendAndRecv(ctx.get(), 1, packet, length, &delay), 0u);
    EXPECT_EQ(ctx->astSlots[1].uiBodyLen, FIRSTCONN_BODY_SHORT);
    EXPECT_EQ(g_iRecvMsgSize.load(), 520);
    // Saving the result again after the other site's reply keeps the name.
    ASSERT_EQ(SITE_Save_BestSite_Info(ctx.get(), 0), 0u);
    EXPECT_STREQ(ctx->stResult.VpnclientClientName, "fast-one");
}

TEST(PrefSite, CertificateFilterOnlyForAuthTypesOneAndTwo) {
    struct Case {
        uint32_t auth_type;
        bool filter_set;
    };
    const std::vector<Case> cases = {{0, false}, {1, true}, {2, true}, {3, false}};
    PrefEnv env;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth_type);
        pelk::gw::Config config;
        config.listeners = {listener("127.0.0.1")};
        config.first_connect.auth_type = c.auth_type;
        config.first_connect.cert_filter.start_time = "20300101000000Z";
        config.first_connect.cert_filter.key_usage = 160;
        auto gw = start_gateway(config);
        std::memset(&g_stCertFilterInfo, 0, sizeof(g_stCertFilterInfo));
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        add_site(*ctx, gw->address(0), gw->port(0));
        ASSERT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_OK);
        EXPECT_EQ(ctx->stResult.CauthType, c.auth_type);
        EXPECT_EQ(std::string(g_stCertFilterInfo.szStartTime),
                  c.filter_set ? "20300101000000Z" : "");
        EXPECT_EQ(g_stCertFilterInfo.uiKeyUsage, c.filter_set ? 160u : 0u);
    }
}

TEST(PrefSite, RefusedListsAndUnreachableSites) {
    PrefEnv env(4, 50);
    {
        SCOPED_TRACE("17 sites");
        netc_test::LogRecorder log;
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        ctx->stSiteList.siteCount = 17;
        EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
        EXPECT_TRUE(log.contains("[SITE Pref Preprocess Failed]"));
        EXPECT_FALSE(log.contains("[Site pref thread enter]")) << "no probe may start";
    }
    {
        SCOPED_TRACE("no context");
        EXPECT_EQ(SITE_Pref_Run(nullptr), PREF_MSG_FIRSTCONN_FAIL);
    }
    {
        SCOPED_TRACE("no sites");
        netc_test::LogRecorder log;
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
        EXPECT_TRUE(log.contains("[reason:all site pref failed]"));
    }
    {
        SCOPED_TRACE("nothing listens");
        netc_test::LogRecorder log;
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        add_site(*ctx, "127.0.0.1", netc_test::refused_port());
        EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
        ctx->site_probes.stop_all();
        EXPECT_TRUE(log.contains("[Socket Connect Failed][Site Index:0][LINE:292]"));
        EXPECT_EQ(ctx->astSlots[0].stInfo.uiGatewayStatus, PREF_FAILED);
    }
}

// A site whose certificate the client refuses (its chain ends in a CA the
// client does not trust, as a network's sign-in page's does) fails, and the first connect keeps
// the verdict, so that the failure is told as the certificate's; a trusted
// site or one where nothing listens leaves no verdict. Where nothing
// listens the cause is the refusal, where the port accepts and then resets
// or closes it is a gateway that did not answer, and a certificate's
// failure has none.
TEST(PrefSite, ARefusedCertificateIsKeptAsTheFailuresVerdict) {
    // The default wait: a handshake of a loaded sanitizer build has time.
    PrefEnv env;
    std::string error;
    const std::optional<pelk::gw::PemBundle> untrusted =
        pelk::gw::make_test_pki("portal.test", {"127.0.0.1"}, error);
    ASSERT_TRUE(untrusted) << error;
    pelk::gw::Config config;
    config.listeners = {listener("127.0.0.1")};
    auto portal = std::make_unique<pelk::gw::Gateway>(config, *untrusted);
    ASSERT_TRUE(portal->start(error)) << error;
    auto trusted = start_gateway(config);
    // Ports that accept the connect, then end it before a word of TLS.
    netc_test::TcpPeer resetting(netc_test::serve_reset);
    netc_test::TcpPeer closing(netc_test::serve_close);
    struct Case {
        const char *name;
        uint32_t port;
        uint32_t code;
        int32_t verdict;
        int32_t cause;
    };
    const std::vector<Case> cases = {
        {"untrusted", portal->port(0), PREF_MSG_FIRSTCONN_FAIL,
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, PREF_CAUSE_NONE},
        {"nothing listens", netc_test::refused_port(), PREF_MSG_FIRSTCONN_FAIL, 0,
         PREF_CAUSE_REFUSED},
        {"accepts, then resets", resetting.port(), PREF_MSG_FIRSTCONN_FAIL, 0,
         PREF_CAUSE_NO_ANSWER},
        {"accepts, then closes", closing.port(), PREF_MSG_FIRSTCONN_FAIL, 0, PREF_CAUSE_NO_ANSWER},
        {"trusted", trusted->port(0), PREF_MSG_FIRSTCONN_OK, 0, PREF_CAUSE_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_unique<SiteFirstConnCTX>();
        // A verdict or cause of an earlier first connect is not this one's.
        ctx->iCertVerdict.store(X509_V_ERR_CERT_HAS_EXPIRED);
        ctx->iConnCause.store(PREF_CAUSE_NO_NETWORK);
        add_site(*ctx, "127.0.0.1", c.port);
        EXPECT_EQ(SITE_Pref_Run(ctx.get()), c.code);
        ctx->site_probes.stop_all();
        EXPECT_EQ(ctx->iCertVerdict.load(), c.verdict);
        EXPECT_EQ(ctx->iConnCause.load(), c.cause);
    }
}

// Why a connect reached no gateway, from the host's error and its routes
// together. The same unreachable comes from the host's own missing route
// and from a router's reject or an absent neighbour on a working network:
// only the kernel's route to the gateway tells them apart (no network, or
// an IPv6-only one, against a gateway that did not answer). A refusal is a
// closed port whatever the routes; a reset after the connect is the far
// side's. A name not resolved is no network without an IPv4 default route,
// and a name not found with one.
TEST(PrefSite, TheCauseOfAFailedConnectFollowsTheHostsErrorAndRoutes) {
    struct Case {
        const char *name;
        bool resolved;
        int32_t error;
        PrefRouteFacts routes;
        PrefConnCause cause;
    };
    constexpr NetcDefaultRoutes kNone{false, false};
    constexpr NetcDefaultRoutes kIpv4{true, false};
    constexpr NetcDefaultRoutes kIpv6{false, true};
    constexpr NetcDefaultRoutes kBoth{true, true};
    const std::vector<Case> cases = {
        {"no route, no network", true, ENETUNREACH, {false, kNone}, PREF_CAUSE_NO_NETWORK},
        {"no route, IPv6 only", true, ENETUNREACH, {false, kIpv6}, PREF_CAUSE_IPV4_NEEDED},
        {"no route beside IPv4 (an unreachable route)",
         true,
         EHOSTUNREACH,
         {false, kIpv4},
         PREF_CAUSE_NO_NETWORK},
        {"no route beside both", true, ENETUNREACH, {false, kBoth}, PREF_CAUSE_NO_NETWORK},
        {"a router's host-unreachable on a working network",
         true,
         EHOSTUNREACH,
         {true, kIpv4},
         PREF_CAUSE_NO_ANSWER},
        {"a router's net-unreachable on a working network",
         true,
         ENETUNREACH,
         {true, kBoth},
         PREF_CAUSE_NO_ANSWER},
        {"an absent neighbour on the link alone",
         true,
         EHOSTUNREACH,
         {true, kNone},
         PREF_CAUSE_NO_ANSWER},
        {"no answer in time", true, ETIMEDOUT, {true, kIpv4}, PREF_CAUSE_NO_ANSWER},
        {"no answer in time, no route", true, ETIMEDOUT, {false, kNone}, PREF_CAUSE_NO_NETWORK},
        {"reset after the connect", true, ECONNRESET, {true, kIpv4}, PREF_CAUSE_NO_ANSWER},
        {"reset, the route gone since", true, ECONNRESET, {false, kNone}, PREF_CAUSE_NO_ANSWER},
        {"closed port", true, ECONNREFUSED, {true, kIpv4}, PREF_CAUSE_REFUSED},
        {"closed port without routes", true, ECONNREFUSED, {false, kNone}, PREF_CAUSE_REFUSED},
        {"connected, failed after", true, 0, {true, kIpv4}, PREF_CAUSE_NONE},
        {"connected, no route now", true, 0, {false, kNone}, PREF_CAUSE_NONE},
        {"another error", true, EADDRNOTAVAIL, {true, kIpv4}, PREF_CAUSE_NONE},
        {"name without a network", false, 0, {false, kNone}, PREF_CAUSE_NO_NETWORK},
        {"name on IPv6 only", false, 0, {false, kIpv6}, PREF_CAUSE_IPV4_NEEDED},
        {"name on a network", false, 0, {false, kIpv4}, PREF_CAUSE_NAME_NOT_FOUND},
        {"name beside both", false, 0, {false, kBoth}, PREF_CAUSE_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PREF_ConnCauseOf(c.resolved, c.error, c.routes), c.cause) << c.name;
    }
}

// A site that never answers: the controller gives up after its looks, and the
// probe still waiting in its receive is stopped by shutting its socket down.
TEST(PrefSite, SilentSiteTimesOutAndItsProbeIsStopped) {
    PrefEnv env(5, 50);
    pelk::gw::Config config;
    config.listeners = {listener("127.0.0.1")};
    Fault silent = first_connect_fault();
    silent.action = FaultAction::kSilent;
    config.listeners[0].faults = {silent};
    auto gw = start_gateway(config);
    netc_test::LogRecorder log;
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    add_site(*ctx, gw->address(0), gw->port(0));
    EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
    EXPECT_TRUE(log.contains("[Site pref failed][reason:timeout]")) << log.all();
    // A second run first stops the probe of the first one.
    EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
    ctx.reset();  // joins the probe left from the second run
    EXPECT_TRUE(log.contains("[The 0 Site Pref Failed]"));
}

// A site whose connect nothing answers (its SYNs dropped, as a firewall
// that drops does) is still connecting when the controller gives up: the
// failure is told as a gateway that did not answer, there being a route to
// it, and the probe is stopped with the next run.
TEST(PrefSite, ASiteStillConnectingWhenTheWaitEndsDidNotAnswer) {
    PrefEnv env(5, 50);
    // The connect's own attempts outlast the controller's looks, and end
    // soon after, so that stopping the probe does not wait long.
    netc_test::ShortTimeouts attempts(1000);
    netc_test::FullListener full;
    netc_test::LogRecorder log;
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    add_site(*ctx, "127.0.0.1", full.port());
    EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_FAIL);
    EXPECT_TRUE(log.contains("[Site pref failed][reason:timeout]")) << log.all();
    EXPECT_EQ(ctx->iConnCause.load(), PREF_CAUSE_NO_ANSWER);
    EXPECT_TRUE(log.contains("[Site connect failed][cause:4][Site Index:0]")) << log.all();
    ctx->site_probes.stop_all();
    EXPECT_EQ(ctx->aiSilentCause[0].load(), PREF_CAUSE_NONE) << "the stopped connect ended";
}

TEST(PrefSite, SaveFunctionsRefuseBadArguments) {
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    uint8_t body[FIRSTCONN_BODY_LONG] = {};
    EXPECT_EQ(SITE_Save_RecvVal(ctx.get(), 16, body, sizeof(body)), 1u);
    EXPECT_EQ(SITE_Save_RecvVal(ctx.get(), 0, nullptr, sizeof(body)), 1u);
    EXPECT_EQ(SITE_Save_RecvVal(ctx.get(), 0, body, 600), 1u);
    EXPECT_EQ(SITE_Save_RecvVal(ctx.get(), 0, body, sizeof(body)), 0u);
    EXPECT_EQ(SITE_Save_BestSite_Info(nullptr, 0), 1u);
    EXPECT_EQ(SITE_Save_BestSite_Info(ctx.get(), 16), 1u);
    int32_t delay = 0;
    EXPECT_EQ(SITE_FirstConn_SendAndRecv(ctx.get(), 16, body, 340, &delay), 1u);
    EXPECT_EQ(SITE_FirstConn_SendAndRecv(ctx.get(), 0, nullptr, 340, &delay), 1u);
}

}  // namespace
