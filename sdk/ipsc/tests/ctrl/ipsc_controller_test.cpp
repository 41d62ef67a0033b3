// The controller's step machine on recording layers: the order of the
// steps, what each layer is asked, the reports and their types, the first-
// failure rule, the stop sequence and the refusals of bad input.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"
#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"

namespace {

using namespace ipsc_test;
using Steps = std::vector<uint32_t>;
using Calls = std::vector<std::string>;

class IpscControllerTest : public IpscTest {};

TEST_F(IpscControllerTest, L2tpOnlyBringUpRunsEveryStepInOrder) {
    Start();
    // Step 23 settles the addresses, reads the configuration and opens the interface; step 1
    // starts the L2TP task and step 2 initialises it. The machine then waits, with nothing queued,
    // until L2TP posts its completion.
    EXPECT_EQ(Rec().steps, (Steps{23, 1, 2}));
    EXPECT_EQ(g_ulVpnType, 1u);
    EXPECT_EQ(g_pstSocketCfg->uiL2tpSwitch, 1u);
    EXPECT_EQ(g_pstSocketCfg->uiIkeSwitch + g_pstSocketCfg->uiEspSwitch +
                  g_pstSocketCfg->uiIkeNatSwitch + g_pstSocketCfg->uiAhSwitch,
              0u);
    EXPECT_EQ(g_pstSocketCfg->ulPeerAddr, inet_addr("198.18.60.1"));
    EXPECT_EQ(g_pstSocketCfg->ulLocalAddr, inet_addr("198.18.60.2"));
    // The comparison is exact, so an added, dropped or moved call fails here. There is no resolve
    // entry because the default LNS address is already dotted text, and ike.port comes before
    // l2tp.init even without IPsec because L2TP takes the port as its argument.
    EXPECT_EQ(Rec().calls,
              (Calls{"local_ip", "l2tp.read", "ppp.read", "sock.recv_interface", "netf.open",
                     "vnic.start", "l2tp.task", "ike.port", "l2tp.init"}));

    BringUp();
    // L2TP's completion runs as step 5 and leads to 7 and 8, which start and initialise PPP. PPP's
    // completion is step 9, which fetches the negotiated addresses; 11 then sets up the interface,
    // the routes and the channel, and 12 ends the bring-up.
    EXPECT_EQ(Rec().steps, (Steps{23, 1, 2, 5, 7, 8, 9, 11, 12}));
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{0x80000, 0x80016, 0x80022, 0x80029, 0x8002F}));
    for (const Report &r : Rec().reports) {
        EXPECT_EQ(r.client, 1u);
        EXPECT_EQ(r.module, 4u);
        // Even the last code, 0x8002F, goes out as type 8; type 9 appears only for a failure after
        // the link is up.
        EXPECT_EQ(r.type, 8u) << std::hex << r.code;
    }
    EXPECT_EQ(g_bConnStatus, 1u);
    EXPECT_EQ(g_bIsEnableVnic, 1u);
    // Step 11 sets the mask to 255.255.255.0; the interface gets network order.
    ASSERT_EQ(Rec().vnic_settings.size(), 1u);
    const IPSC_VNIC_SETTINGS_S &s = Rec().vnic_settings[0];
    EXPECT_EQ(s.uiAddr, inet_addr("198.18.56.16"));
    EXPECT_EQ(s.uiMask, inet_addr("255.255.255.0"));
    EXPECT_EQ(s.uiGateway, inet_addr("198.18.60.1"));
    EXPECT_EQ(Failures().size(), 0u);
}

