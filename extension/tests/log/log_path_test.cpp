#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "extension/engine_port.h"
#include "extension/shared/console.h"
#include "extension/shared/log_service.h"
#include "extension/shared/tests/test_dir.h"
#include "extension/shared/write_log.h"
#include "platform/base/pelk_log.h"
#include "sdk/core/log/ddm_log.h"

namespace pelk::ext {
namespace {

using test::Lines;
using test::ReadFile;

void QuietConsole(const char *) {}

// The prefix every line of the file carries: local time, level text, tag.
const std::string kPrefix = R"(<\d{4}-\d\d-\d\d \d\d:\d\d:\d\d> )";
// The writer's message head: thread, source line, function.
const std::string kHead = R"( WORKSPACE: \[\d+,\d+\] )";
// An engine line as the extension's callback writes it.
std::string EngineLine(unsigned module, const std::string &text) {
    return kPrefix + R"(\[NOTICE\])" + kHead +
           R"(int32_t pelk::ext::cSDKWriteLogCallBack\(uint32_t, uint32_t, const char ?\*\): )" +
           "cSDKWriteLogCallBack uiMod : " + std::to_string(module) + ", " + text;
}

class LogPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        set_console_writer(QuietConsole);
        g_lLogLevel.store(kLogLevelDebug);
        pelk::log::set_sink(nullptr);
    }
    void TearDown() override {
        pelk::log::set_sink(nullptr);
        PelkClient_Service_ResetForTest();
        set_console_writer(nullptr);
    }
    // Starts the log service as the extension does, then registers the
    // engine's log callback as the adapter does.
    void StartExtension() {
        const std::string folder = dir_.path() + "/log";
        ASSERT_EQ(PelkClient_Service_Init(folder.c_str(), kExtensionLogFileName, kExtensionLogType),
                  0);
        live_ = folder + "/" + kExtensionLogFileName;
        ddm_log_SetCallBack(&cSDKWriteLogCallBack);
    }
    std::vector<std::string> FileLines() { return Lines(ReadFile(live_)); }

    test::TempDir dir_;
    std::string live_;
};

// Each area of the engine (the module each of the former per-module log
// macros wrote under) and the writer's own lines reach the one log file of
// the extension in the form they always had.
TEST_F(LogPathTest, EveryAreaReachesTheExtensionsFile) {
    StartExtension();
    struct Case {
        const char *name;
        std::function<void()> log;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"writer error", [] { PELK_WRITE_LOG(kLogLevelErr, "stop %d", 3); },
         kPrefix + R"(\[ERR\])" + kHead + R"(.*TestBody.*: stop 3)"},
        {"writer debug", [] { PELK_WRITE_LOG(kLogLevelDebug, "detail"); },
         kPrefix + R"(\[DEBUG\])" + kHead + R"(.*: detail)"},
        {"controller", [] { DDM_LOG(kIpsc, kError, "[%lu][ctrl]"); },
         EngineLine(21, R"(\[65535\]\[ctrl\])")},
        {"ike", [] { DDM_LOG(kIke, kWarn, "[%lu][ike]"); }, EngineLine(22, R"(\[65535\]\[ike\])")},
        {"ipsec data plane", [] { DDM_LOG(kIpsec, kDebug, "[%lu][esp]"); },
         EngineLine(9, R"(\[65535\]\[esp\])")},
        {"l2tp", [] { DDM_LOG(kL2tp, kInfo, "[%lu][l2tp]"); },
         EngineLine(23, R"(\[65535\]\[l2tp\])")},
        {"ppp", [] { DDM_LOG(kPpp, kError, "[%lu][ppp]"); }, EngineLine(24, R"(\[65535\]\[ppp\])")},
        {"tunnel", [] { DDM_LOG(kCnem, kInfo, "[%lu][cnem]"); },
         EngineLine(8, R"(\[65535\]\[cnem\])")},
        {"framework", [] { DDM_LOG(kFrame, kDebug, "[%lu][evloop]"); },
         EngineLine(18, R"(\[65535\]\[evloop\])")},
        {"administration", [] { DDM_LOG(kCadm, kInfo, "[%lu][cadm]"); },
         EngineLine(6, R"(\[65535\]\[cadm\])")},
        {"environment", [] { DDM_LOG(kEnv, kError, "[%lu][env]"); },
         EngineLine(5, R"(\[65535\]\[env\])")},
        {"facade entry", [] { (void)DDM_Log_File(DDM_MOD_NETC, DDM_LOG_ERROR, "netc %d", 7); },
         EngineLine(12, "netc 7")},
    };
    for (const auto &c : cases) {
        c.log();
    }
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(cases[i].want)))
            << cases[i].name << ": " << lines[i];
    }
}

