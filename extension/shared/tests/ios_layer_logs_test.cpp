// The iOS layer's lines in the program's log: a keychain folder that others
// may write is refused, and the refusal's cause reaches the log file, not
// standard error (the terminal the app draws its screens on).
#include "extension/shared/ios_layer_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extension/shared/console.h"
#include "extension/shared/log_service.h"
#include "extension/shared/tests/console_capture.h"
#include "extension/shared/tests/test_dir.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/security/keychain.h"

namespace pelk::ext {
namespace {

using test::ConsoleCapture;
using test::ReadFile;

// Standard error pointed at a file for the object's lifetime.
class StderrToFile {
public:
    // Members initialise in declaration order, so the present standard error is duplicated before
    // the file is opened.
    explicit StderrToFile(const std::string &path)
        : saved_(::dup(STDERR_FILENO)),
          file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        // Standard error is switched just when both descriptors are valid. After a failure it
        // stays as it was and ok() returns false, which the test asserts before going on.
        if (saved_ >= 0 && file_ >= 0) {
            (void)::dup2(file_, STDERR_FILENO);
        }
    }
    // Standard error is put back first, then the spare descriptors are closed, each just if it was
    // obtained.
    ~StderrToFile() {
        if (saved_ >= 0) {
            (void)::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (file_ >= 0) {
            ::close(file_);
        }
    }
    StderrToFile(const StderrToFile &) = delete;
    StderrToFile &operator=(const StderrToFile &) = delete;
    bool ok() const { return saved_ >= 0 && file_ >= 0; }

private:
    int saved_;
    int file_;
};

class IosLayerLogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // The app keeps its console in a file of its own; the capture stands in.
        ConsoleCapture::clear();
        set_console_writer(&ConsoleCapture::write);
        g_lLogLevel.store(kLogLevelDebug);
        folder_ = dir_.path() + "/log";
        ASSERT_EQ(PelkClient_Service_Init(folder_.c_str(), kAppLogFileName, kAppLogType), 0);
        route_ios_layer_logs();
    }
    // The two hooks into the iOS layer are cleared before the log service is reset, so a late line
    // from the layer is not routed into a log that is already gone.
    void TearDown() override {
        ios::set_keychain_log_writer(nullptr);
        ios::set_foundation_log_hook(nullptr);
        PelkClient_Service_ResetForTest();
        set_console_writer(nullptr);
    }
    std::string LogFile() const { return ReadFile(folder_ + "/" + kAppLogFileName); }

    test::TempDir dir_;
    std::string folder_;
};

TEST_F(IosLayerLogsTest, TheKeychainsRefusalReachesTheLogFileNotStandardError) {
    const std::string root = dir_.path() + "/keychain";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // The umask may cut the mode given to mkdir, but not the one given to chmod. The folder
    // therefore has exactly mode 777, the figure the expected log line names.
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    const std::string err_path = dir_.path() + "/stderr";
    ios::OSStatus status = ios::errSecSuccess;
    {
        // The redirect lives for this inner block, covering the keychain's construction, the add
        // and the foundation line. Standard error is restored before the results are checked.
        StderrToFile redirect(err_path);
        ASSERT_TRUE(redirect.ok());
        ios::Keychain keychain(root, {"group.test"});
        const std::vector<uint8_t> value = {'v'};
        ios::KeychainQuery query;
        query.service = "svc";
        query.account = "acct";
        status = keychain.add(query, value);
        ios::foundation_log(ios::LogLevel::kWarning, "a foundation line");
    }
    EXPECT_EQ(status, ios::errSecNotAvailable);
    const std::string log = LogFile();
    EXPECT_NE(log.find("[ERR] WORKSPACE: "), std::string::npos) << log;
    EXPECT_NE(log.find("keychain: refusing the keychain folder: mode 777"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARN] WORKSPACE: "), std::string::npos) << log;
    EXPECT_NE(log.find("foundation: a foundation line"), std::string::npos) << log;
    // ok() was asserted, so the file was opened. Empty text here means that nothing was written to
    // it.
    EXPECT_EQ(ReadFile(err_path), "") << "nothing on standard error";
}

}  // namespace
}  // namespace pelk::ext