TEST_F(IpscControllerTest, IpsecModeStartsIpsecAndIkeBeforeL2tp) {
    g_stIPSECConfig.uiIPsecSwitch = 1;
    std::strcpy(g_stIPSECConfig.szGatewayAddr, "198.18.61.1");
    // The recorder hands the port out in network order. Passed on unconverted on a little-endian
    // host, 40123 (0x9CBB) would reach L2TP as 48028 (0xBB9C).
    Rec().ike_port = htons(40123);
    Start();
    // IPsec starts in 13 and 14, IKE in 18 and 19, and then the queue runs dry. Steps 1 and 2 must
    // stay out until the data plane reports completion, so l2tp.task may not have been called at
    // this point.
    EXPECT_EQ(Rec().steps, (Steps{23, 13, 14, 18, 19}));
    EXPECT_EQ(g_ulVpnType, 3u);
    EXPECT_EQ(g_pstSocketCfg->ulPeerAddr, inet_addr("198.18.61.1"));
    EXPECT_EQ(g_pstSocketCfg->uiL2tpSwitch, 0u);
    EXPECT_EQ(
        g_pstSocketCfg->uiEspSwitch + g_pstSocketCfg->uiIkeSwitch + g_pstSocketCfg->uiIkeNatSwitch,
        3u);
    EXPECT_FALSE(Rec().Called("l2tp.task"));

    // The data plane's completion starts L2TP with the IKE's port in host order.
    ASSERT_EQ(IPSC_IPSEC_SendCompleteNotify(), 0u);
    Pump();
    EXPECT_EQ(Rec().l2tp_port, 40123);
    // Once L2TP runs, a second completion (the second SA, a rekey) starts nothing.
    const size_t tasks = Rec().Count("l2tp.task");
    ASSERT_EQ(IPSC_IPSEC_SendCompleteNotify(), 0u);
    Pump();
    EXPECT_EQ(Rec().Count("l2tp.task"), tasks);
}

TEST_F(IpscControllerTest, GatewayIsLnsUsesTheLnsAndNeverResolvesTheGatewayText) {
    g_stIPSECConfig.uiIPsecSwitch = 1;
    g_stIPSECConfig.uiGatewayIsLns = 1;
    // The name has no entry in Rec().resolved, so a lookup of it would return 1 and end the start.
    // That makes an unwanted lookup visible in two ways: in the calls and in the missing peer
    // address.
    std::strcpy(g_stIPSECConfig.szGatewayAddr, "gateway.invalid");
    Start();
    EXPECT_EQ(g_pstSocketCfg->ulPeerAddr, inet_addr("198.18.60.1"));
    for (const std::string &call : Rec().calls) {
        // Resolve records "resolve " followed by the text, so the substring search catches a
        // lookup of any name, not just of the gateway.
        EXPECT_EQ(call.find("resolve"), std::string::npos) << call;
    }
    EXPECT_STREQ(g_stIPSECConfig.szGatewayAddr, "gateway.invalid");
}

TEST_F(IpscControllerTest, HostNamesAreRewrittenAsDottedTextBeforeTheSockets) {
    g_stIPSECConfig.uiIPsecSwitch = 1;
    std::strcpy(g_stIPSECConfig.szLnsAddr, "lns.example");
    std::strcpy(g_stIPSECConfig.szGatewayAddr, "gw.example");
    // Lookups answer in host order: 0xC6123C01 is C6.12.3C.01, which is 198.18.60.1. The gateway's
    // value differs only in 0x3D, which is 61.
    Rec().resolved["lns.example"] = 0xC6123C01;
    Rec().resolved["gw.example"] = 0xC6123D01;
    Start();
    EXPECT_STREQ(g_stIPSECConfig.szLnsAddr, "198.18.60.1");
    EXPECT_STREQ(g_stIPSECConfig.szGatewayAddr, "198.18.61.1");
    EXPECT_EQ(g_pstSocketCfg->ulPeerAddr, inet_addr("198.18.61.1"));
}

TEST_F(IpscControllerTest, UnresolvableLnsReportsOnly0x80003) {
    std::strcpy(g_stIPSECConfig.szLnsAddr, "nowhere.invalid");
    Start();
    EXPECT_EQ(Rec().reports, (std::vector<Report>{{1, 4, 8, 0x80003}}));
    // The lookup fails inside step 23, before any configuration is read, so step 1 is never posted
    // and the 0x80000 progress report is not sent either.
    EXPECT_EQ(Rec().steps, (Steps{23}));
    EXPECT_FALSE(Rec().Called("l2tp.read"));
    EXPECT_FALSE(Rec().Called("netf.open"));
    EXPECT_TRUE(log_.Has(21, 3, "[reason:Failed to resolve the LNS server address.]"));
}

