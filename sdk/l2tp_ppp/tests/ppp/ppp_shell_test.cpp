// The shell's module interface and inner I/O: the negotiation buffer's
// bound, registration and the negotiation result, the completion through
// the controller's post, and IP packets between PPP and the virtual
// interface (header room in place or in a block put in front, reads of
// nothing, packets while IPCP is not opened).
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/vos_compat_mem.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

struct Posted {
    uint32_t step;
    uint64_t code;
};
std::vector<Posted> g_posted;
std::vector<Bytes> g_written;  // frames handed to the interface
int32_t g_send_result = 0;     // 0: the length; else this value
Bytes g_read;                  // what the next receive gives
bool g_read_fixed = false;     // the receive gives g_read_result instead
int32_t g_read_result = 0;

uint32_t Post(uint32_t step, uint64_t code, const char * /*text*/) {
    g_posted.push_back({step, code});
    return 0;
}

int32_t Send(const uint8_t *frame, uint32_t length) {
    g_written.emplace_back(frame, frame + length);
    return g_send_result != 0 ? g_send_result : static_cast<int32_t>(length);
}

int32_t Recv(uint32_t /*channel*/, void *buffer, uint32_t size) {
    if (g_read_fixed) {
        return g_read_result;
    }
    const size_t n = std::min<size_t>(size, g_read.size());
    std::memcpy(buffer, g_read.data(), n);
    return static_cast<int32_t>(n);
}

class PppShellTest : public PppTest {
protected:
    void SetUp() override {
        PppTest::SetUp();
        g_posted.clear();
        g_written.clear();
        g_send_result = 0;
        g_read.clear();
        g_read_result = 0;
        g_read_fixed = false;
        const PPP_InnerIoOps io{&Recv, &Send};
        PPP_SetInnerIoOps(&io);
        PPP_SetPostStep(&Post);
    }
    void TearDown() override {
        IOInner_free();
        PPP_SetInnerIoOps(nullptr);
        PPP_SetPostStep(nullptr);
        PppTest::TearDown();
    }
    static Bytes Ip(size_t n) {
        Bytes ip(n, 0);
        ip[0] = 0x45;
        for (size_t i = 1; i < n; ++i) {
            ip[i] = static_cast<uint8_t>(i);
        }
        return ip;
    }
};

TEST_F(PppShellTest, NegotiationFramesUpTo200BytesReachTheCore) {
    Open(0);
    (void)OpenLcp();
    for (const size_t total : {200u, 201u}) {
        SCOPED_TRACE(total);
        (void)Take();
        // FF 03 C0 21, the LCP head, magic number 0, then padding.
        Inject(Frame(0xC021, 9, 0x77, Bytes(total - 8, 0)));
        const std::vector<Sent> replies = TakeOf(0xC021);
        if (total == 200) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].code, 10);
            EXPECT_EQ(replies[0].id, 0x77);
            EXPECT_EQ(replies[0].length, 196);
        } else {
            EXPECT_TRUE(replies.empty());
            EXPECT_TRUE(log_.Has(24, 3, "[reason:receive a too long negotiate packet,drop it]"));
        }
    }
}

TEST_F(PppShellTest, RegistrationAndTheCompletionThroughTheControllersPost) {
    EXPECT_EQ(PPP_ProcessMsg(nullptr), 1u);
    const PPP_MsgReg unknown{3, reinterpret_cast<void *>(&Post)};
    const PPP_ShellOps before = PPP_GetShellOps();
    EXPECT_EQ(PPP_ProcessMsg(&unknown), 1u);
    EXPECT_EQ(PPP_GetShellOps().pfComplete, before.pfComplete);
    // Without IPCP there is no result to give.
    EXPECT_EQ(IOInner_PPPGetNegoResult(), 1u);

    ASSERT_EQ(PPP_TaskRun_Init(), 0u);
    ASSERT_NE(g_pucSendBuffer, nullptr);
    Open(1);
    OpenIpcp();
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].step, 9u);
    EXPECT_EQ(g_posted[0].code, 0x4000u);

    g_stInnerCfg = PPP_InnerCfg{};
    ASSERT_EQ(IOInner_PPPGetNegoResult(), 0u);
    EXPECT_EQ(g_stInnerCfg.stNego.ulOwnAddr, 0xC0000205u);  // 192.0.2.5, host order
    EXPECT_EQ(g_stInnerCfg.stNego.ulPeerAddr, 0xC6336401u);
    EXPECT_EQ(g_stInnerCfg.stNego.ulDns1, 0xC0000235u);
    EXPECT_EQ(g_stInnerCfg.stNego.ulMask, 0u);
    EXPECT_EQ(PPP_GetAdapterMtu(), 1500u);
}

