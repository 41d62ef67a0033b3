/*
 * Exercises the logging facade from the call to the callback: range checks on module and level,
 * formatting and cutting, the swap of the callback, the platform hook and the enable matrix. The
 * fixture installs Capture as the callback, which stores each delivered line in a global vector
 * that the tests read back. A test that logs more than once clears that vector between cases. The
 * callback is one pointer for the whole process, so teardown removes it and tests that replace it
 * need no clean-up of their own.
 */
#include "sdk/core/log/ddm_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Line {
    uint32_t module;
    uint32_t level;
    std::string text;
};

// Guards the vector while several threads log. The tests read it without the lock, which holds
// because their logging threads have been joined by then.
std::mutex g_mu;
std::vector<Line> g_lines;

int32_t Capture(uint32_t module, uint32_t level, const char *text) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.push_back({module, level, text});
    return -7;  // the facade ignores the result
}

// Stores nothing, so an empty g_lines after a successful call shows that the line went here and
// not to Capture.
int32_t Other(uint32_t, uint32_t, const char *) {
    return 0;
}

class LogFacade : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        ddm_log_SetCallBack(&Capture);
    }
    void TearDown() override { ddm_log_SetCallBack(nullptr); }
};

// A null format must reach the facade through a variable; the compiler would
// refuse the literal.
uint32_t LogWithFormat(uint32_t module, uint32_t level, const char *format) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // No arguments follow the format, so it must contain no conversion; the text delivered then
    // equals the format itself.
    return DDM_Log_File(module, level, format);
#pragma GCC diagnostic pop
}

TEST_F(LogFacade, AcceptsAndRejectsByModuleLevelAndFormat) {
    struct Case {
        const char *name;
        uint32_t module;
        uint32_t level;
        const char *format;
        uint32_t result;
    };
    // Modules 0 to 26 and levels 0 to 3 are accepted. The row for module 6 shows that the facade
    // does not consult the enable matrix: filtering is left to whoever asks DDM_Log_IsEnable.
    const std::vector<Case> cases = {
        {"first module, debug", 0, 0, "a", 0},
        {"last module, error", 26, 3, "b", 0},
        {"module 6 debug although disabled in the matrix", 6, 0, "c", 0},
        {"module 27", 27, 1, "d", 1},
        {"huge module", 0xFFFFFFFFu, 1, "e", 1},
        {"level 4", 5, 4, "f", 1},
        {"null format", 5, 1, nullptr, 1},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(LogWithFormat(c.module, c.level, c.format), c.result) << c.name;
        // The marker is expected for refused calls as well, so it has to be printed before the
        // arguments are checked.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ios DDM_log_file start\n") << c.name;
        if (c.result == 0) {
            ASSERT_EQ(g_lines.size(), 1u) << c.name;
            EXPECT_EQ(g_lines[0].module, c.module) << c.name;
            EXPECT_EQ(g_lines[0].level, c.level) << c.name;
            EXPECT_EQ(g_lines[0].text, c.format) << c.name;
        } else {
            EXPECT_TRUE(g_lines.empty()) << c.name;
        }
    }
}

TEST_F(LogFacade, FormatsAndCutsAt1023Characters) {
    const std::string long_text(2000, 'x');
    struct Case {
        const char *name;
        std::string arg;
        std::string expected;
    };
    // The fixed part "[65535][op][" has 12 characters and the closing bracket is the 13th. With
    // 1010 characters the line is 12 + 1010 + 1 = 1023 and stays whole; with 1011 the bracket is
    // what gets cut.
    const std::vector<Case> cases = {
        {"short", "abc", "[65535][op][abc]"},
        {"fits exactly", std::string(1023 - 13, 'y'),
         "[65535][op][" + std::string(1010, 'y') + "]"},
        {"one too many", std::string(1011, 'z'), "[65535][op][" + std::string(1011, 'z')},
        {"2000 characters", long_text, ("[65535][op][" + long_text).substr(0, 1023)},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        EXPECT_EQ(
            DDM_Log_File(DDM_MOD_CADM, DDM_LOG_INFO, "[%lu][op][%s]", DDM_LOG_TAG, c.arg.c_str()),
            0u)
            << c.name;
        ASSERT_EQ(g_lines.size(), 1u) << c.name;
        EXPECT_EQ(g_lines[0].text, c.expected) << c.name;
        EXPECT_LE(g_lines[0].text.size(), 1023u) << c.name;
    }
}

