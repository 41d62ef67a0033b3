#include "app/services/result_wait.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "extension/shared/console.h"
#include "extension/shared/keychain_manager.h"
#include "app/services/tests/unreadable_results.h"
#include "ios_layer/security/keychain.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

using ext::KeyChainManager;
using ext::kTransBridgeForUIKey;
using ios::Dictionary;
using ios::Value;

Value Result(const char *type, uint32_t code) {
    return Value(Dictionary{{"source", Value("appex")},
                            {"type", Value(type)},
                            {"result", Value(std::to_string(code))},
                            {"content", Value(Dictionary{})}});
}

// The extension, in a process of its own, writes results.
pid_t Extension(const std::function<void(KeyChainManager &)> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        ios::set_keychain_access_groups(ext::extension_keychain_access_groups());
        KeyChainManager::setBundleInfo(
            {std::string(ext::kExtensionBundleIdentifier), std::nullopt});
        body(KeyChainManager::getInstance());
        _exit(0);
    }
    return pid;
}

bool Reaped(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class ResultWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        setenv("PELK_HOME", dir_.path().c_str(), 1);
        ios::set_keychain_access_groups(ext::app_keychain_access_groups());
        KeyChainManager::setBundleInfo({std::string(ext::kAppBundleIdentifier), std::nullopt});
    }
    void TearDown() override { unsetenv("PELK_HOME"); }

    pelk_test::TempDir dir_{"pelk-result-wait"};
};

TEST_F(ResultWaitTest, EachStageFindsItsResultAfterTheLastOne) {
    KeyChainManager &kc = KeyChainManager::getInstance();
    // A result from before the wait was armed never counts.
    ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("firstConnect", 0x10001)), ios::errSecSuccess);
    const AppEXResultWait first = AppEXResultWait::Arm();
    const pid_t pid = Extension([](KeyChainManager &m) {
        m.save(kTransBridgeForUIKey, Result("firstConnect", 0x10000));
        m.save(kTransBridgeForUIKey, Result("linkSel", 0x10004));
        m.save(kTransBridgeForUIKey, Result("auth", 0x20000));
    });
    const AppEXResultOutcome connected = first.Wait(kResultFirstConnect, std::chrono::seconds(60));
    EXPECT_FALSE(connected.timed_out);
    EXPECT_EQ(connected.result(), 0x10000u);
    ASSERT_TRUE(Reaped(pid));

    const AppEXResultOutcome link =
        AppEXResultWait::ArmAt(connected.version).Wait(kResultLinkSel, std::chrono::seconds(60));
    EXPECT_EQ(link.result(), 0x10004u);
    EXPECT_GT(link.version, connected.version);
    // The auth wait skips nothing and returns the auth result, though a
    // linkSel result came in between.
    const AppEXResultOutcome auth =
        AppEXResultWait::ArmAt(connected.version).Wait(kResultAuth, std::chrono::seconds(60));
    EXPECT_EQ(auth.result(), 0x20000u);
    EXPECT_EQ(auth.record.at("type"), Value("auth"));
    // No wait deletes the item.
    EXPECT_EQ(kc.load(kTransBridgeForUIKey), Result("auth", 0x20000));
}

TEST_F(ResultWaitTest, AWaitThatRunsOutGivesItsTypesFailure) {
    const struct {
        std::string_view type;
        uint32_t failure;
    } cases[] = {{kResultFirstConnect, 0x10001},
                 {kResultLinkSel, 0x10005},
                 {kResultAuth, 0x30001},
                 {kResultCnem, 0x70001},
                 {kResultModifyPassword, 0x40001}};
    KeyChainManager &kc = KeyChainManager::getInstance();
    for (const auto &c : cases) {
        const AppEXResultWait wait = AppEXResultWait::Arm();
        // A result of another type, or from another source, does not end it.
        kc.save(kTransBridgeForUIKey, Result("other", 0x10000));
        kc.save(kTransBridgeForUIKey,
                Value(Dictionary{{"source", Value("ui")}, {"type", Value(std::string(c.type))}}));
        const AppEXResultOutcome out = wait.Wait(c.type, std::chrono::milliseconds(50));
        EXPECT_TRUE(out.timed_out) << c.type;
        EXPECT_EQ(out.result(), c.failure) << c.type;
        EXPECT_EQ(out.record.at("type"), Value(std::string(c.type)));
        EXPECT_EQ(out.version, wait.armed());
    }
    EXPECT_EQ(ResultWaitBound(kResultModifyPassword), std::chrono::seconds(60));
    EXPECT_EQ(ResultWaitBound(kResultAuth), std::chrono::seconds(30));
}

