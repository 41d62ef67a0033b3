// The retransmission timer against sends and acknowledgements from another
// thread: every ring slot, counter and timer is touched under the L2TP lock.
#include <atomic>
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
