/*
 * Supplies the tests with a loopback gateway and a client environment that trusts it. One
 * certificate bundle is shared: PrefEnv writes its CA where the client looks, and start_gateway
 * serves from the same bundle, so a PrefEnv has to exist before a client connects. PrefEnv also
 * swaps the process-wide PELK_HOME and controller timings, and puts both back when it ends.
 */
#include "sdk/gateway/tests/pref/pref_test_kit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/netc/netc_ssl.h"

namespace pref_test {

const pelk::gw::PemBundle &test_pem() {
    // Built on the first call and kept for the whole process, so the CA on disk and each gateway's
    // certificate match. If generation fails, the test is marked failed and an empty bundle is
    // kept for later calls too.
    static const pelk::gw::PemBundle pem = [] {
        std::string error;
        auto p = pelk::gw::make_test_pki("gateway.test", kAddrs, error);
        if (!p) {
            ADD_FAILURE() << error;
            return pelk::gw::PemBundle{};
        }
        return *p;
    }();
    return pem;
}

PrefEnv::PrefEnv(uint32_t polls, uint32_t poll_ms) {
    static netc_test::EngineEnv engine;
    engine.SetUp();
    EXPECT_FALSE(dir_.empty());
    std::string error;
    EXPECT_TRUE(pelk::gw::write_text_file(dir_ + "/" + NETC_GATEWAY_CA_FILE, test_pem().ca_cert,
                                          false, error))
        << error;
    const char *home = getenv("PELK_HOME");
    // Kept apart from the saved text, because an unset variable and an empty one would both be
    // saved as "" and could not be told apart on restore.
    had_home_ = home != nullptr;
    saved_home_ = home != nullptr ? home : "";
    setenv("PELK_HOME", dir_.c_str(), 1);
    // The connection limits stay the engine's own: a site that answers, on
    // a machine however busy, must never lose to a limit. Tests that need a
    // site to fail make it fail by a fault, or stop its probe.
    saved_timings_ = PREF_Get_Timings();
    PrefTimings p;
    p.polls = polls;
    p.poll_ms = poll_ms;
    PREF_Set_Timings(p);
}

PrefEnv::~PrefEnv() {
    PREF_Set_Timings(saved_timings_);
    if (had_home_) {
        setenv("PELK_HOME", saved_home_.c_str(), 1);
    } else {
        unsetenv("PELK_HOME");
    }
}

std::unique_ptr<pelk::gw::Gateway> start_gateway(pelk::gw::Config config) {
    auto gw = std::make_unique<pelk::gw::Gateway>(std::move(config), test_pem());
    std::string error;
    EXPECT_TRUE(gw->start(error)) << error;
    return gw;
}

pelk::gw::ListenerConfig listener(const std::string &address) {
    pelk::gw::ListenerConfig l;
    l.address = address;
    return l;
}

void add_site(SiteFirstConnCTX &ctx, const std::string &address, uint32_t port) {
    FirstConnSiteList &list = ctx.stSiteList;
    // A fatal assertion only returns from this function; the calling test goes on, with the list
    // unchanged.
    ASSERT_LT(list.siteCount, PREF_SITE_MAX);
    FirstConnSite &site = list.sites[list.siteCount++];
    std::snprintf(site.address, sizeof(site.address), "%s", address.c_str());
    site.port = port;
}

}  // namespace pref_test
