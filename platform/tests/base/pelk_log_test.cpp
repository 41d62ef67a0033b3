/*
 * Drives the logging calls with a recording sink in place of a real one. A line goes from write or
 * write_text to the installed sink, which appends its area, level and text to a shared list that
 * the tests then inspect. The fixture empties the list and installs the sink before each test and
 * removes it afterwards. Later tests swap in a sink that logs again, and change the sink while
 * other threads write.
 */
#include "platform/base/pelk_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pelk::log::Area;
using pelk::log::Level;

struct Seen {
    uint32_t area;
    uint32_t level;
    std::string text;
};

// Guards g_seen, because Record runs on whichever thread logs. Single-threaded tests read the list
// without it.
std::mutex g_mu;
std::vector<Seen> g_seen;

// The return value matters: a line taken by this sink makes write return 0, while a line that is
// not handed on gives 1.
int32_t Record(uint32_t area, uint32_t level, const char *text) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_seen.push_back({area, level, text});
    return 0;
}

class OnePath : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        pelk::log::set_sink(&Record);
    }
    void TearDown() override { pelk::log::set_sink(nullptr); }
};

// Every area keeps its number and every level its name's number on the way
// to the sink, and the text arrives as formatted.
TEST_F(OnePath, AreaAndLevelReachTheSinkAsTheirNumbers) {
    struct Case {
        Area area;
        Level level;
        uint32_t want_area;
        uint32_t want_level;
    };
    const std::vector<Case> cases = {
        {Area::kOsal, Level::kError, 4, 3},   {Area::kCnem, Level::kInfo, 8, 1},
        {Area::kFrame, Level::kDebug, 18, 0}, {Area::kIke, Level::kWarn, 22, 2},
        {Area::kCauz, Level::kError, 26, 3},  {Area::kWorkspace, Level::kInfo, 27, 1},
    };
    for (const auto &c : cases) {
        // Emptied per case so that index 0 is the line just written.
        g_seen.clear();
        EXPECT_EQ(pelk::log::write(c.area, c.level, "[%lu][%s]", 65535UL, "step"), 0u);
        ASSERT_EQ(g_seen.size(), 1u) << c.want_area;
        EXPECT_EQ(g_seen[0].area, c.want_area);
        EXPECT_EQ(g_seen[0].level, c.want_level) << c.want_area;
        EXPECT_EQ(g_seen[0].text, "[65535][step]") << c.want_area;
    }
}

TEST_F(OnePath, LongTextIsCutAndPreformattedTextPassesAsItIs) {
    const std::string long_text(2000, 'x');
    EXPECT_EQ(pelk::log::write(Area::kIpsc, Level::kError, "%s", long_text.c_str()), 0u);
    // The percent sign would start a conversion if this text were formatted, so it must reach the
    // sink untouched.
    EXPECT_EQ(pelk::log::write_text(Area::kWorkspace, Level::kWarn, "100% as is"), 0u);
    ASSERT_EQ(g_seen.size(), 2u);
    // One place in the line buffer is kept for the terminator, so 2000 characters are cut to
    // kLineSize - 1.
    EXPECT_EQ(g_seen[0].text, std::string(pelk::log::kLineSize - 1, 'x'));
    EXPECT_EQ(g_seen[1].text, "100% as is");
    EXPECT_EQ(g_seen[1].level, 2u);
}

TEST_F(OnePath, WithoutSinkOrFormatNothingIsHandedOn) {
    EXPECT_EQ(pelk::log::write(Area::kIke, Level::kError, nullptr), 1u);
    EXPECT_EQ(pelk::log::write_text(Area::kIke, Level::kError, nullptr), 1u);
    // The calls above fail with a sink in place because the text is null; from here valid text
    // fails because the sink is gone.
    pelk::log::set_sink(nullptr);
    EXPECT_EQ(pelk::log::write(Area::kIke, Level::kError, "dropped"), 1u);
    EXPECT_EQ(pelk::log::write_text(Area::kIke, Level::kError, "dropped"), 1u);
    EXPECT_TRUE(g_seen.empty());
    pelk::log::set_sink(&Record);
    EXPECT_EQ(pelk::log::write(Area::kIke, Level::kError, "kept"), 0u);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].text, "kept");
}

// A sink may hand a line on through the one call again (the extension's
// sink turns an engine line into one of its own area).
std::atomic<int> g_nested{0};
// A line from another area is wrapped and written again under kWorkspace, which calls this sink a
// second time; that pass goes to Record and ends the recursion. Without the area test it would
// never stop. It also means write must not hold a non-recursive lock while it calls the sink.
int32_t Rewrap(uint32_t area, uint32_t level, const char *text) {
    if (area == static_cast<uint32_t>(Area::kWorkspace)) {
        return Record(area, level, text);
    }
    g_nested.fetch_add(1);
    return static_cast<int32_t>(
        pelk::log::write(Area::kWorkspace, Level::kInfo, "uiMod : %u, %s", area, text));
}

TEST_F(OnePath, SinkMayWriteThroughTheOneCall) {
    pelk::log::set_sink(&Rewrap);
    EXPECT_EQ(pelk::log::write(Area::kL2tp, Level::kError, "[%lu][x]", 65535UL), 0u);
    EXPECT_EQ(g_nested.load(), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].area, 27u);
    // The original area, 23, survives only inside the text; the recorded area is 27 from the
    // second pass.
    EXPECT_EQ(g_seen[0].text, "uiMod : 23, [65535][x]");
}

// Writers on several threads while the sink is replaced: every line reaches
// the sink installed at its call or is dropped, and none is torn.
TEST_F(OnePath, ConcurrentWritersAndSinkChanges) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                (void)pelk::log::write(Area::kFrame, Level::kDebug, "t%d line %d", t, i);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Even rounds remove the sink and odd rounds install it, so lines written in between may
        // be lost.
        pelk::log::set_sink(i % 2 == 0 ? nullptr : &Record);
    }
    pelk::log::set_sink(&Record);
    for (auto &w : writers) {
        w.join();
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // Only an upper bound of 4 * 500 = 2000 holds, since the number of dropped lines depends on
    // timing.
    EXPECT_LE(g_seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto &s : g_seen) {
        EXPECT_EQ(s.area, 18u);
        EXPECT_EQ(s.text.rfind('t', 0), 0u) << s.text;
        EXPECT_NE(s.text.find(" line "), std::string::npos) << s.text;
    }
}

}  // namespace
