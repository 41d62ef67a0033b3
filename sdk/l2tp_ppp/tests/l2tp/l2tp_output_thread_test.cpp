// The retransmission timer against sends and acknowledgements from another
// thread: every ring slot, counter and timer is touched under the L2TP lock.
#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/l2tp_ppp/l2tp/l2tp_lock.h"
#include "sdk/l2tp_ppp/tests/l2tp/l2tp_test_util.h"

namespace {

using namespace l2tp_test;

class L2tpOutputThreadTest : public L2tpTest {};

TEST_F(L2tpOutputThreadTest, TimerAgainstSendsAndAcknowledgements) {
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        (void)InstallTunnel(8);
    }
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done.load()) {
            clock_.Advance(500);
        }
    });
    int sent = 0;
    for (int i = 0; i < 400; ++i) {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_Tunnel *tunnel = g_pstTunnel;
        if (tunnel == nullptr) {
            break;
        }
        if (SendHello(tunnel) == 0) {
            ++sent;
        }
        if (i % 3 == 2) {
            (void)L2TP_HandleCtrlAck(tunnel->ulNs, tunnel);
        }
    }
    done.store(true);
    timer.join();
    const L2TP_LockGuard guard(L2TP_Lock());
    EXPECT_GT(sent, 0);
    if (L2TP_Tunnel *tunnel = g_pstTunnel) {
        const int64_t outstanding = L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow);
        int64_t stored = 0;
        for (MBUF *slot : tunnel->apstSendRing) {
            stored += slot != nullptr ? 1 : 0;
        }
        EXPECT_EQ(stored, outstanding);
    }
}

}  // namespace

namespace {

using namespace l2tp_test;

// The same on the platform's own timer thread, with a retransmission
// interval of 1 ms so that expiries, deletions and re-arms interleave with
// the sends: a delivery whose timer was replaced meanwhile must do nothing,
// and whatever the interleaving, the ring and the counters stay consistent.
class L2tpPlatformTimerTest : public L2tpTest {
protected:
    // The platform's own allocations come before the memory count starts.
    void SetUp() override {
        pelk::ipsc::StartPlatformForTest();
        L2tpTest::SetUp();
    }
};

TEST_F(L2tpPlatformTimerTest, TimerThreadAgainstSendsAndAcknowledgements) {
    const pelk::ipsc::ScopedClock platform(nullptr);
    {
        const L2TP_LockGuard guard(L2TP_Lock());
        L2TP_Tunnel *tunnel = InstallTunnel(8);
        tunnel->ulRetransInterval = 1;
    }
    // Each round sends one message, acknowledges all but the newest, and
    // then waits (with a generous bound) until the timer thread has resent.
    for (int i = 0; i < 50; ++i) {
        size_t before = 0;
        {
            const L2TP_LockGuard guard(L2TP_Lock());
            L2TP_Tunnel *tunnel = g_pstTunnel;
            ASSERT_NE(tunnel, nullptr) << "an acknowledgement came every round";
            ASSERT_EQ(SendHello(tunnel), 0u);
            if (i % 2 == 1) {
                (void)L2TP_HandleCtrlAck((tunnel->ulNs + 0xFFFF) & 0xFFFF, tunnel);
            }
            const int64_t outstanding = L2TP_Compare(tunnel->ulNs, tunnel->ulSendLow);
            int64_t stored = 0;
            for (MBUF *slot : tunnel->apstSendRing) {
                stored += slot != nullptr ? 1 : 0;
            }
            ASSERT_EQ(stored, outstanding);
            ASSERT_LE(outstanding, 8);
            before = GetSeen().IpsecCount();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (GetSeen().IpsecCount() == before && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_GT(GetSeen().IpsecCount(), before) << "no resend within 10 s in round " << i;
    }
    const L2TP_LockGuard guard(L2TP_Lock());
    L2TP_ParaInit();  // deletes the timers while the platform clock is in use
}

}  // namespace
