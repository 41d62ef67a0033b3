// The host network hooks of the tunnel: each reports what the tunnel module
// expects and changes nothing on the host; the route monitor returns to its
// reset state and closes only a descriptor it really holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tests/support/log_capture.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed.
bool FdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

class HostnetHooks : public ::testing::Test {
protected:
    pelk_test::ScopedLogCapture log_;
};

TEST_F(HostnetHooks, ReportWhatTheTunnelExpectsAndTouchNothing) {
    CPAC_PROXY_CFG_S block;
    // A nonzero fill lets the comparison below catch a hook that clears the block as well as one
    // that writes values.
    std::memset(&block, 0xA5, sizeof block);
    const CPAC_PROXY_CFG_S before = block;
    EXPECT_EQ(CPAC_Restore_BrowserProxy_Fast(&block), 0u);
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    EXPECT_EQ(CPAC_Restore_BrowserProxy_Fast(nullptr), 0u);

    VNIC_INFO_S vnic{};
    EXPECT_EQ(VNIC_Start_Vnic(&vnic), 0u);
    EXPECT_EQ(vnic.ulState, 0u);
    EXPECT_EQ(VNIC_Check_Close(), VNIC_STATE_CLOSED);
    EXPECT_EQ(VNIC_Check_Close(), 3u);
    EXPECT_EQ(ROUTE_SSLReconnet_Add(), 0u);
    EXPECT_EQ(ROUTE_Status_Judge(), 1u);
}

TEST_F(HostnetHooks, StoppingTheResetMonitorClosesNoDescriptor) {
    // Without an open descriptor 0 at the start, the check after the two stops would prove
    // nothing.
    ASSERT_TRUE(FdOpen(0));
    ASSERT_EQ(g_rtmSock, 0);
    EXPECT_EQ(ROUTE_StopRouteMonitor(), 0u);
    EXPECT_EQ(ROUTE_StopRouteMonitor(), 0u);
    EXPECT_TRUE(FdOpen(0)) << "descriptor 0 means none and must stay open";
    EXPECT_EQ(g_uiRtSwitch, 0u);
    const std::vector<pelk_test::LogLine> lines = log_.lines();
    // One line for each of the two stops, so the second is logged although there was nothing to
    // close.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].module, 15u);
    EXPECT_EQ(lines[0].level, 1u);
    EXPECT_EQ(lines[0].text, "[65535][stop route monitor]");
}

TEST_F(HostnetHooks, StoppingAMonitorWithASocketClosesItAndResets) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Zero would not do here, because g_rtmSock uses 0 for no socket.
    ASSERT_GT(fd, 0);
    g_rtmSock = fd;
    g_uiRtSwitch = 1;
    EXPECT_EQ(ROUTE_StopRouteMonitor(), 0u);
    EXPECT_FALSE(FdOpen(fd));
    EXPECT_EQ(g_rtmSock, 0);
    EXPECT_EQ(g_uiRtSwitch, 0u);
}

TEST_F(HostnetHooks, RouteChangesMarkTheMonitorOnlyWhenItsLockExists) {
    // Starts from a known 0, since the flag is global and another test may have set it.
    g_uiRtMonitorOn = 0;
    ROUTE_MarkMonitorOn();
    EXPECT_EQ(g_uiRtMonitorOn, 0u);
    std::mutex lock;
    g_pstMonitorLock = &lock;
    ROUTE_MarkMonitorOn();
    // The pointer is cleared before the local mutex goes out of scope, or later route calls would
    // use a dead lock.
    g_pstMonitorLock = nullptr;
    EXPECT_EQ(g_uiRtMonitorOn, 1u);
}

}  // namespace
