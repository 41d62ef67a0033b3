// PREF as module 1: requests from a client through CADM, results back as
// events to the client's callback, and the accessors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"
#include "sdk/gateway/pref/pref_module.h"
#include "sdk/gateway/tests/pref/pref_test_kit.h"
#include "sdk/core/client/sched_mreg.h"
#include "platform/clock/vos_cputick.h"
#include "platform/tests/support/temp_dir.h"
#include "sdk/core/client/wsdk_client.h"

namespace {

using pref_test::listener;
using pref_test::start_gateway;

// Guards g_events, which the callback fills while the test body waits in NextEvent.
std::mutex g_events_mu;
std::vector<uint32_t> g_events;

// Keeps only the codes of preference events. The client is ignored, so all clients share one queue
// and a test should have requests open for one client at a time.
void Record(wsdk_client * /*client*/, uint32_t module, uint32_t type, uint32_t code) {
    if (module == SCHED_MOD_PREF && type == CLIENT_MSGTYPE_PREF) {
        std::lock_guard<std::mutex> lock(g_events_mu);
        g_events.push_back(code);
    }
}

// Waits (generously: longer than the controller's own limit) for the next
// event and returns it, or 0.
uint32_t NextEvent() {
    // 90 s exceeds the 60 s the controller may wait for a site under the suite's timings, so a
    // failure still arrives as an event and not as a timeout here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(g_events_mu);
            if (!g_events.empty()) {
                uint32_t code = g_events.front();
                // Each event is handed out once and in order of arrival, so a test must call
                // NextEvent once per request or the next check sees an old code.
                g_events.erase(g_events.begin());
                return code;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

class PrefModuleTest : public ::testing::Test {
protected:
    // Runs once for the suite, and the order counts: the state folder must exist before the CA
    // certificate is written into it, and the module is installed before the environment starts
    // with its bit set.
    static void SetUpTestSuite() {
        ASSERT_TRUE(pelk_test::UseProcessStateFolder("pref-module"));
        std::string error;
        ASSERT_TRUE(
            pelk::gw::write_text_file(pelk_test::ProcessStateFolder() + "/" + NETC_GATEWAY_CA_FILE,
                                      pref_test::test_pem().ca_cert, false, error));
        vosGetCpuTick_SetCallBack(&vosMonotonicCpuTick);
        ASSERT_EQ(PREF_Install(), 0);
        const wsdk_env_cfg config{{0, 0, 0, 0,
                                   sched_module_bit(SCHED_MOD_PREF) |
                                       sched_module_bit(SCHED_MOD_AUTH) |
                                       sched_module_bit(SCHED_MOD_CNEM),
                                   0}};
        ASSERT_EQ(wsdk_env_init(6, &config), 0);
        // Frequent looks keep the suite quick; the controller still waits a
        // minute for a site, as a busy machine may need.
        PrefTimings t;
        // 600 looks of 100 ms each make 60000 ms.
        t.poll_ms = 100;
        t.polls = 600;
        PREF_Set_Timings(t);
    }
    void SetUp() override {
        client_ = wsdk_client_new();
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(wsdk_client_regmsgcb(client_, CLIENT_MSGTYPE_PREF, &Record), 0);
        // Drops events a previous test left unread, which would otherwise answer this test's first
        // NextEvent.
        std::lock_guard<std::mutex> lock(g_events_mu);
        g_events.clear();
    }
    // Runs after each test, while the suite's setup is not repeated: the next test makes a client
    // without another PREF_Install or wsdk_env_init, so these resets have to leave both in force.
    void TearDown() override {
        wsdk_env_reset();
        PREF_Reset();
    }
    // The count is given apart from the rows, so a test can announce more sites than it fills in.
    // The rows themselves must fit the list's array; an address too long for its field is cut by
    // snprintf.
    void SetSites(const std::vector<std::pair<std::string, uint32_t>> &sites, uint32_t count) {
        FirstConnSiteList list{};
        for (size_t i = 0; i < sites.size(); ++i) {
            std::snprintf(list.sites[i].address, PREF_ADDR_SIZE, "%s", sites[i].first.c_str());
            list.sites[i].port = sites[i].second;
        }
        list.siteCount = count;
        ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_SITE_LIST, &list, sizeof(list)), 0);
    }
    // Only stores which site is meant; the selection starts with the WSDK_IOCTL_LINK_SEL request
    // that follows.
    void SelectServer(const std::string &address) {
        SslLinkSelConnInfo request{};
        std::snprintf(request.serverAddress, PREF_ADDR_SIZE, "%s", address.c_str());
        ASSERT_EQ(wsdk_client_setopt(client_, CLIENT_OPT_LINK_SELECT, &request, sizeof(request)),
                  0);
    }

    wsdk_client *client_ = nullptr;
};

TEST_F(PrefModuleTest, FirstConnectThenLinkSelection) {
    pelk::gw::Config config;
    config.listeners = {listener("127.0.0.1"), listener("127.0.0.2")};
    config.first_connect.link_backup = true;
    pelk::gw::LinkConfig link;
    link.listener = 1;
    config.first_connect.links = {link};
    auto gw = start_gateway(config);
    SetSites({{gw->address(0), gw->port(0)}}, 1);
    netc_test::LogRecorder log;

    // A return of 0 says only that the request was taken. The outcome comes as an event, and the
    // accessors are read after it, when the result is in place.
    ASSERT_EQ(wsdk_client_firstconn(client_), 0);
    EXPECT_EQ(NextEvent(), PREF_MSG_FIRSTCONN_OK) << log.all();
    PrefFirstConnInfo info{};
    ASSERT_EQ(PREF_Get_BestSite_Info(client_, &info), 0u);
    EXPECT_STREQ(info.stBestSite.aucGatewayIP, "127.0.0.1");
    EXPECT_EQ(info.stBestSite.uiGatewayPort, gw->port(0));
    EXPECT_EQ(info.stBestSite.uiGatewayStatus, PREF_ANSWERED);
    EXPECT_EQ(info.uiSiteNum, 1u);
    EXPECT_TRUE(log.contains("SITE_Get_OptVal vgIP[0]=127.0.0.1"));

    SelectServer("127.0.0.1");
    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LINK_SEL, nullptr), 0);
    EXPECT_EQ(NextEvent(), PREF_MSG_LINKSEL_OK) << log.all();
    LinkSelCTX sel{};
    ASSERT_EQ(PREF_GetLinkSel_Info(client_, &sel), 0u);
    EXPECT_EQ(sel.LinkSelectRet, 1u);
    // With backup on, the selection yields the link's address and not that of the site that was
    // asked for.
    EXPECT_STREQ(sel.GatewayIP, "127.0.0.2");
    EXPECT_EQ(sel.LinkSelectPort, gw->port(1));

    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_ALL_SITES, nullptr), 0);
    EXPECT_EQ(NextEvent(), PREF_MSG_ALLSITE_READY);
    SitePrefInfo row{};
    ASSERT_EQ(PREF_GetSiteRow(client_, 0, &row), 0u);
    EXPECT_EQ(row.uiGatewayStatus, PREF_ANSWERED);
    // PREF_SITE_MAX is one past the last row and is refused. The memcmp below also needs this call
    // to leave `row` as the read of row 0 filled it.
    EXPECT_EQ(PREF_GetSiteRow(client_, PREF_SITE_MAX, &row), 1u);
    PrefAllSiteInfo all{};
    ASSERT_EQ(PREF_GetAllSite_Info(client_, &all), 0u);
    EXPECT_EQ(all.uiSiteNum, 1u);
    // Compares whole structures, padding included, so the single row and the full list must carry
    // the same bytes.
    EXPECT_EQ(std::memcmp(&all.astSites[0], &row, sizeof(row)), 0);
    EXPECT_EQ(all.astSites[1].aucGatewayIP[0], '\0');

    // Asking for an unlisted site is still accepted as a request; the refusal shows only in the
    // event and the log.
    SelectServer("198.18.0.9");
    ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LINK_SEL, nullptr), 0);
    EXPECT_EQ(NextEvent(), PREF_MSG_LINKSEL_FAIL);
    EXPECT_TRUE(log.contains("[Not find site][Return error]"));
}

