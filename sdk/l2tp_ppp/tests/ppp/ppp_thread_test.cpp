// The one PPP lock: frames from L2TP, packets from the interface, timer
// expiries and the controller's stop on different threads at once.
#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/l2tp_ppp/ppp/ppp_timer.h"
#include "sdk/l2tp_ppp/tests/ppp/ppp_test_util.h"

namespace {

using namespace ppp_test;

class PppThreadTest : public PppTest {};

TEST_F(PppThreadTest, FramesPacketsTimersAndStopRunOnDifferentThreads) {
    for (int round = 0; round < 10; ++round) {
        ResetSeen();
        Open(1);
        OpenIpcp();
        std::atomic<bool> stop{false};
        std::atomic<size_t> heard{0};  // echo requests the peer has sent
        std::thread frames([&] {
            uint8_t id = 0;
            while (!stop.load()) {
                const Bytes echo = Frame(0xC021, 9, ++id, FromHex("01 02 03 04"));
                (void)PPP_ProcessDataUp(Packet(echo), echo.size());
                const Bytes ip =
                    FromHex("FF 03 00 21 45 00 00 14 00 00 00 00 40 11 00 00 01 02 03 04");
                (void)PPP_ProcessDataUp(Packet(ip), ip.size());
                ++heard;
            }
        });
        std::thread packets([&] {
            const Bytes ip = FromHex("45 00 00 14 00 00 00 00 40 11 00 00 01 02 03 04 05 06 07 08");
            while (!stop.load()) {
                (void)PPP_ProcessDataDown(Packet(ip), ip.size());
            }
        });
        // Echo ticks, each once the peer has been heard again (else the
        // echo watch would rightly close the link).
        std::thread timers([&] {
            size_t last = 0;
            for (int i = 0; i < 20 && !stop.load(); ++i) {
                {
                    std::unique_lock lock(GetSeen().mu);
                    (void)GetSeen().changed.wait_for(lock, std::chrono::seconds(10), [&] {
                        return stop.load() || heard.load() > last + 1;
                    });
                    last = heard.load();
                }
                clock_.Advance(10000);
            }
        });
        // Let all three run, then stop the link underneath them.
        size_t frames_seen = 0;
        size_t ip_seen = 0;
        {
            std::unique_lock lock(GetSeen().mu);
            (void)GetSeen().changed.wait_for(lock, std::chrono::seconds(30), [&] {
                return GetSeen().frames.size() > 50 && GetSeen().ip_up.size() > 5;
            });
            frames_seen = GetSeen().frames.size();
            ip_seen = GetSeen().ip_up.size();
        }
        EXPECT_GT(frames_seen, 50u) << "lcp " << int{LcpState()} << " ipcp " << int{IpcpState()};
        EXPECT_GT(ip_seen, 5u) << "lcp " << int{LcpState()} << " ipcp " << int{IpcpState()}
                               << (Notices().empty() ? "" : Notices()[0].second);
        ASSERT_EQ(PPP_Release(), 0u);
        {
            const std::lock_guard lock(GetSeen().mu);
            stop.store(true);
        }
        GetSeen().changed.notify_all();
        timers.join();
        frames.join();
        packets.join();
        EXPECT_EQ(g_stPppInfo.pstLcpInfo, nullptr);
        EXPECT_EQ(PPP_TimersRunning(), 0u);
        clock_.Advance(60000);
        EXPECT_EQ(PPP_TimersRunning(), 0u);
        EXPECT_EQ(clock_.LiveTimers(), 0u);
    }
}

}  // namespace
