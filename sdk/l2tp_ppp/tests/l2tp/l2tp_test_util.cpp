#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

#include <arpa/inet.h>

#include "sdk/l2tp_ppp/l2tp/l2tp_avp.h"
#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"

namespace l2tp_test {

namespace {

uint64_t VpnType() {
    const std::lock_guard lock(GetSeen().mu);
    return GetSeen().vpn_type;
}

uint32_t IpsecDown(MBUF *packet, uint32_t /*reserved*/) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        s.ipsec.push_back(Flat(packet));
    }
    (void)MBUF_Destroy(packet);
    return 0;
}

uint32_t SockOpen(L2TP_SockRecord *record) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    ++s.opens;
    if (s.sock_open_fails) {
        return 1;
    }
    record->uiPeerAddr = kLnsAddr;
    record->usPeerPort = htons(1701);
    record->uiLocalAddr = kLocalAddr;
    record->usLocalPort = htons(1701);
    return 0;
}

int64_t SockSend(const uint8_t *data, uint64_t length) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    if (s.sock_send_fails) {
        return -1;
    }
    s.sock.emplace_back(data, data + length);
    return static_cast<int64_t>(length);
}

void SockClose() {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    ++s.closes;
}

uint32_t PostStep(uint32_t step, uint64_t code, const char *text) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.steps.emplace_back(step, code);
    s.step_texts.emplace_back(text != nullptr ? text : "");
    return 0;
}

uint32_t Route(uint32_t /*peer*/, uint32_t *local) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    if (s.route_fails) {
        return 1;
    }
    *local = kLocalAddr;
    return 0;
}

void Report(uint64_t code, const char *text) {
    Seen &s = GetSeen();
    const std::lock_guard lock(s.mu);
    s.reports.emplace_back(code, text != nullptr ? text : "");
}

uint32_t Dispatch(MBUF *packet, uint64_t length) {
    Seen &s = GetSeen();
    {
        const std::lock_guard lock(s.mu);
        Bytes b = Flat(packet);
        EXPECT_EQ(b.size(), length);
        s.dispatched.push_back(std::move(b));
    }
    (void)MBUF_Destroy(packet);
    return 0;
}

}  // namespace

Seen &GetSeen() {
    static Seen seen;
    return seen;
}

void RegisterDoubles() {
    L2TP_ControllerOps ops{};
    ops.pfGetVpnType = &VpnType;
    ops.pfIpsecDataDown = &IpsecDown;
    ops.pfSockOpen = &SockOpen;
    ops.pfSockSend = &SockSend;
    ops.pfSockClose = &SockClose;
    ops.pfPostStep = &PostStep;
    ops.pfGetLocalIPbyRoute = &Route;
    ops.pfNotifyErrCode = &Report;
    ops.pfRecvDispatch = &Dispatch;
    L2TP_SetControllerOps(&ops);
}

L2TP_Tunnel *InstallTunnel(uint16_t send_window, uint16_t local_id) {
    g_stVpdnGroup = L2TP_VpdnGroup{};
    g_stVpdnGroup.usLnsNum = 1;
    g_stVpdnGroup.aulLnsAddr[0] = kLnsAddr;
    g_stVpdnGroup.ulLocalAddr = kLocalAddr;
    g_stVpdnGroup.ulHelloInterval = 60;
    std::strcpy(g_stVpdnGroup.szHostName, "lac");
    std::strcpy(g_stVpdnGroup.szPassword, "tunnel-secret");
    g_stVpdnGroup.uiRole = 2;
    g_ulTunnelID = local_id;
    g_usLocalPort = kLocalPort;
    L2TP_Tunnel *tunnel = L2TP_NewTunnel(&g_stVpdnGroup);
    tunnel->usSendWindow = send_window;
    tunnel->usPeerTunnelID = 42;
    tunnel->uiState = L2TP_TUNNEL_ESTABLISHED;
    g_usTunnelID = 42;
    g_pstTunnel = tunnel;
    return tunnel;
}

uint32_t SendHello(L2TP_Tunnel *tunnel) {
    const L2TP_LockGuard guard(L2TP_Lock());
    uint8_t *position = nullptr;
    uint64_t length = 0;
    MBUF *packet = L2TP_NewCtrlPacket(&position, &length);
    EXPECT_NE(packet, nullptr);
    EXPECT_EQ(L2TP_AvpMessageType(&position, &length, L2TP_MSG_HELLO), 0u);
    return L2TP_FinishCtrlPacket(tunnel, packet, length, g_usTunnelID);
}

void L2tpTest::SetUp() {
    pelk::ipsc::StartMemoryForTest();
    free_before_ = pelk::ipsc::EngineMemoryFree();
    GetSeen().Reset();
    RegisterDoubles();
    L2TP_ResetRefusedSendsForTest();
    ASSERT_EQ(L2TP_AddrInterfaceInit(), 0u);
}

void L2tpTest::TearDown() {
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_ParaInit();
        g_stL2TPCfg = L2TP_Config{};
        g_stVpdnGroup = L2TP_VpdnGroup{};
        g_usCallID = 0;
        g_ulTunnelID = 0;
        g_usTunnelID = 0;
        g_usLocalCallID = 0;
    }
    L2TP_SetControllerOps(nullptr);
    EXPECT_EQ(clock_.LiveTimers(), 0u) << "timers left armed";
    EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "engine memory not returned";
}

}  // namespace l2tp_test
