// The bounded functions keep no shared state: threads formatting and copying
// at the same time, with a report hook installed, see only their own results.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/safec/safec.h"

namespace {

// Atomic because the worker threads raise it through the hook at the same time; it is read only
// after they are joined.
std::atomic<int> g_reports{0};

void count_report(const void *, uint32_t, const char *, uint32_t) {
    g_reports.fetch_add(1);
}

TEST(SafecConcurrency, ThreadsDoNotShareState) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    // Installed before the first thread starts and cleared after the last join, so the plain
    // global pointer is not written while the workers may be reading it.
    m_pfnSafeFuncErrnoProcHook = &count_report;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            char buf[64];
            char small[4];
            char text[] = "k1=v1;k2=v2";
            for (int i = 0; i < kRounds; ++i) {
                // The number differs for each thread and round: t = 1, i = 13 gives 2013, so text
                // leaking from another thread shows as a mismatch. Eighths are exact in binary and
                // need at most three decimals, so "%.3f" has nothing to round.
                const int n = VOS_sprintf_s(buf, sizeof buf, "%d:%.3f:%s:%e", t * kRounds + i,
                                            i / 8.0, "x", 1.5);
                // Built without the formatter under test. For t = 1, i = 13: 13 / 8 = 1 and 13 % 8
                // = 5 picks "625", giving "2013:1.625:x:1.500000e+000".
                const std::string want = std::to_string(t * kRounds + i) + ":" +
                                         std::to_string(i / 8) + "." +
                                         (i % 8 == 0   ? "000"
                                          : i % 8 == 1 ? "125"
                                          : i % 8 == 2 ? "250"
                                          : i % 8 == 3 ? "375"
                                          : i % 8 == 4 ? "500"
                                          : i % 8 == 5 ? "625"
                                          : i % 8 == 6 ? "750"
                                                       : "875") +
                                         ":x:1.500000e+000";
                if (n != static_cast<int>(want.size()) || want != buf) {
                    mismatches.fetch_add(1);
                }
                // A failure that goes through the report hook.
                if (VOS_strcpy_s(small, sizeof small, "toolong") != 162) {
                    mismatches.fetch_add(1);
                }
                // Tokenizing writes into its input, so each round cuts a fresh copy and leaves
                // text whole.
                char copy[sizeof text];
                (void)VOS_strcpy_s(copy, sizeof copy, text);
                // The scan position lives in this local between the two calls; the second passes
                // null to go on from it.
                char *ctx = nullptr;
                const char *first = VOS_strtok_s(copy, ";", &ctx);
                const char *second = VOS_strtok_s(nullptr, ";", &ctx);
                if (first == nullptr || second == nullptr || std::string(first) != "k1=v1" ||
                    std::string(second) != "k2=v2") {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    m_pfnSafeFuncErrnoProcHook = nullptr;
    EXPECT_EQ(mismatches.load(), 0);
    // One report for each failing copy, 4 * 2000 = 8000; a report from a call that succeeds would
    // also break the equality.
    EXPECT_EQ(g_reports.load(), kThreads * kRounds);
}

}  // namespace