TEST_F(LogFacade, NoCallbackDropsTheLine) {
    ddm_log_SetCallBack(nullptr);
    // A missing callback is reported as 1, the same result as bad arguments.
    EXPECT_EQ(DDM_Log_File(5, 1, "dropped"), 1u);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogFacade, SetCallBackReplacesTheEarlierOne) {
    ddm_log_SetCallBack(&Other);
    EXPECT_EQ(g_ddm_log_writelog.load(), &Other);
    EXPECT_EQ(DDM_Log_File(5, 1, "to other"), 0u);
    EXPECT_TRUE(g_lines.empty());
    ddm_log_SetCallBack(&Capture);
    EXPECT_EQ(DDM_Log_File(5, 1, "back"), 0u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "back");
}

// The engine's log call names its area and level; the line reaches the one
// sink with the module id, the level's number and the tag in its first
// field, and the facade's marker is written as for every facade line. The
// facade's callback and the process's one sink are the same pointer.
TEST_F(LogFacade, EngineCallReachesTheOneSinkThroughTheFacade) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; it lets a table
        // row hold a macro call whose area and level are bare names.
        void (*log)();
        uint32_t module;
        uint32_t level;
        std::string text;
    };
    // The rows give one value fewer than the formats have fields: DDM_LOG supplies the tag for the
    // leading %lu itself, so the 5 in the first row lands in %d.
    const std::vector<Case> cases = {
        {"cnem error", [] { DDM_LOG(kCnem, kError, "[%lu][Send failed][reason:%d]", 5); }, 8, 3,
         "[65535][Send failed][reason:5]"},
        {"frame debug", [] { DDM_LOG(kFrame, kDebug, "[%lu][timer added]"); }, 18, 0,
         "[65535][timer added]"},
        {"ike warn", [] { DDM_LOG(kIke, kWarn, "[%lu][%s]", "retry"); }, 22, 2, "[65535][retry]"},
        {"ppp info", [] { DDM_LOG(kPpp, kInfo, "[%lu][LCP up]"); }, 24, 1, "[65535][LCP up]"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        testing::internal::CaptureStdout();
        c.log();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "ios DDM_log_file start\n") << c.name;
        ASSERT_EQ(g_lines.size(), 1u) << c.name;
        EXPECT_EQ(g_lines[0].module, c.module) << c.name;
        EXPECT_EQ(g_lines[0].level, c.level) << c.name;
        EXPECT_EQ(g_lines[0].text, c.text) << c.name;
    }
    // Set through one name and read through the other, in both directions, so two separate
    // pointers could not pass.
    EXPECT_EQ(pelk::log::g_sink.load(), &Capture);
    pelk::log::set_sink(&Other);
    EXPECT_EQ(g_ddm_log_writelog.load(), &Other);
}

TEST_F(LogFacade, CreatUsrMessageChecksItsArguments) {
    struct Case {
        const char *name;
        bool format;
        bool destination;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {"both", true, true, 0},
        {"no format", false, true, 1},
        {"no destination", true, false, 1},
    };
    for (const auto &c : cases) {
        // The preset text shows whether a refused call wrote into the buffer.
        char buf[DDM_LOG_LINE_SIZE] = "untouched";
        // The format may be null on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        auto call = [&](const char *format, ...) {
            // A va_list can only be started inside a variadic function, which is why the call is
            // wrapped in a lambda; va_end has to come in that same function, before it returns.
            va_list args;
            va_start(args, format);
            uint32_t r = DDM_Log_CreatUsrMessage(format, args, c.destination ? buf : nullptr);
            va_end(args);
            return r;
        };
#pragma GCC diagnostic pop
        EXPECT_EQ(call(c.format ? "n=%d" : nullptr, 42), c.result) << c.name;
        EXPECT_STREQ(buf, c.result == 0 ? "n=42" : "untouched") << c.name;
    }
}

