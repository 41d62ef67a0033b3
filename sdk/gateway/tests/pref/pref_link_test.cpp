// Link selection and link switch against the test gateway.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"

namespace {

using pelk::gw::Fault;
using pelk::gw::LinkConfig;
using pelk::gw::RequestKind;
using pref_test::add_site;
using pref_test::listener;
using pref_test::PrefEnv;
using pref_test::start_gateway;

// Names the link by listener index only; the tests compare the outcome with gw->address(i) and
// gw->port(i).
LinkConfig to_listener(int i) {
    LinkConfig l;
    l.listener = i;
    return l;
}

LinkConfig nowhere() {
    LinkConfig l;
    l.address = "127.0.0.5";
    l.port = netc_test::refused_port();
    return l;
}

// An all-zero address in the list counts as an unused entry: selection is expected to pass over
// it, yet it keeps its position in the list.
LinkConfig zero() {
    LinkConfig l;
    l.address = "0.0.0.0";
    return l;
}

// Longer than any test runs: a link whose handshake waits this long connects
// only after its race is over, however slowly the other links connect.
constexpr uint32_t kAfterTheRace = 600000;

// Listener 0 is the site; listeners 1 and 2 serve as links. Listener 1's
// handshake may be slowed down.
std::unique_ptr<pelk::gw::Gateway> link_gateway(bool backup, std::vector<LinkConfig> links,
                                                uint32_t slow_link1_ms = 0) {
    pelk::gw::Config config;
    config.listeners = {listener("127.0.0.1"), listener("127.0.0.2"), listener("127.0.0.3")};
    // The delay goes into the configuration before the gateway starts and touches listener 1
    // alone, so the site on listener 0 still answers the first connect promptly. Zero adds no
    // fault.
    if (slow_link1_ms != 0) {
        Fault slow;
        slow.on = RequestKind::kHandshake;
        slow.delay_ms = slow_link1_ms;
        config.listeners[1].faults = {slow};
    }
    config.first_connect.link_backup = backup;
    config.first_connect.links = std::move(links);
    return start_gateway(config);
}

// Link selection and link switch both work on what a first connect left in the context, so the
// tests call this before either. It uses EXPECT, so a failed first connect is reported but the
// caller still gets the context and goes on.
std::unique_ptr<SiteFirstConnCTX> first_connect(pelk::gw::Gateway &gw) {
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    add_site(*ctx, gw.address(0), gw.port(0));
    EXPECT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_OK);
    return ctx;
}

// The defaults describe a successful selection without extra log checks. Failing cases put -1 in
// want_listener, which is never used as an index because the loop leaves before reading it.
struct LinkCase {
    const char *name;
    bool backup;
    std::vector<LinkConfig> links;
    uint32_t slow_link1_ms = 0;
    uint32_t want_code = PREF_MSG_LINKSEL_OK;
    int want_listener = 0;  // whose address and port are selected
    std::vector<std::string> want_log;
    std::vector<std::string> absent_log;
};