// The steps share one client and build on each other: the first needs a client that has never done
// a first connect, so it can't be moved behind the others.
TEST_F(PrefModuleTest, RefusedRequestsReportFailure) {
    netc_test::LogRecorder log;
    {
        SCOPED_TRACE("link selection before any first connect");
        ASSERT_EQ(wsdk_client_ioctl(client_, WSDK_IOCTL_LINK_SEL, nullptr), 0);
        EXPECT_EQ(NextEvent(), PREF_MSG_LINKSEL_FAIL);
        PrefFirstConnInfo info{};
        LinkSelCTX sel{};
        PrefAllSiteInfo all{};
        // With no stored result the accessors return 1, as they do for a null client.
        EXPECT_EQ(PREF_Get_BestSite_Info(client_, &info), 1u);
        EXPECT_EQ(PREF_GetLinkSel_Info(client_, &sel), 1u);
        EXPECT_EQ(PREF_GetAllSite_Info(client_, &all), 1u);
        EXPECT_EQ(PREF_Get_BestSite_Info(nullptr, &info), 1u);
    }
    {
        SCOPED_TRACE("17 sites");
        // The list is empty and only the count says 17, so the refusal comes from checking the
        // count, before any site is tried.
        SetSites({}, 17);
        ASSERT_EQ(wsdk_client_firstconn(client_), 0);
        EXPECT_EQ(NextEvent(), PREF_MSG_FIRSTCONN_FAIL);
        EXPECT_TRUE(log.contains("[Get OptVal Failed]"));
    }
    {
        SCOPED_TRACE("no site answers");
        // Here the options are valid and the connect itself fails. The event is the same as in the
        // step before; the log line tells the two reasons apart.
        SetSites({{"127.0.0.1", netc_test::refused_port()}}, 1);
        ASSERT_EQ(wsdk_client_firstconn(client_), 0);
        EXPECT_EQ(NextEvent(), PREF_MSG_FIRSTCONN_FAIL);
        EXPECT_TRUE(log.contains("[Site pref failed][reason:all site pref failed]"));
    }
}

