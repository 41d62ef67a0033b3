// The IPsec task adapter's control side: the data plane's configuration, the
// up-calls and their steps, task start and stop with and without the ESP
// socket, and the ESP socket's receive path up to the data plane's entry.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sdk/ipsc_base/base/ipsc_clock.h"
#include "sdk/ipsc_base/base/ipsc_config.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsec/defrag/ipsec_defrag.h"
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"
#include "sdk/ipsec/io/ipsec_module.h"
#include "sdk/ipsec/sadb/ipsec_state.h"
#include "sdk/ipsc/task/ipsec_task.h"
#include "sdk/ipsc/tests/task/task_fixture.h"

namespace {

using namespace pelk::ipsec::task_test;
namespace tf = pelk::ipsec::task_fuzz;

constexpr uint32_t kModIpsec = IPSC_LOG_MOD_IPSEC;

// Each row runs through IPSec_ReadConfig and the result is compared field by field. The row's
// flags end up in one ESP word, and the PFS group counts only when the switch is exactly 1.
TEST_F(TaskTest, ReadConfigFillsTheDataPlaneConfiguration) {
    struct Case {
        const char *name;
        uint32_t pfs_switch;
        uint32_t pfs_group;
        uint32_t flag1;
        uint32_t flag2;
        uint32_t encap;
        uint8_t want_pfs;
        uint32_t want_esp_word;
    };
    // The expected ESP word is flag1 | flag2 | 1, so the first row gives bits 30, 17 and 0. In the
    // last row group 0x10E (270) is stored in one byte and becomes 0x0E (14), while both flags are
    // 1 and merge with the fixed low bit.
    const Case cases[] = {
        {"pfs on", 1, 14, 1U << 30, 1U << 17, 0, 14, (1U << 30) | (1U << 17) | 1U},
        {"pfs off keeps group out", 0, 14, 1U << 30, 0, 0, 0, (1U << 30) | 1U},
        {"pfs switch 2 is off", 2, 5, 0, 1U << 18, 1, 0, (1U << 18) | 1U},
        {"group cut to one byte", 1, 0x10E, 1, 1, 1, 0x0E, 1U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The non-zero fill makes a field that the call leaves unwritten show up as 0xA5 bytes,
        // even where the expected value is 0.
        std::memset(&g_stIPSecCfg, 0xA5, sizeof(g_stIPSecCfg));
        IPSC_CONFIG_S cfg{};
        cfg.uiPfsSwitch = c.pfs_switch;
        cfg.uiPfsGroup = c.pfs_group;
        cfg.uiEspAlgFlag1 = c.flag1;
        cfg.uiEspAlgFlag2 = c.flag2;
        cfg.uiEncapMode = c.encap;
        cfg.uiIpsecSaLifetime = 28800;
        ASSERT_EQ(IPSec_ReadConfig(&cfg), 0u);
        EXPECT_EQ(g_stIPSecCfg.ulLifeKBytes, 1843200u);
        EXPECT_EQ(g_stIPSecCfg.ulLifeSeconds, 28800u);
        EXPECT_EQ(g_stIPSecCfg.ulLocalAddr, LocalAddr());
        EXPECT_EQ(g_stIPSecCfg.ulPeerAddr, PeerAddr());
        EXPECT_EQ(g_stIPSecCfg.ucPfsGroup, c.want_pfs);
        EXPECT_EQ(g_stIPSecCfg.stProposal.uiAhWord, 0x10001u);
        EXPECT_EQ(g_stIPSecCfg.stProposal.uiEspWord, c.want_esp_word);
        EXPECT_EQ(g_stIPSecCfg.stProposal.usDesIvLen, 0u);
        EXPECT_EQ(g_stIPSecCfg.stProposal.usKind, 4u);
        EXPECT_EQ(g_stIPSecCfg.stProposal.ucEncapMode, c.encap);
    }
    // The configuration it writes is one the data plane opens with.
    ASSERT_EQ(IPSEC_Init(&g_stIPSecCfg), 0u);
    ASSERT_NE(g_stCryptoMap.pstProposal, nullptr);
    EXPECT_EQ(g_stCryptoMap.pstProposal->usKind, 4u);
    EXPECT_EQ(g_stCryptoMap.ulLifeKBytes, 1843200u);
    // The release returns what IPSEC_Init allocated; TearDown compares the free engine memory with
    // its value before the test.
    EXPECT_EQ(IPSEC_Release(), 0u);
}

TEST_F(TaskTest, ReadConfigRefusesANullConfiguration) {
    // The value 77 is a marker: it must survive the refused call, which shows that the lifetime is
    // not touched before the null check.
    g_stIPSecCfg.ulLifeSeconds = 77;
    EXPECT_EQ(IPSec_ReadConfig(nullptr), 1u);
    EXPECT_EQ(g_stIPSecCfg.ulLifeSeconds, 77u);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[Read configure failed][reason:invalid parameter][line:"))
        << log_.Dump();
    // The configuration is a global that SetUp does not reset, so the marker is removed here.
    g_stIPSecCfg = IPSEC_CFG_S{};
}

TEST_F(TaskTest, UpCallsPostTheirStepsOnly) {
    ASSERT_EQ(IPSEC_AddrInterfaceInit(), 0u);
    EXPECT_EQ(g_Interface.pfComplete, &IPSEC_SendCompleteNotify);
    EXPECT_EQ(g_Interface.pfNotify, &IPSEC_SendNotify);
    EXPECT_EQ(g_Interface.pfRecvData, &RecvFromIPSec);

    EXPECT_EQ(g_Interface.pfComplete(IPSEC_COMPLETE_CODE), 0u);
    EXPECT_EQ(g_Interface.pfNotify(0x1234, "SA expired"), 0u);
    // A null text is refused before anything is posted, which is why three up-calls leave only two
    // posts below.
    EXPECT_EQ(g_Interface.pfNotify(7, nullptr), 1u);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[IPSEC Send notify failed][reason:invalid parameter]"))
        << log_.Dump();
    ASSERT_EQ(W().posts.size(), 2u);
    // The completion code is not passed on.
    EXPECT_EQ(W().posts[0].step, 16u);
    EXPECT_EQ(W().posts[0].code, 0u);
    EXPECT_FALSE(W().posts[0].has_text);
    EXPECT_EQ(W().posts[1].step, 15u);
    EXPECT_EQ(W().posts[1].code, 0x1234u);
    EXPECT_EQ(W().posts[1].text, "SA expired");

    // Without a controller nothing is posted and the up-call says so.
    IPSEC_SetStepPost(nullptr);
    EXPECT_EQ(IPSEC_SendCompleteNotify(0), 1u);
    EXPECT_EQ(IPSEC_SendNotify(1, "x"), 1u);
    EXPECT_EQ(W().posts.size(), 2u);
}

TEST_F(TaskTest, StartWithoutEspSwitchMakesUpCallsReassemblyAndTickOnly) {
    // Clearing the table first means that the pointers checked after the start can only have been
    // set by that start.
    g_Interface = IPSEC_INTERFACE_S{};
    g_pstSocketCfg->uiEspSwitch = 0;
    ASSERT_EQ(IPSEC_TaskRun_Init(), 0u) << log_.Dump();
    EXPECT_EQ(W().created, 0);
    EXPECT_EQ(W().binds, 0);
    EXPECT_EQ(g_stESPSockinfo.pstSock, nullptr);
    EXPECT_EQ(g_Interface.pfRecvData, &RecvFromIPSec);
    EXPECT_EQ(g_Interface.pfComplete, &IPSEC_SendCompleteNotify);
    EXPECT_EQ(g_Interface.pfNotify, &IPSEC_SendNotify);

    // One periodic tick of 1000 ms.
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    ASSERT_NE(g_uiIKETimer, 0u);
    uint64_t due = 0;
    // NextDue gives the time left, not an absolute time. The first tick is 1000 ms away; after
    // 2500 ms the ticks at 1000 and 2000 have passed and the one at 3000 is 500 ms away.
    ASSERT_TRUE(clock_.NextDue(&due));
    EXPECT_EQ(due, 1000u);
    clock_.Advance(2500);
    EXPECT_EQ(IPSC_Timer_IsValid(g_uiIKETimer), 0u);
    ASSERT_TRUE(clock_.NextDue(&due));
    EXPECT_EQ(due, 500u);

    // Reassembly runs: a first fragment is kept.
    const Bytes datagram = tf::InnerUdp(9, 100);
    const Bytes first = tf::InnerFragment(datagram, 0, 64, true);
    // A null result alone could also mean a refusal; the session count of 1 is what shows that the
    // fragment is being held.
    EXPECT_EQ(Defrag_IPDefrag(first.data(), first.size()), nullptr);
    EXPECT_EQ(Defrag_SessionsInUse(), 1u);

    IPSEC_TaskRun_UnInit();
    EXPECT_TRUE(log_.Has(kModIpsec, 1, "[Uninit IPSec task][start]"));
    // Reassembly is gone with its sessions; the tick is the controller's to delete.
    EXPECT_EQ(Defrag_SessionsInUse(), 0u);
    // The same fragment again gives null, but now for another reason, which the log line tells
    // apart from a fragment that is kept.
    EXPECT_EQ(Defrag_IPDefrag(first.data(), first.size()), nullptr);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[Defrag failed][reason:reassembly not started]"))
        << log_.Dump();
    EXPECT_EQ(IPSC_Timer_IsValid(g_uiIKETimer), 0u);
    DeleteTick();
}

TEST_F(TaskTest, StartWithEspSwitchOpensTheEspSocketAndStopClosesIt) {
    g_pstSocketCfg->uiEspSwitch = 1;
    // A non-zero marker, so that the zero lifetime expected after the stop shows that stopping
    // clears the data plane's configuration.
    g_stIPSecCfg.ulLifeSeconds = 99;
    ASSERT_EQ(IPSEC_TaskRun_Init(), 0u) << log_.Dump();
    ASSERT_EQ(W().created, 1);
    ASSERT_NE(g_stESPSockinfo.pstSock, nullptr);
    EXPECT_EQ(g_stESPSockinfo.uiFlag, IPSC_SOCK_ESP);
    // Any local port; the peer port lives only in the connect text.
    EXPECT_EQ(g_stESPSockinfo.stLocal.usPort, 0u);
    EXPECT_EQ(g_stESPSockinfo.stPeer.usPort, 0u);
    EXPECT_EQ(g_stESPSockinfo.stPeer.uiAddr, PeerAddr());
    EXPECT_EQ(g_stESPSockinfo.stLocal.uiAddr, LocalAddr());
    ASSERT_EQ(W().connects.size(), 1u);
    EXPECT_EQ(W().connects[0], "198.18.0.1:4500");
    EXPECT_EQ(W().bound_cb, &IPSEC_Sock_RecvCB);
    // The callback receives this pointer as its user argument and needs it to find the socket,
    // since a null one is refused as an invalid parameter.
    EXPECT_EQ(W().bound_user, &g_stESPSockinfo);

    // The switch may have changed since the start: the socket closes anyway.
    g_pstSocketCfg->uiEspSwitch = 0;
    IPSEC_TaskRun_UnInit();
    EXPECT_EQ(W().closed, 1);
    EXPECT_EQ(g_stESPSockinfo.pstSock, nullptr);
    EXPECT_EQ(g_stESPSockinfo.uiFlag, 0u);
    EXPECT_EQ(g_stIPSecCfg.ulLifeSeconds, 0u);
}

// Each row breaks one step of opening the ESP socket: creating it, connecting it or binding its
// receive callback. The start must return 1 with that step's own log line, and a stop must then be
// enough to clean up.
TEST_F(TaskTest, EspSocketFailuresFailTheStartWithTheirLines) {
    struct Case {
        const char *name;
        bool fail_new;
        bool fail_connect;
        bool fail_bind;
        const char *line;
    };
    const Case cases[] = {
        {"new", true, false, false, "[Init IPSec task failed][reason:init ESP raw error]"},
        {"connect", false, true, false,
         "[Init IPSec task failed][reason:ESP connect set opt error]"},
        {"bind", false, false, true, "[Init IPSec task failed][reason:init receive ESP Cb error]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // SetUp runs once for the whole loop, so every round writes all three flags; otherwise the
        // failure of the round before would still be active.
        W().fail_new = c.fail_new;
        W().fail_connect = c.fail_connect;
        W().fail_bind = c.fail_bind;
        g_pstSocketCfg->uiEspSwitch = 1;
        EXPECT_EQ(IPSEC_TaskRun_Init(), 1u);
        EXPECT_TRUE(log_.Has(kModIpsec, 3, c.line)) << log_.Dump();
        if (c.fail_bind) {
            EXPECT_TRUE(log_.Has(kModIpsec, 3, "[Init receive ESP Cb failed][reason: task "))
                << log_.Dump();
        }
        // The stop cleans up whatever the failed start left.
        IPSEC_TaskRun_UnInit();
        EXPECT_EQ(g_stESPSockinfo.pstSock, nullptr);
        // The counts are totals over the rounds. The "new" round adds to neither, while the other
        // two each create a socket that has to be closed again.
        EXPECT_EQ(W().created, W().closed);
        DeleteTick();
    }
}

// A start that finds a tick already running must replace it. The old id is stale afterwards, the
// global holds the new one, and exactly one timer is live; two would make the periodic work run
// twice as often.
TEST_F(TaskTest, SecondStartWithoutStopKeepsOneTick) {
    ASSERT_EQ(IPSEC_TaskRun_Init(), 0u);
    const kzqs_timer_id first = g_uiIKETimer;
    ASSERT_EQ(IPSEC_TaskRun_Init(), 0u);
    EXPECT_EQ(clock_.LiveTimers(), 1u);
    // IPSC_Timer_IsValid returns 0 for a live timer, so non-zero here means that the first tick is
    // gone.
    EXPECT_NE(IPSC_Timer_IsValid(first), 0u);
    EXPECT_EQ(IPSC_Timer_IsValid(g_uiIKETimer), 0u);
}

// Outer packets as the ESP socket may receive them.
Bytes Outer(uint8_t vhl, size_t len, uint8_t proto, int total_delta = 0) {
    Bytes p(len, 0x33);
    if (len >= 20) {
        p[0] = vhl;
        p[1] = 0;
        // total_delta makes the length field disagree with the real size: 60 bytes with a delta of
        // -1 carry a total length of 59. Bytes not set here, the checksum and addresses among
        // them, keep the filler 0x33, and a packet under 20 bytes is filler only.
        const auto total = static_cast<uint16_t>(static_cast<int>(len) + total_delta);
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total);
        p[6] = 0;
        p[7] = 0;
        p[8] = 64;
        p[9] = proto;
    }
    return p;
}

TEST_F(TaskTest, EspHandlerPassesOnlyWholeIpv4EspOrAhPackets) {
    struct Case {
        const char *name;
        Bytes datagram;
        bool passed;
        uint32_t hlen;
        const char *reason;
    };
    Bytes short_head(19, 0);
    short_head[0] = 0x45;
    // The low half of the first byte counts 32-bit words: 0x46 gives a header of 24 bytes, 0x44
    // gives 16, below the minimum of 20, and 0x4F gives 60, more than the 40 bytes present. In
    // "total below header" the length field is 60 - 37 = 23, one less than the 24-byte header.
    // Protocols 50 and 51 are ESP and AH.
    const std::vector<Case> cases = {
        {"esp", Outer(0x45, 120, 50), true, 20, nullptr},
        {"ah with options", Outer(0x46, 84, 51), true, 24, nullptr},
        {"largest", Outer(0x45, 2048, 50), true, 20, nullptr},
        {"udp", Outer(0x45, 60, 17), false, 0, "[reason:protocol 17 not ESP or AH]"},
        {"ipv6 version", Outer(0x65, 60, 50), false, 0, "[reason:not IPv4"},
        {"ihl 4", Outer(0x44, 60, 50), false, 0, "[reason:bad header length"},
        {"ihl past the datagram", Outer(0x4F, 40, 50), false, 0, "[reason:bad header length"},
        {"total beyond", Outer(0x45, 60, 50, 1), false, 0, "[reason:bad total length"},
        {"total short", Outer(0x45, 60, 50, -1), false, 0, "[reason:total length not the datagram"},
        {"total below header", Outer(0x46, 60, 50, -37), false, 0, "[reason:bad total length"},
        {"19 bytes", short_head, false, 0, "[reason:shorter than an IPv4 header"},
        {"empty", Bytes{}, false, 0, "[reason:shorter than an IPv4 header"},
    };
    // The records in World add up over the rows, so this count of accepted packets is what each
    // refused row must leave unchanged.
    int seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // data() of an empty vector may be null, and a null pointer is refused as an invalid
        // parameter. A real address makes the empty row reach the length check it is meant for.
        static const uint8_t kNone = 0;
        const uint32_t rc =
            IPSEC_SOCK_Handler(c.datagram.empty() ? &kNone : c.datagram.data(),
                               static_cast<int32_t>(c.datagram.size()), &g_stESPSockinfo);
        if (c.passed) {
            EXPECT_EQ(rc, 0u) << log_.Dump();
            ASSERT_EQ(W().data_up.size(), static_cast<size_t>(seen + 1));
            // The packet must arrive whole, outer header included; the header length travels
            // beside it.
            EXPECT_EQ(W().data_up.back().bytes, c.datagram);
            EXPECT_EQ(W().data_up.back().hlen, c.hlen);
            ++seen;
        } else {
            EXPECT_EQ(rc, 1u);
            EXPECT_EQ(W().data_up.size(), static_cast<size_t>(seen));
            EXPECT_TRUE(log_.Has(kModIpsec, 3, std::string("[IPSec Handler failed]") + c.reason))
                << log_.Dump();
        }
    }
    const Bytes good = Outer(0x45, 40, 50);
    // A null buffer, a null socket record and a negative length share one log line, hence the
    // count of 3 below.
    EXPECT_EQ(IPSEC_SOCK_Handler(nullptr, 40, &g_stESPSockinfo), 1u);
    EXPECT_EQ(IPSEC_SOCK_Handler(good.data(), 40, nullptr), 1u);
    EXPECT_EQ(IPSEC_SOCK_Handler(good.data(), -1, &g_stESPSockinfo), 1u);
    EXPECT_EQ(log_.Count(kModIpsec, 3, "[IPSec Handler failed][reason:invalid parameter][line:"),
              3u);
    EXPECT_EQ(W().data_up.size(), static_cast<size_t>(seen));
}

TEST_F(TaskTest, ReceiveCallbackReadsOneDatagramAndDropsOversizedOnes) {
    // Only the first datagram is acceptable: the second is one byte over the 2048 limit and the
    // third carries protocol 6. Each call takes one from the queue and returns 0 even when the
    // handler refuses it, so the two refusals show only in the log.
    W().to_receive = {Outer(0x45, 100, 50), Outer(0x45, 2049, 50), Outer(0x45, 30, 6)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IPSEC_Sock_RecvCB(1, CSWM_EV_READ, &g_stESPSockinfo), 0);
    }
    ASSERT_EQ(W().data_up.size(), 1u);
    EXPECT_EQ(W().data_up[0].bytes.size(), 100u);
    EXPECT_EQ(log_.Count(kModIpsec, 3, "[Receive IPSec CB failed][reason:sock handler error]"), 2u)
        << log_.Dump();
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[IPSec Handler failed][reason:datagram over 2048 bytes]"));

    // Nothing to read: no line, nothing handed on.
    log_.Clear();
    // The queue is empty now, so the fake receive returns -1. The callback treats that as nothing
    // to do and not as an error worth a line.
    EXPECT_EQ(IPSEC_Sock_RecvCB(1, CSWM_EV_READ, &g_stESPSockinfo), 0);
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
    EXPECT_EQ(IPSEC_Sock_RecvCB(1, CSWM_EV_READ, nullptr), 0);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[Receive IPSec CB failed][reason:invalid parameter]"));
    EXPECT_EQ(W().data_up.size(), 1u);
}

// With entry 0 of the dispatch empty, a valid packet has nowhere to go and no recorder to destroy
// it. The handler has to free it itself, which the engine memory check in TearDown confirms.
TEST_F(TaskTest, EspHandlerWithoutDataPlaneEntryFreesThePacket) {
    IPSC_COMM_SOCK_INTERFACE_S none{};
    ASSERT_EQ(IPSC_COMM_SockRecvInterfaceInit(&none), 0u);
    const Bytes good = Outer(0x45, 64, 50);
    EXPECT_EQ(IPSEC_SOCK_Handler(good.data(), 64, &g_stESPSockinfo), 1u);
    EXPECT_TRUE(log_.Has(kModIpsec, 3, "[IPSec Handler failed][reason:no IPsec data plane]"));
}

}  // namespace