// Each case starts a gateway of its own, runs the first connect and then selects a link for the
// site 127.0.0.1. In the race case listener 1 holds its handshake for 600000 ms, so listener 2
// must win although it stands later in the list.
TEST(PrefLink, SelectionByBackupSwitchAndRace) {
    const std::vector<LinkCase> cases = {
        {"backup off returns the site",
         false,
         {to_listener(1)},
         0,
         PREF_MSG_LINKSEL_OK,
         0,
         {"[Link backup not open][Return choice site]"},
         {"[LINK Pref Thread]"}},
        {"one link", true, {to_listener(1)}, 0, PREF_MSG_LINKSEL_OK, 1, {"LinkSek Numbers is 1"}},
        {"zero entries are skipped, the later link connects first",
         true,
         {to_listener(1), zero(), to_listener(2), zero()},
         kAfterTheRace,
         PREF_MSG_LINKSEL_OK,
         2,
         {"[LINK Pref Proc][LinkSek Numbers is 2]"},
         {"LinkSel DomainName:0.0.0.0"}},
        {"a dead link and a live one",
         true,
         {nowhere(), to_listener(2)},
         0,
         PREF_MSG_LINKSEL_OK,
         2},
        {"every link dead",
         true,
         {nowhere()},
         0,
         PREF_MSG_LINKSEL_FAIL,
         -1,
         {"[Get BEST Link Failed][All Link Connect Failed]",
          "[LINK_Pref_Proc---Get Best Link Failed]"}},
        {"backup on without links",
         true,
         {},
         0,
         PREF_MSG_LINKSEL_FAIL,
         -1,
         {"[Get BEST Link Failed][All Link Connect Failed]"}},
    };
    PrefEnv env;
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto gw = link_gateway(c.backup, c.links, c.slow_link1_ms);
        auto ctx = first_connect(*gw);
        // Recording starts after the first connect, so the wanted and absent lines are judged on
        // the link selection alone.
        netc_test::LogRecorder log;
        EXPECT_EQ(LINK_Pref_Run(ctx.get(), "127.0.0.1"), c.want_code);
        for (const std::string &line : c.want_log) {
            EXPECT_TRUE(log.contains(line)) << "missing " << line << "\n" << log.all();
        }
        // A link still in its handshake ends when the gateway closes it.
        gw->stop();
        // The absent lines are checked only after the probes have ended; before that, a probe
        // still running could log one of them after the check.
        ctx->link_probes.stop_all();
        for (const std::string &line : c.absent_log) {
            EXPECT_FALSE(log.contains(line)) << "unexpected " << line;
        }
        if (c.want_code != PREF_MSG_LINKSEL_OK) {
            continue;
        }
        // The context holds a single site, so the selected site is index 0 even when the address
        // chosen is that of a link.
        EXPECT_EQ(ctx->uiSelectSite, 0u);
        EXPECT_EQ(ctx->stLinkSel.LinkSelectRet, 1u);
        EXPECT_EQ(std::string(ctx->stLinkSel.GatewayIP), gw->address(c.want_listener));
        EXPECT_EQ(ctx->stLinkSel.LinkSelectPort, gw->port(c.want_listener));
        if (c.backup) {
            // iBestLink is a position in the configured list, not a listener number, and zero
            // entries count. With {1, zero, 2, zero} listener 2 is at index 2; with {nowhere, 2}
            // it is at index 1; listener 1 is at index 0 wherever it wins. With backup off no link
            // is chosen, so the index isn't checked.
            const int32_t want_index = c.want_listener == 2 && c.links.size() > 2 ? 2
                                       : c.want_listener == 2                     ? 1
                                                                                  : 0;
            EXPECT_EQ(ctx->iBestLink.load(), want_index);
        }
    }
}

