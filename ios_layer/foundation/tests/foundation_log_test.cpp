#include "ios_layer/foundation/foundation_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ios_layer/foundation/tests/log_capture.h"

namespace pelk::ios {
namespace {

TEST(FoundationLog, LinesReachTheHookWithTheirLevelAndAreCut) {
    test::LogCapture log;
    foundation_log(LogLevel::kNotice, "value %d of %s", 7, "x");
    foundation_log(LogLevel::kError, "%s", std::string(5000, 'a').c_str());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "3 value 7 of x");
    EXPECT_EQ(lines[1], "1 " + std::string(1023, 'a'));
}

TEST(FoundationLog, WithoutAHookLinesGoToStandardError) {
    set_foundation_log_hook(nullptr);
    testing::internal::CaptureStderr();
    foundation_log(LogLevel::kWarning, "to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pelk-ios[2]: to stderr\n");
}

}  // namespace
}  // namespace pelk::ios