// Calls the entry points directly, past the client API, with messages that API would not send.
TEST_F(PrefModuleTest, ModuleEntryRefusesBadMessages) {
    netc_test::LogRecorder log;
    EXPECT_EQ(PREF_Module_Proc(nullptr), -1);
    // Relies on no client having id 5 in this test.
    sched_rpc_msg unknown_client{SCHED_MSG_RPC, SCHED_MOD_PREF, 5, WSDK_IOCTL_FIRSTCONN, nullptr};
    EXPECT_EQ(PREF_Module_Proc(&unknown_client), -1);
    // The client, module and operation are good; the message kind alone makes it refused.
    sched_rpc_msg kind2{SCHED_MSG_BIZCTL, SCHED_MOD_PREF, client_->id, WSDK_IOCTL_FIRSTCONN,
                        nullptr};
    EXPECT_EQ(PREF_Module_Proc(&kind2), -1);
    EXPECT_TRUE(log.contains("Msg is unknow"));
    // A well-formed message with an operation the module does not act on returns 0, not -1, and is
    // expected to raise no event.
    sched_rpc_msg other{SCHED_MSG_RPC, SCHED_MOD_PREF, client_->id, WSDK_IOCTL_CADM_NOP, nullptr};
    EXPECT_EQ(PREF_Module_Proc(&other), 0);
    EXPECT_EQ(PREF_AsyncMsg_BizCtlProc(nullptr, &other), -1);
    EXPECT_EQ(PREF_AsyncMsg_BizCtlProc(client_, nullptr), -1);
    EXPECT_EQ(SITE_Pref_Proc(nullptr), 1u);
    EXPECT_EQ(LINK_Pref_Proc(nullptr), 1u);
    // The absence of an event can't be waited for, so a late one gets 100 ms to arrive before the
    // queue is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(g_events_mu);
    EXPECT_TRUE(g_events.empty()) << "an unknown request reports nothing";
}

}  // namespace