std::atomic<int> g_waitLines{0};

void CountWaitLines(const char *line) {
    if (std::string_view(line).find("wait for appex result") != std::string_view::npos) {
        g_waitLines.fetch_add(1);
    }
}

// A wait that looks again five times a second writes one line, not one a
// look: a login form that waits for minutes would flood the console.
TEST_F(ResultWaitTest, AWaitWritesOneLineHoweverLongItLooks) {
    g_waitLines.store(0);
    ext::set_console_writer(&CountWaitLines);
    const AppEXResultOutcome out =
        AppEXResultWait::Arm().Wait(kResultAuth, std::chrono::milliseconds(1200));
    ext::set_console_writer(nullptr);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(g_waitLines.load(), 1);
}

// Only a result written after the request can answer it, whatever the kept
// versions still hold of earlier connections and logins.
TEST_F(ResultWaitTest, AWaitTakesOnlyResultsWrittenAfterItsRequest) {
    struct Case {
        const char *name;
        // Results of earlier connections: each writes four, the wrong
        // password's login among them.
        int earlierConnections;
        // The results cannot be read when the wait is armed.
        bool unreadableAtArming;
        // Other results between the request and its answer.
        int resultsBeforeAnswer;
        bool answered;
        uint32_t expected;
        bool timedOut;
        bool readFailed;
    };
    const Case cases[] = {
        {"an earlier login's refusal only", 1, false, 0, false, 0x30001, true, false},
        {"the answer after the request", 1, false, 0, true, 0x20000, false, false},
        {"a failed read is no version 0", 1, true, 0, true, 0x30001, false, true},
        {"earlier results fill the kept window", 5, false, 0, true, 0x20000, false, false},
        {"the window wrapped after the request", 1, false, 20, true, 0x20000, false, false},
    };
    KeyChainManager &kc = KeyChainManager::getInstance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.earlierConnections; ++i) {
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("firstConnect", 0x10000)), 0);
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("linkSel", 0x10004)), 0);
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("auth", 0x30007)), 0);
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("cnem", 0x70001)), 0);
        }
        std::optional<AppEXResultWait> wait;
        {
            const test::UnreadableResults unreadable;
            ASSERT_EQ(unreadable.made(), true);
            if (c.unreadableAtArming) {
                wait = AppEXResultWait::Arm();
            }
        }
        if (!wait) {
            wait = AppEXResultWait::Arm();
        }
        EXPECT_EQ(wait->ok(), !c.unreadableAtArming);
        for (int i = 0; i < c.resultsBeforeAnswer; ++i) {
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("linkSel", 0x10004)), 0);
        }
        if (c.answered) {
            ASSERT_EQ(kc.save(kTransBridgeForUIKey, Result("auth", 0x20000)), 0);
        }
        const uint64_t newest = kc.latestVersion(kTransBridgeForUIKey).value_or(0);
        const AppEXResultOutcome out = wait->Wait(kResultAuth, std::chrono::milliseconds(300));
        EXPECT_EQ(out.result(), c.expected);
        EXPECT_EQ(out.timed_out, c.timedOut);
        EXPECT_EQ(out.read_failed, c.readFailed);
        EXPECT_EQ(out.record.at("type"), Value("auth"));
        if (c.answered && !c.readFailed) {
            EXPECT_EQ(out.version, newest);
        }
    }
    // A store that cannot be read has no newest version at all.
    const test::UnreadableResults unreadable;
    EXPECT_EQ(kc.latestVersion(kTransBridgeForUIKey), std::nullopt);
    EXPECT_FALSE(kc.versionsAfter(kTransBridgeForUIKey, 0).has_value());
}

TEST_F(ResultWaitTest, ResultTextsThatAreNoNumberReadAsZero) {
    for (const char *text : {"", "12a", "-5", "99999999999", "4294967296"}) {
        AppEXResultOutcome out;
        out.record["result"] = Value(text);
        EXPECT_EQ(out.result(), 0u) << text;
    }
    AppEXResultOutcome out;
    EXPECT_EQ(out.result(), 0u);
    out.record["result"] = Value(int64_t{65536});  // not a text
    EXPECT_EQ(out.result(), 0u);
    out.record["result"] = Value("4294967295");
    EXPECT_EQ(out.result(), 4294967295u);
}

}  // namespace
}  // namespace pelk::app