// Each failing entry: the one report it gives, and no step after it.
TEST_F(IpscControllerTest, EachFailingStepReportsOnceAndGoesNoFurther) {
    // One failing hook and what it leads to. last_step is the step that calls the hook, because
    // nothing may be posted after the failure: ppp.nego is asked in step 9, so 9 must be the last
    // number recorded.
    struct Case {
        const char *entry;
        bool ipsec;
        uint32_t code;
        uint32_t last_step;
    };
    const std::vector<Case> cases = {
        {"ipsec.read", true, 0x80005, 23},
        {"l2tp.read", false, 0x80005, 23},
        {"sock.recv_interface", false, 0x80007, 23},
        {"netf.open", false, 0x8002B, 23},
        {"vnic.start", false, 0x8002B, 23},
        {"ipsec.task", true, 0x80007, 13},
        {"ipsec.init", true, 0x8000A, 14},
        {"ike.task", true, 0x80007, 18},
        {"ike.init", true, 0x80015, 19},
        {"l2tp.task", false, 0x80007, 1},
        {"l2tp.init", false, 0x80021, 2},
        {"ppp.task", false, 0x80007, 7},
        {"ppp.init", false, 0x80028, 8},
        {"ppp.nego", false, 0x80028, 9},
        {"netf.setopt", false, 0x8002B, 11},
        {"route.set", false, 0x8002B, 11},
        {"channel.bind", false, 0x8002B, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // The stop has to run before Install(), while the hooks and state of the previous round
        // are still in place. Whatever it records is thrown away when Install() rebuilds the
        // recorder.
        IPSC_Stop();
        Install();
        g_stIPSECConfig.uiIPsecSwitch = c.ipsec ? 1 : 0;
        std::strcpy(g_stIPSECConfig.szGatewayAddr, "198.18.61.1");
        // Answer() returns this 1 for the named call only; every other call keeps its default 0.
        // FilterOpen turns it into a null filter and Bind into -1.
        Rec().results[c.entry] = 1;
        Start();
        // A layer answers only once it was started successfully.
        const std::string failed = c.entry;
        // Called() is also true for a call that failed, since Answer() records before it returns,
        // hence the second condition. In the IPsec rounds l2tp.init is never reached, so no
        // completion is posted there.
        if (Rec().Called("l2tp.init") && failed != "l2tp.init") {
            ASSERT_EQ(IPSC_L2TP_SendComplete(0x2000), 0u);
            Pump();
        }
        if (Rec().Called("ppp.init") && failed != "ppp.init") {
            ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_UP, 0x4000, nullptr), 0u);
            Pump();
        }
        EXPECT_EQ(Failures(), (std::vector<Report>{{1, 4, 8, c.code}}));
        EXPECT_EQ(Rec().steps.back(), c.last_step);
        EXPECT_EQ(g_bConnStatus, 0u);
        // The stop leaves nothing configured: routes restored, the filter
        // exited when it was opened, no route list, no interface in use.
        const bool opened = Rec().Called("netf.open") && failed != "netf.open";
        Rec().calls.clear();
        Ioctl(IPSC_IOCTL_STOP);
        Pump();
        EXPECT_TRUE(Rec().Called("route.restore"));
        EXPECT_EQ(Rec().Called("netf.exit"), opened);
        EXPECT_EQ(g_pstNetf, nullptr);
        EXPECT_EQ(g_stInnerCfg.stRoutes.pstEntries, nullptr);
        EXPECT_EQ(g_bIsEnableVnic, 0u);
        // The stop does send its own exit report, but with type 10, which Failures() leaves out.
        // The count therefore stays at the one failure of this round.
        EXPECT_EQ(Failures().size(), 1u) << "the stop reports nothing more";
    }
}

TEST_F(IpscControllerTest, NoLocalAddressTowardsThePeerReports0x80001Only) {
    // LocalIp takes 0 to mean that no address was found and returns 1. The whole report list is
    // compared, so a 0x80000 before the failure would also be noticed.
    Rec().local_ip = 0;
    Start();
    EXPECT_EQ(Rec().reports, (std::vector<Report>{{1, 4, 8, 0x80001}}));
}