TEST_F(LogFacade, PlatformHookMapsToModule4) {
    // Both hooks must already point at these functions, without a registration by the test.
    EXPECT_EQ(m_pfOsalLogWriteHook.load(), &OSAL_LogWriteEx);
    EXPECT_EQ(m_pfOsalLogBinWriteHook.load(), &OSAL_LogBinWriteEx);
    struct Case {
        const char *name;
        uint32_t level;
        bool delivered;
        uint32_t facade_level;
    };
    // The platform's level goes up by one, so 0, 1 and 2 become 1, 2 and 3. Level 3 would become
    // 4, which the facade refuses, and is held at 3 instead; level 4 is dropped, so its last
    // column is not read.
    const std::vector<Case> cases = {
        {"notice", 0, true, 1},   {"warning", 1, true, 2},
        {"error", 2, true, 3},    {"level 3 stays an error", 3, true, 3},
        {"level 4", 4, false, 0},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        // The two 0xFFFF values, the name and the 42 do not show up in the expected text; only the
        // format and its own arguments do.
        m_pfOsalLogWriteHook.load()(c.level, 0xFFFF, 0xFFFF, "vos_handle", 42, "[BRENVO-%s]:x(%d)",
                                    "op", 7);
        if (!c.delivered) {
            EXPECT_TRUE(g_lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(g_lines.size(), 1u) << c.name;
        EXPECT_EQ(g_lines[0].module, 4u) << c.name;
        EXPECT_EQ(g_lines[0].level, c.facade_level) << c.name;
        EXPECT_EQ(g_lines[0].text, "[Brenvo info][BRENVO-op]:x(7)") << c.name;
    }
    g_lines.clear();
    const char *none = nullptr;
    m_pfOsalLogWriteHook.load()(2, 0, 0, "f", 1, none);
    EXPECT_TRUE(g_lines.empty());
    // A long platform message is cut to 1023 characters before the prefix is
    // added, and the prefixed line again to 1023.
    const std::string long_text(1500, 'q');
    OSAL_LogWriteEx(2, 0, 0, "f", 1, "%s", long_text.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // The prefix has 13 characters, so 13 + 1023 = 1036 is cut again and 1010 of the 1500 letters
    // remain.
    EXPECT_EQ(g_lines[0].text, ("[Brenvo info]" + long_text).substr(0, 1023));
}

TEST_F(LogFacade, MatrixIsEmptyBeforeInitialisationAndOutsideIsDisabled) {
    for (uint32_t m = 0; m < DDM_LOG_MOD_NUM; ++m) {
        for (uint32_t l = 0; l < DDM_LOG_LEVEL_NUM; ++l) {
            EXPECT_EQ(DDM_Log_IsEnable(m, l), 0u) << m << "/" << l;
        }
    }
    g_aucFilter[3][2] = 1;
    EXPECT_EQ(DDM_Log_IsEnable(3, 2), 1u);
    // One past the last module, and below it one past the last level: both must answer 0 instead
    // of reading outside the array.
    EXPECT_EQ(DDM_Log_IsEnable(27, 2), 0u);
    EXPECT_EQ(DDM_Log_IsEnable(3, 4), 0u);
    // The matrix is global, so the cell goes back to zero for whatever runs next in this process.
    g_aucFilter[3][2] = 0;
}

// Lines from many threads at once each arrive whole.
TEST_F(LogFacade, ConcurrentLinesArriveIntact) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run. It doubles as the module id, and 0 to 7 all lie in the accepted range.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                (void)DDM_Log_File(static_cast<uint32_t>(t), 1, "[%lu][thread %d][line %d]",
                                   DDM_LOG_TAG, t, i);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    ASSERT_EQ(g_lines.size(), static_cast<size_t>(kThreads * kLines));
    // Threads may interleave freely, but the lines of one thread must come in its own order, so
    // each thread has its own expected number. A lost, doubled or mixed line breaks the
    // comparison.
    std::vector<int> next(kThreads, 0);
    for (const auto &line : g_lines) {
        const int t = static_cast<int>(line.module);
        EXPECT_EQ(line.text, "[65535][thread " + std::to_string(t) + "][line " +
                                 std::to_string(next[t]) + "]");
        ++next[t];
    }
}

}  // namespace