// One site answers and one refuses, which is enough for the first connect to succeed and leaves a
// known but failed site to ask for. The empty address is expected to end like that failed site,
// not as an unknown one.
TEST(PrefLink, SelectionRefusesUnknownAndUnansweredSites) {
    PrefEnv env;
    auto gw = link_gateway(true, {to_listener(1)});
    auto ctx = std::make_unique<SiteFirstConnCTX>();
    add_site(*ctx, gw->address(0), gw->port(0));
    add_site(*ctx, "127.0.0.4", netc_test::refused_port());
    ASSERT_EQ(SITE_Pref_Run(ctx.get()), PREF_MSG_FIRSTCONN_OK);
    // Ends the site probes before the cases look at how the second site fared.
    ctx->site_probes.stop_all();
    struct Case {
        const char *name;
        const char *address;
        const char *log;
    };
    const std::vector<Case> cases = {
        {"no such site", "198.18.0.9", "[Not find site][Return error]"},
        {"site that failed", "127.0.0.4", "[This site unreachabel][Return error]"},
        {"empty address", "", "[This site unreachabel][Return error]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        netc_test::LogRecorder log;
        EXPECT_EQ(LINK_Pref_Run(ctx.get(), c.address), PREF_MSG_LINKSEL_FAIL);
        EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
    EXPECT_EQ(LINK_Pref_Run(nullptr, "127.0.0.1"), PREF_MSG_LINKSEL_FAIL);
    EXPECT_EQ(LINK_Pref_Run(ctx.get(), nullptr), PREF_MSG_LINKSEL_FAIL);
}

// Entries are counted one by one, wherever they stand and without merging equal ones: {1, 0, 1, 0}
// gives 2, and {0, 0, 0, 9} gives 1 although the first entry is empty. A null array counts as 0.
TEST(PrefLink, GetNumsCountsNonZeroAddresses) {
    struct Case {
        std::vector<uint32_t> ips;
        uint32_t want;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, 0}, {{1, 0, 1, 0}, 2}, {{0, 0, 0, 9}, 1}, {{1, 2, 3, 4}, 4}};
    for (const Case &c : cases) {
        PrefLink links[PREF_LINK_MAX] = {};
        // Reads PREF_LINK_MAX values from ips, so each case must list at least that many.
        for (size_t k = 0; k < PREF_LINK_MAX; ++k) {
            links[k].uiIP = c.ips[k];
        }
        EXPECT_EQ(LINK_GetNums(links), c.want);
    }
    EXPECT_EQ(LINK_GetNums(nullptr), 0u);
}

// `want` is the return value of LINK_Switch: 0 when it moved to a link, 1 when it did not.
struct SwitchCase {
    const char *name;
    bool backup;
    std::vector<LinkConfig> links;
    uint32_t want;
    const char *log;
};

// LINK_Pref_Run is not called here, so the switch works from the first connect alone. A single
// configured link is refused even though it is alive: a switch needs another one to go to.
TEST(PrefLink, SwitchMovesToALinkOfTheSelectedSite) {
    const std::vector<SwitchCase> cases = {
        {"backup off",
         false,
         {to_listener(1), to_listener(2)},
         1,
         "[Link Backup Not Open][Return ERR]"},
        {"one link", true, {to_listener(1)}, 1, "[There is no link to switch]"},
        {"two links", true, {to_listener(1), to_listener(2)}, 0, "[LINK_Switch][Backup Link: "},
        {"two dead links", true, {nowhere(), nowhere()}, 1, "[Get Backup Link Failed]"},
    };
    PrefEnv env;
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto gw = link_gateway(c.backup, c.links);
        auto ctx = first_connect(*gw);
        // LINK_Switch takes only the output buffer and finds the site and its links through the
        // current context, so this must come first.
        pref_set_current_ctx(ctx.get());
        netc_test::LogRecorder log;
        // The marker text shows that a refused switch leaves the caller's buffer alone.
        char out[PREF_TEXT_SIZE] = "unchanged";
        EXPECT_EQ(LINK_Switch(out), c.want);
        EXPECT_TRUE(log.contains(c.log)) << log.all();
        if (c.want == 0) {
            const std::string text(out);
            // Both links are alive and neither has been selected before, so either one is a right
            // answer, written as address:port.
            EXPECT_TRUE(text == gw->address(1) + ":" + std::to_string(gw->port(1)) ||
                        text == gw->address(2) + ":" + std::to_string(gw->port(2)))
                << text;
        } else {
            EXPECT_STREQ(out, "unchanged");
        }
        // Destroyed here while still registered as current, to check that the registration goes
        // with it; the next case then sets its own.
        ctx.reset();
        EXPECT_EQ(pref_current_ctx(), nullptr) << "a destroyed context is not kept";
    }
}

TEST(PrefLink, SwitchWithoutBufferOrContext) {
    netc_test::LogRecorder log;
    EXPECT_EQ(LINK_Switch(nullptr), 1u);
    EXPECT_TRUE(log.contains("[LINK_Switch Failed][Reason:Invalid Param]"));
    // Cleared explicitly, so the result does not depend on what an earlier test left as current.
    pref_set_current_ctx(nullptr);
    char out[PREF_TEXT_SIZE] = "";
    EXPECT_EQ(LINK_Switch(out), 1u);
}

}  // namespace