// The file's level filter applies to every line, the engine's included: an
// engine line is written at NOTICE whatever the engine's level.
TEST_F(LogPathTest, TheFilesLevelFiltersEveryArea) {
    StartExtension();
    struct Case {
        const char *name;
        long file_level;
        std::function<void()> log;
        bool written;
    };
    const std::vector<Case> cases = {
        {"writer error under warn", kLogLevelWarn, [] { PELK_WRITE_LOG(kLogLevelErr, "a"); }, true},
        {"writer notice under warn", kLogLevelWarn, [] { PELK_WRITE_LOG(kLogLevelNotice, "b"); },
         false},
        {"engine error under warn", kLogLevelWarn, [] { DDM_LOG(kIke, kError, "[%lu]c"); }, false},
        {"engine debug under notice", kLogLevelNotice, [] { DDM_LOG(kIke, kDebug, "[%lu]d"); },
         true},
        {"writer debug under notice", kLogLevelNotice, [] { PELK_WRITE_LOG(kLogLevelDebug, "e"); },
         false},
        {"nothing under 0", 0, [] { DDM_LOG(kCnem, kError, "[%lu]f"); }, false},
    };
    size_t expected = 0;
    for (const auto &c : cases) {
        g_lLogLevel.store(c.file_level);
        c.log();
        expected += c.written ? 1 : 0;
        EXPECT_EQ(FileLines().size(), expected) << c.name;
    }
}

// The app has no engine: the service's start makes the file the sink, the
// writer's lines reach it, and a line of another area is not the writer's
// to place.
TEST_F(LogPathTest, TheAppsFileIsTheSinkItsServiceInstalls) {
    const std::string folder = dir_.path() + "/app";
    ASSERT_EQ(PelkClient_Service_Init(folder.c_str(), kAppLogFileName, kAppLogType), 0);
    live_ = folder + "/" + kAppLogFileName;
    EXPECT_EQ(pelk::log::g_sink.load(), &WriteLogSink);
    PELK_WRITE_LOG(kLogLevelNotice, "profile saved");
    DDM_LOG(kCnem, kError, "[%lu]not here");
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(kPrefix + R"(\[NOTICE\])" + kHead + R"(.*: profile saved)")))
        << lines[0];
}

// A sink already in place (the extension's callback, registered before the
// service starts) is kept: the service never takes the engine's lines away.
TEST_F(LogPathTest, ServiceStartKeepsAnInstalledSink) {
    ddm_log_SetCallBack(&cSDKWriteLogCallBack);
    const std::string folder = dir_.path() + "/log";
    ASSERT_EQ(PelkClient_Service_Init(folder.c_str(), kExtensionLogFileName, kExtensionLogType), 0);
    live_ = folder + "/" + kExtensionLogFileName;
    EXPECT_EQ(pelk::log::g_sink.load(), &cSDKWriteLogCallBack);
    DDM_LOG(kL2tp, kError, "[%lu]kept");
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(EngineLine(23, R"(\[65535\]kept)"))))
        << lines[0];
}

}  // namespace
}  // namespace pelk::ext