TEST_F(PppShellTest, LoginRecordIsWipedWhateverTheMode) {
    for (const uint32_t choice : {0u, 1u}) {
        std::strcpy(stLogIn.szUserName, "alice");
        std::strcpy(stLogIn.szPassword, "secret");
        std::strcpy(stLogIn.szCertName, "cert");
        IPSC_CONFIG_S config{};
        config.uiPppAuthChoice = choice;
        PPP_ReadConfigure(&config);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&stLogIn);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof stLogIn, [](uint8_t b) { return b == 0; }));
        EXPECT_STREQ(g_stPPPCfg.szUserName, "alice");
        EXPECT_EQ(g_stPPPCfg.ulAuthMode, choice);
    }
    PPP_TaskRun_UnInit();
    EXPECT_STREQ(g_stPPPCfg.szUserName, "");
}

TEST_F(PppShellTest, WritesToTheInterfaceReserve14BytesInPlaceOrInFront) {
    struct Case {
        uint64_t headroom;
        bool shared;
    };
    for (const Case c : {Case{14, false}, Case{13, false}, Case{100, true}}) {
        SCOPED_TRACE(c.headroom);
        g_written.clear();
        const Bytes ip = Ip(60);
        MBUF *m = Packet(ip, c.headroom);
        uint8_t *block = m->stDataBlockDescriptor.pucDataBlock;
        Bytes before_block;
        if (c.shared) {
            ASSERT_EQ(pelk::ipsc::ShareBlockForTest(block), 0u);
            before_block.assign(block, block + c.headroom);
        }
        const bool in_place = !c.shared && c.headroom >= 14;
        if (in_place) {
            // The header lands in the first block, right in front of the packet.
            EXPECT_EQ(m->stDataBlockDescriptor.pucData - block, static_cast<long>(c.headroom));
        }
        ASSERT_EQ(IOINNER_ProcessDataUp(m, 0, 0x21), 0u);
        ASSERT_EQ(g_written.size(), 1u);
        ASSERT_EQ(g_written[0].size(), 14 + ip.size());
        EXPECT_EQ(Bytes(g_written[0].begin() + 14, g_written[0].end()), ip);
        if (c.shared) {
            EXPECT_EQ(Bytes(block, block + c.headroom), before_block)
                << "nothing is written into a shared block's headroom";
            (void)VOS_Free(block);  // the test's own hold
        }
    }
    EXPECT_EQ(PPP_NetfWritePacket(nullptr), 1u);
    g_send_result = -1;
    EXPECT_EQ(PPP_NetfWritePacket(Packet(Ip(40))), 1u);
}

TEST_F(PppShellTest, ReadsFromTheInterfaceGoOutOnlyWhileIpcpIsOpened) {
    // No read buffer yet.
    g_read = Ip(40);
    EXPECT_EQ(PPP_NetfPacket_Read(5, 8, nullptr), 0);
    EXPECT_TRUE(log_.Has(24, 3, "[reason:send buffer is null]"));
    ASSERT_EQ(IOInner_BufMalloc(), 0u);

    Open(0);
    (void)OpenLcp();
    (void)Take();
    EXPECT_EQ(PPP_NetfPacket_Read(5, 8, nullptr), 0);
    EXPECT_TRUE(TakeOf(0x0021).empty()) << "IPCP is not opened";

    OpenIpcp();
    (void)Take();
    g_read_fixed = true;
    for (const int32_t result : {0, -1}) {
        g_read_result = result;
        EXPECT_EQ(PPP_NetfPacket_Read(5, 8, nullptr), 0);
    }
    EXPECT_TRUE(Take().empty()) << "a read of nothing produces no packet";
    g_read_fixed = false;
    EXPECT_EQ(PPP_NetfPacket_Read(0, 8, nullptr), 0);
    EXPECT_TRUE(Take().empty()) << "channel 0";

    const uint64_t sent_before = g_stPppInfo.ulOutOctets;
    EXPECT_EQ(PPP_NetfPacket_Read(5, 8, nullptr), 0);
    std::vector<Bytes> frames;
    {
        const std::lock_guard lock(GetSeen().mu);
        frames = GetSeen().frames;
    }
    ASSERT_FALSE(frames.empty());
    const Bytes expected = [] {
        Bytes f = {0xFF, 0x03, 0x00, 0x21};
        f.insert(f.end(), g_read.begin(), g_read.end());
        return f;
    }();
    EXPECT_EQ(frames.back(), expected);
    EXPECT_EQ(g_stPppInfo.ulOutOctets - sent_before, g_read.size());
}

}  // namespace