TEST_F(IpscControllerTest, OnlyTheFirstFailureOfAConnectionIsReported) {
    Start();
    // All three failures are queued before the first one is handled, as when several layers give
    // up at once. The first in the queue, L2TP's 0x8001B, wins and the other two are dropped.
    ASSERT_EQ(IPSC_L2TP_SendNotify(0x8001B, "L2TP Check SCCRP Failed"), 0u);
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_FAIL, 0x80024, "PPP PAP Failed."), 0u);
    ASSERT_EQ(IPSC_IKE_SendNotify(0x8000F, "ike main mode negotiate failed"), 0u);
    Pump();
    EXPECT_EQ(Failures(), (std::vector<Report>{{1, 4, 8, 0x8001B}}));

    // A new start, with or without a stop before it, reports again.
    Start();
    ASSERT_EQ(IPSC_L2TP_SendNotify(0x8001A, "L2TP Resend control message more than max times"), 0u);
    Pump();
    Ioctl(IPSC_IOCTL_STOP);
    Pump();
    Start();
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_FAIL, 0x80024, "PPP CHAP Failed."), 0u);
    Pump();
    // The recorder is not rebuilt between the starts, so the list holds one failure for each of
    // the three, in order.
    EXPECT_EQ(Failures(),
              (std::vector<Report>{{1, 4, 8, 0x8001B}, {1, 4, 8, 0x8001A}, {1, 4, 8, 0x80024}}));
}

TEST_F(IpscControllerTest, FailureAfterTheConnectionIsUpGoesAsType9) {
    Start();
    BringUp();
    // The code alone does not decide the type: the same step posted before the link is up gives
    // type 8, as the tests above show.
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_FAIL, 0x80023, "PPP Echo-Request Time Out."), 0u);
    Pump();
    EXPECT_EQ(Failures(), (std::vector<Report>{{1, 4, 9, 0x80023}}));
}

TEST_F(IpscControllerTest, ReportTextIsTheOneGivenWhenPosted) {
    Start();
    char shared[64] = "L2TP receive peer STOPCCN!";
    ASSERT_EQ(IPSC_L2TP_SendNotify(0x8001D, shared), 0u);
    // The layer's shared buffer is overwritten before the step runs.
    std::strcpy(shared, "overwritten");
    Pump();
    EXPECT_TRUE(log_.Has(21, 3, "[ErrCode:0x8001d][reason:L2TP receive peer STOPCCN!]"))
        << log_.Dump();
    EXPECT_FALSE(log_.Has(21, 3, "overwritten"));
}

TEST_F(IpscControllerTest, NullTextsAreRefusedForTheIpsecAndIkeNotices) {
    Start();
    // The return value 1 means refused at the call itself, so nothing may reach the queue. The
    // L2TP notice differs: it accepts a null text and the step then stays silent.
    EXPECT_EQ(IPSC_IKE_SendNotify(0x8000F, nullptr), 1u);
    EXPECT_EQ(IPSC_IPSEC_SendNotify(0x8000A, nullptr), 1u);
    EXPECT_TRUE(Rec().queue.empty());
    // An L2TP failure without a text is posted but reports nothing.
    ASSERT_EQ(IPSC_L2TP_SendNotify(0x8001B, nullptr), 0u);
    Pump();
    EXPECT_EQ(Failures().size(), 0u);
    // The IPsec notice is only logged.
    ASSERT_EQ(IPSC_IPSEC_SendNotify(0x8000A, "expired"), 0u);
    Pump();
    EXPECT_EQ(Failures().size(), 0u);
    EXPECT_TRUE(log_.Has(21, 1, "[IPSEC NOFITY][success]"));
}

TEST_F(IpscControllerTest, StepsThatMustNotRestartAnything) {
    Start();
    BringUp();
    const Steps before = Rec().steps;
    const Calls calls = Rec().calls;
    // A renegotiation's completion after the link is up.
    ASSERT_EQ(IPSC_IPSEC_SendCompleteNotify(), 0u);
    // PPP's completion with another code.
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_UP, 0x2000, nullptr), 0u);
    // Steps without an action, and numbers outside the table.
    for (uint32_t step : {0u, 3u, 4u, 21u, 22u, 25u, 0xFFFFFFFFu}) {
        ASSERT_EQ(IPSC_PostStep(step, 0, nullptr), 0u);
    }
    Pump();
    EXPECT_EQ(Rec().calls, calls);
    // Pump() records a step before it runs, so steps without effect count too: one IPsec
    // completion, one PPP completion and the seven numbers of the loop make 9.
    EXPECT_EQ(Rec().steps.size(), before.size() + 9);
    EXPECT_EQ(Codes().size(), 5u);
    EXPECT_EQ(g_bConnStatus, 1u);
}

