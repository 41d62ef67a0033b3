// Up-calls arrive on the layers' threads (socket loop, timers) while the
// controller's task runs its steps: failures reported from several threads
// at once reach the client once, and every step message posted from several
// threads runs once (its text copy freed by the step).
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ipsc/tests/ctrl/ipsc_test_util.h"

namespace {

using namespace ipsc_test;

class IpscThreadTest : public IpscTest {};

TEST_F(IpscThreadTest, ConcurrentFailuresReachTheClientOnce) {
    Start();
    constexpr int kThreads = 4;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&go, t] {
            while (!go.load()) {
            }
            IPSC_COMM_NotifyErrCode(0x80023 + static_cast<uint32_t>(t),
                                    "PPP packet send time out.");
        });
    }
    go = true;
    for (std::thread &th : threads) {
        th.join();
    }
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_GE(Failures()[0].code, 0x80023u);
    EXPECT_LT(Failures()[0].code, 0x80023u + kThreads);
}

TEST_F(IpscThreadTest, StepsPostedFromSeveralThreadsAllRunOnce) {
    Start();
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "notice " + std::to_string(t) + "/" + std::to_string(i);
                (void)IPSC_IPSEC_SendNotify(0x8000A, text.c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    Pump();
    EXPECT_EQ(log_.Count(21, 1, "[IPSEC NOFITY][success]"), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(Failures().size(), 0u);
}

}  // namespace