TEST_F(IpscControllerTest, PppCompletionWithAnotherCodeStopsThere) {
    Start();
    ASSERT_EQ(IPSC_L2TP_SendComplete(0x2000), 0u);
    Pump();
    // Only 0x4000 counts as PPP being up. With 0x1000 step 9 still runs, but it neither asks for
    // the negotiation result nor posts step 11.
    ASSERT_EQ(IPSC_PostStep(IPSC_STEP_PPP_UP, 0x1000, nullptr), 0u);
    Pump();
    EXPECT_EQ(Rec().steps.back(), 9u);
    EXPECT_FALSE(Rec().Called("ppp.nego"));
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{0x80000, 0x80016}));
}

TEST_F(IpscControllerTest, StopBeforeAnyStartStillReportsExit) {
    Ioctl(IPSC_IOCTL_STOP);
    Pump();
    EXPECT_EQ(Rec().reports, (std::vector<Report>{{1, 3, 10, 0xA0000}}));
    EXPECT_EQ(Rec().client_status, 1u);
    // These three run on every stop, even when nothing was started. The uninit calls and the
    // filter's exit are absent because they depend on what a start has set up.
    EXPECT_EQ(Rec().calls, (Calls{"route.restore", "ioinner.free", "ike.modecfg_clear"}));
}

TEST_F(IpscControllerTest, StopTearsDownEveryStartedLayerWhateverTheHostName) {
    struct Case {
        const char *name;
        bool ipsec;
        const char *host;
        Calls stops;
    };
    // The layers go down from the top: PPP, L2TP, then IKE and IPsec when they were used. Routes
    // are restored before the channel and the filter go, and the 7 in the unbind entry is the id
    // that Bind returned.
    const std::vector<Case> cases = {
        {"L2TP only",
         false,
         "lac",
         {"ppp.uninit", "l2tp.uninit", "route.restore", "channel.unbind 7", "netf.exit",
          "ioinner.free", "ike.modecfg_clear"}},
        {"L2TP only, empty host name",
         false,
         "",
         {"ppp.uninit", "l2tp.uninit", "route.restore", "channel.unbind 7", "netf.exit",
          "ioinner.free", "ike.modecfg_clear"}},
        {"over IPsec",
         true,
         "lac",
         {"ppp.uninit", "l2tp.uninit", "ike.delete_all", "ike.uninit", "ipsec.uninit",
          "route.restore", "channel.unbind 7", "netf.exit", "ioinner.free", "ike.modecfg_clear"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IPSC_Stop();
        Install();
        g_stIPSECConfig.uiIPsecSwitch = c.ipsec ? 1 : 0;
        std::strcpy(g_stIPSECConfig.szGatewayAddr, "198.18.61.1");
        std::strcpy(g_stIPSECConfig.szHostName, c.host);
        Start();
        // Over IPsec, L2TP is started only by the data plane's completion. Without this post,
        // BringUp() would report an L2TP completion for a layer that never ran.
        if (c.ipsec) {
            ASSERT_EQ(IPSC_IPSEC_SendCompleteNotify(), 0u);
            Pump();
        }
        BringUp();
        ASSERT_EQ(g_bConnStatus, 1u);
        Rec().calls.clear();
        Ioctl(IPSC_IOCTL_STOP);
        Pump();
        EXPECT_EQ(Rec().calls, c.stops);
        EXPECT_EQ(Rec().reports.back(), (Report{1, 3, 10, 0xA0000}));
        EXPECT_EQ(g_bConnStatus, 0u);
        EXPECT_EQ(g_bIsEnableVnic, 0u);
        EXPECT_EQ(g_pstNetf, nullptr);
        EXPECT_EQ(g_stInnerCfg.stRoutes.pstEntries, nullptr);
    }
}

TEST_F(IpscControllerTest, StopAfterAnEarlyFailureStopsOnlyWhatStarted) {
    Rec().results["l2tp.task"] = 1;
    Start();
    Rec().calls.clear();
    Ioctl(IPSC_IOCTL_STOP);
    Pump();
    // The L2TP task is uninitialised although its start failed. PPP was never reached and no
    // channel was bound, so neither shows up, while the filter opened in step 23 still has to be
    // exited.
    EXPECT_EQ(Rec().calls, (Calls{"l2tp.uninit", "route.restore", "netf.exit", "ioinner.free",
                                  "ike.modecfg_clear"}));
}

TEST_F(IpscControllerTest, BadMessagesAreLoggedAndChangeNothing) {
    IPSC_Proc_Entry(nullptr);
    EXPECT_TRUE(log_.Has(21, 3, "[Process Entry failed][reason:invalid parameter][line:"));
    EXPECT_EQ(IPSC_Proc_IoCtl(nullptr), 1u);
    // Another kind is ignored.
    uint32_t other[8] = {9, 4, 1, 23, 0, 0, 0, 0};
    // The first word is the message kind. Ioctl() sends 1 there, so with 9 the step number 23
    // further on must not be acted on.
    IPSC_Proc_Entry(other);
    // An ioctl other than 2 and 3 only records the client id.
    Ioctl(7, 1);
    EXPECT_EQ(g_ulIPSClientId, 1u);
    EXPECT_TRUE(Rec().queue.empty());
    // A step for a client that is gone is dropped, with its text.
    Rec().client_exists = false;
    // Posting succeeds because the client is looked up only when the step is handled. The notice
    // and the start request both end at that lookup.
    ASSERT_EQ(IPSC_L2TP_SendNotify(0x8001B, "L2TP Check SCCRP Failed"), 0u);
    Ioctl(IPSC_IOCTL_START);
    Pump();
    EXPECT_TRUE(log_.Has(21, 3, "[Process Entry failed][reason:lookup env client error]"));
    EXPECT_TRUE(Rec().reports.empty());
    EXPECT_TRUE(Rec().calls.empty());
    // A failing queue posts nothing and says so.
    Rec().client_exists = true;
    Rec().post_fails = true;
    Ioctl(IPSC_IOCTL_START);
    EXPECT_TRUE(log_.Has(21, 3, "[reason:task asynchronous send error]"));
    EXPECT_EQ(IPSC_BizCtrlMsg_Send(nullptr), 1u);
}

// The task queue hands over a copy of the message at an address aligned to 4
// bytes only; the step runs all the same (UBSan checks the reads).
TEST_F(IpscControllerTest, StepMessageAtAnAddressAlignedTo4Runs) {
    Start();
    IPSC_BizCtrlMsg msg{IPSC_MSG_KIND_STEP, 4, 1, IPSC_STEP_L2TP_UP, 0x2000, nullptr};
    // The array starts on a multiple of 8, so buffer + 4 is aligned to 4 but not to 8, which the
    // text pointer needs on a 64-bit host. The size allows for those 4 bytes and for the larger of
    // the two messages, which must remain the step message.
    alignas(8) uint8_t buffer[sizeof msg + 4];
    std::memcpy(buffer + 4, &msg, sizeof msg);
    IPSC_Proc_Entry(buffer + 4);
    // The message goes straight to the entry function without Pump(), so this code proves that the
    // step itself ran.
    EXPECT_EQ(Codes().back(), 0x80016u);
    IPSC_IoctlMsg request{1, 4, 1, IPSC_IOCTL_STOP, nullptr};
    std::memcpy(buffer + 4, &request, sizeof request);
    IPSC_Proc_Entry(buffer + 4);
    ASSERT_FALSE(Rec().queue.empty());
    // The stop request only posts step 24. It is looked for at the back because the L2TP step
    // handled above has already queued its successor.
    EXPECT_EQ(Rec().queue.back().uiStep, 24u);
}

TEST_F(IpscControllerTest, StartClearsTheRenegotiationFlagsAndCopiesTheSaLifetime) {
    // Both flags are set as if a renegotiation had been cut off, so the zeros below can only come
    // from the start.
    g_bIsPhase1Renegotiating = 1;
    g_bIsPhase2Renegotiating = 1;
    g_stIPSECConfig.uiIpsecSaLifetime = 3600;
    Start();
    EXPECT_EQ(g_bIsPhase1Renegotiating, 0u);
    EXPECT_EQ(g_bIsPhase2Renegotiating, 0u);
    EXPECT_EQ(g_uiSALifetimeSeconds, 3600u);
}

}  // namespace
